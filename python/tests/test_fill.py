"""fill() of the example templates equals `tallyweave fill`; template faults raise."""

from __future__ import annotations

import json
import os
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest
from conftest import YEAR

import tallyweave

EXAMPLES = Path(os.environ.get("TALLYWEAVE_EXAMPLES", Path(__file__).parents[2] / "examples"))


def as_shown(rows: list) -> list:
    """The rows of `fill --format json` with each check formula's cell (an object there) as
    what it shows, as a grid holds it."""
    return [[cell["shown"] if isinstance(cell, dict) else cell for cell in row] for row in rows]


@pytest.mark.parametrize("name, months", [("balance_sheet.csv", 12), ("income_statement.csv", 3)])
def test_fill_equals_the_command(
    books: tallyweave.Books, command: str, demo_books: Path, name: str, months: int
) -> None:
    template = EXAMPLES / name
    grid = books.fill(template, months=months)
    out = subprocess.run(
        [command, "fill", str(template), "--db", str(demo_books), "--year", str(YEAR)]
        + ["--months", str(months), "--format", "json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    expected = as_shown(json.loads(out, parse_float=Decimal))
    assert len(grid) == len(expected)
    for got_row, want_row in zip(grid, expected):
        got_row = got_row + [""] * (len(want_row) - len(got_row))
        assert got_row == want_row
    figures = [cell for row in grid for cell in row if isinstance(cell, Decimal)]
    assert figures and any(figures) and grid.failed == []
    # The example checks itself, and holds on the demo books.
    assert grid.checks and grid.failed_checks == []
    assert all(check.evaluated and check.shown == "通过" for check in grid.checks)


def test_fill_options_and_months(books: tallyweave.Books, tmp_path: Path) -> None:
    template = tmp_path / "t.csv"
    template.write_text(
        'a,"=期末(""1001"")","=期末(""1001"", M2=3)","=贷方(""6001"", Project=""XM0101"")"\r\n'
        'b,"=贷方(""6001"")"\n',
        encoding="utf-8",
    )
    grid = books.fill(template, months="1-6", Project="XM0102")
    assert grid[0][1] == books.value("1001", "期末", M1=1, M2=6, Project="XM0102")
    assert grid[0][2] == books.value("1001", "期末", M1=1, M2=3, Project="XM0102")
    assert books.fill(template, months=(2, 2))[0][1] == books.value("1001", "期末", M1=2, M2=2)
    assert grid[0][3] == books.value("6001", "贷方", M1=1, M2=6, Project="XM0101")
    assert grid[1][1] == books.value("6001", "贷方", M1=1, M2=6, Project="XM0102")
    assert (grid[0][0], grid[1][0]) == ("a", "b")


# Arithmetic over figure calls, numbers and cells, each cell in a row of its own (column B).
ARITHMETIC = [
    "1.5",
    "text",
    "",
    '=期末("1001") + 期末("1002")',
    '=-(B1 - $B$4) * 2 / 3',
    "=SUM(B1:B5, 期末(\"2202\", M1=3, M2=3))",
    "=B6 / 7 * 7 - B6",
    "=5(\"1122\") - 借方(\"1122\", M1 = 1) * 0.0001",
    "=- -+B1 * 1E3 / 1.25",
    "=SUM(B2, B3) + B3",
    "=(((B4)))/B1",
]


def _write(path: Path, cells: list[str]) -> Path:
    lines = []
    for i, cell in enumerate(cells):
        quoted = '"' + cell.replace('"', '""') + '"'
        lines.append(f"r{i + 1},{quoted}\r\n")
    path.write_text("".join(lines), encoding="utf-8")
    return path


def _command_fill(command: str, db: Path, template: Path, months: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [command, "fill", str(template), "--db", str(db), "--year", str(YEAR)]
        + ["--months", months, "--format", "json"],
        capture_output=True,
        text=True,
    )


def test_arithmetic_equals_the_command(
    books: tallyweave.Books, command: str, demo_books: Path, tmp_path: Path
) -> None:
    template = _write(tmp_path / "arithmetic.csv", ARITHMETIC)
    run = _command_fill(command, demo_books, template, "2-5")
    assert run.returncode == 0, run.stderr
    expected = json.loads(run.stdout, parse_float=Decimal)
    grid = books.fill(template, months="2-5")
    got = [row + [""] * (len(want) - len(row)) for row, want in zip(grid, expected)]
    assert got == expected
    assert all(isinstance(row[1], Decimal) for row in grid[3:])


# Formula cells that cannot be read or computed, each beside "=B1 * 2" (which depends on it).
FAULTY = [
    "=B9",  # outside the sheet
    "=A1 + 1",  # text
    "=SUM(A1:B1) / 0",
    "=B1:B2",
    "=Other!B1",
    "=B1 + 1.00001",
    "=期末(\"1001\", M1=x)",
    "=1 + 期末(\"1001\", M1=1, M1=2)",
    '=期末("1001", Foo=1)',
    '=期末("1001)',
    "=SUM()",
    "=99999999999999999999",
    "=B2 + 1",  # a cycle through the cell below
    "=2 *",
    '="text"',
    "=FOO(1)",
]


@pytest.mark.parametrize("cell", FAULTY)
def test_template_faults_raise_as_the_command_reports_them(
    books: tallyweave.Books, command: str, demo_books: Path, tmp_path: Path, cell: str
) -> None:
    template = _write(tmp_path / "bad.csv", [cell, "=B1 * 2"])
    run = _command_fill(command, demo_books, template, "1")
    assert run.returncode != 0
    reported = run.stderr.splitlines()[0].removeprefix("tallyweave: ")
    with pytest.raises(tallyweave.RequestError) as raised:
        books.fill(template, months=1)
    assert raised.value.description == reported


def test_cells_that_depend_on_a_failed_figure(broken_books: Path, tmp_path: Path) -> None:
    template = _write(tmp_path / "t.csv", ['=期末("1001")', "1", "=B1 + B2", "=B2 * 3"])
    with tallyweave.Books(broken_books, YEAR) as books:
        grid = books.fill(template, months=1)
    assert grid.failed == [(0, 1), (2, 1)]
    assert grid[3][1] == 3


def test_fill_to_dataframe(books: tallyweave.Books) -> None:
    pytest.importorskip("pandas")
    frame = books.fill(EXAMPLES / "balance_sheet.csv", months=12).to_dataframe()
    assert list(frame.columns[:4]) == ["资产", "行次", "期末余额", "年初余额"]
    assert frame.columns[6] == "期末余额.1"
    cash = frame.loc[frame["资产"] == "货币资金", "期末余额"].item()
    assert cash == books.value("1001+1002+1012", "期末", M1=12, M2=12)


def test_checks_and_columns_per_period(books: tallyweave.Books, tmp_path: Path) -> None:
    template = tmp_path / "checks.csv"
    template.write_text(
        '项目,"=期间(1-3, 月)"\n'
        '收入,"=本期(""6001"")"\n'
        '审核,"=审核(B2 = 本期(""6001""), ""同一个数"")"\n'
        '审核,"=审核(B2 < 0, ""收入为负"")"\n',
        encoding="utf-8",
    )
    listed = books.check(template)
    assert listed == [] and [(c.cell, c.text, c.evaluated) for c in listed.checks] == [
        ("B3", "同一个数", False), ("C3", "同一个数", False), ("D3", "同一个数", False),
        ("B4", "收入为负", False), ("C4", "收入为负", False), ("D4", "收入为负", False)]
    grid = books.fill(template)
    assert grid[0] == ["项目", "1月", "2月", "3月"]
    assert grid[1][1:] == [books.value("6001", "本期", M1=m, M2=m) for m in (1, 2, 3)]
    assert grid[2][1:] == ["通过"] * 3
    failed = grid.failed_checks
    assert [c.cell for c in failed] == ["B4", "C4", "D4"]
    assert failed[0].message.startswith(f"{template}:B4: 收入为负: B2 < 0 does not hold: B2 is ")
    assert failed[0].shown == grid[3][1] and failed[0].shown.startswith("不通过：差额 ")


def test_the_income_statement_by_month_is_its_months(
    books: tallyweave.Books, command: str, demo_books: Path
) -> None:
    template = EXAMPLES / "income_statement_by_month.csv"
    grid = books.fill(template)
    out = subprocess.run(
        [command, "fill", str(template), "--db", str(demo_books), "--year", str(YEAR),
         "--format", "json"],
        check=True, capture_output=True, text=True,
    ).stdout
    assert grid == as_shown(json.loads(out, parse_float=Decimal))
    assert grid[0][2:] == [f"{m}月" for m in range(1, 13)]
    revenue = next(row for row in grid if row[0] == "一、营业收入")
    assert revenue[2:] == [books.value("6001+6051", "本期", M1=m, M2=m) for m in range(1, 13)]
    assert grid.checks and grid.failed_checks == []
