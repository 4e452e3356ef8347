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
    expected = json.loads(out, parse_float=Decimal)
    assert len(grid) == len(expected)
    for got_row, want_row in zip(grid, expected):
        got_row = got_row + [""] * (len(want_row) - len(got_row))
        assert got_row == want_row
    figures = [cell for row in grid for cell in row if isinstance(cell, Decimal)]
    assert figures and any(figures) and grid.failed == []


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


@pytest.mark.parametrize(
    "cell, message",
    [
        ('=期末(""1001"") - B2', 'B1: unexpected text after ")" at character 13'),
        ('=SUM(B2:B3)', 'B1: unknown figure type "SUM"'),
        ('=期末(""1001"", M1=x)', "M1 takes a whole number"),
        ('=期末(""1001"", M1=1, M1=2)', "M1 is given twice"),
        ('=期末(""1001"", Foo=1)', 'unknown argument "Foo"'),
        ('=期末(""1001)', "unterminated quoted text"),
    ],
)
def test_template_faults_raise(books: tallyweave.Books, tmp_path: Path, cell: str, message: str):
    template = tmp_path / "bad.csv"
    template.write_text(f'x,"{cell}"\n', encoding="utf-8")
    with pytest.raises(tallyweave.RequestError, match=message.replace("(", r"\(").replace(")", r"\)")):
        books.fill(template)


def test_fill_to_dataframe(books: tallyweave.Books) -> None:
    pytest.importorskip("pandas")
    frame = books.fill(EXAMPLES / "balance_sheet.csv", months=12).to_dataframe()
    assert list(frame.columns[:4]) == ["资产", "行次", "期末余额", "年初余额"]
    assert frame.columns[6] == "期末余额.1"
    cash = frame.loc[frame["资产"] == "货币资金", "期末余额"].item()
    assert cash == books.value("1001+1002+1012", "期末", M1=12, M2=12)
