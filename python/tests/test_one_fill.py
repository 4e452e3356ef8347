"""One template layer for every way in: `tallyweave fill`, the server's /api/fill, Python's
Books.fill and the C host (examples/host/fill_host.c) give the same figures, cells and messages,
on every example, on the arithmetic and faulty-formula tables, and on the two templates the ways
in once told apart (a workbook named in capitals, a CSV cell with quotes but no quoting)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path
from typing import Iterator

import pytest
from conftest import YEAR
from test_fill import ARITHMETIC, FAULTY, as_shown

import tallyweave

EXAMPLES = Path(os.environ.get("TALLYWEAVE_EXAMPLES", Path(__file__).parents[2] / "examples"))


def _cells(cells: list[str]) -> str:
    """A CSV template of one row per cell: its name, then the cell in column B."""
    rows = []
    for i, cell in enumerate(cells):
        rows.append(f'r{i + 1},"{cell.replace(chr(34), chr(34) * 2)}"\r\n')
    return "".join(rows)


# Every template of the comparison, by file name, with the months it is filled for.
GOOD = {
    "balance_sheet.csv": "12",
    "income_statement.csv": "3",
    "balance_sheet.xlsx": "12",
    "income_statement.xlsx": "1-3",
    "BS_UPPER.XLSX": "12",  # a workbook by its content, whatever the case of its name
    "arithmetic.csv": "2-5",
}
BAD = {f"faulty_{i}.csv": [cell, "=B1 * 2"] for i, cell in enumerate(FAULTY)}
# Quotes inside a field that is not quoted: refused by the CSV reader, in every way in.
UNQUOTED = "unquoted.csv"


@pytest.fixture(scope="session")
def templates(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("templates")
    for name in ("balance_sheet.csv", "income_statement.csv", "balance_sheet.xlsx",
                 "income_statement.xlsx"):
        shutil.copy(EXAMPLES / name, folder / name)
    shutil.copy(EXAMPLES / "balance_sheet.xlsx", folder / "BS_UPPER.XLSX")
    (folder / "arithmetic.csv").write_text(_cells(ARITHMETIC), encoding="utf-8")
    for name, cells in BAD.items():
        (folder / name).write_text(_cells(cells), encoding="utf-8")
    (folder / UNQUOTED).write_text('a,"=期末(""1001"")"\nb,=期末("1001")+期末("1002")\n',
                                   encoding="utf-8")
    return folder


@dataclass
class Server:
    url: str
    log: Path

    def fill(self, name: str, months: str, form: str) -> tuple[int, bytes]:
        query = urllib.parse.urlencode({"template": name, "months": months, "format": form})
        try:
            with urllib.request.urlopen(f"{self.url}api/fill?{query}", timeout=60) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def templates(self) -> list[str]:
        with urllib.request.urlopen(f"{self.url}api/templates", timeout=60) as answer:
            return json.loads(answer.read())["templates"]


@pytest.fixture(scope="session")
def server(command: str, demo_books: Path, templates: Path,
           tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    """`tallyweave serve` of the templates on a free loopback port, ended by its id."""
    log = tmp_path_factory.mktemp("serve") / "log.txt"
    with open(log, "wb") as log_file:
        process = subprocess.Popen(
            [command, "serve", "--db", str(demo_books), "--year", str(YEAR), "--templates",
             str(templates), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=log_file,
        )
    try:
        assert process.stdout is not None
        line = process.stdout.readline().decode()
        assert line.startswith("listening on "), line
        yield Server(line.split()[-1], log)
    finally:
        process.terminate()
        process.wait(timeout=60)


@pytest.fixture(scope="session")
def host() -> str:
    found = os.environ.get("TALLYWEAVE_FILL_HOST")
    if not found:
        pytest.skip("set TALLYWEAVE_FILL_HOST to the built fill_host (examples/host/fill_host.c)")
    return found


def _messages(stderr: str, prefix: str = "") -> list[str]:
    return [line.removeprefix(prefix) for line in stderr.splitlines()]


@pytest.mark.parametrize("name", GOOD)
def test_the_same_report_every_way(
    name: str, command: str, demo_books: Path, templates: Path, server: Server, host: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.chdir(templates)
    months = GOOD[name]
    books = ["--db", str(demo_books), "--year", str(YEAR)]
    for form in ("json", "csv"):
        run = subprocess.run([command, "fill", name, *books, "--months", months, "--format", form],
                             capture_output=True)
        assert run.returncode == 0, run.stderr
        status, body = server.fill(name, months, form)
        assert status == 200, body
        assert body == run.stdout, form
        by_host = subprocess.run([host, str(demo_books), str(YEAR), name, months, form],
                                 capture_output=True)
        assert by_host.returncode == 0, by_host.stderr
        assert by_host.stdout == run.stdout, form
        assert by_host.stderr == run.stderr  # findings and messages alike (none here)
        if form == "json":
            expected = as_shown(json.loads(run.stdout, parse_float=Decimal))
    with tallyweave.Books(str(demo_books), YEAR) as books_:
        grid = books_.fill(name, months=months)
    assert [row + [""] * (len(want) - len(row)) for row, want in zip(grid, expected)] == expected
    assert len(grid) == len(expected) and grid.failed == []
    assert any(isinstance(cell, Decimal) and cell for row in grid for cell in row)


@pytest.mark.parametrize("name", [*BAD, UNQUOTED])
def test_the_same_messages_every_way(
    name: str, command: str, demo_books: Path, templates: Path, server: Server, host: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.chdir(templates)
    run = subprocess.run(
        [command, "fill", name, "--db", str(demo_books), "--year", str(YEAR), "--months", "1",
         "--format", "csv"],
        capture_output=True, text=True,
    )
    assert run.returncode == 1
    reported = _messages(run.stderr, "tallyweave: ")
    assert reported and all(reported)

    by_host = subprocess.run([host, str(demo_books), str(YEAR), name, "1", "csv"],
                             capture_output=True, text=True)
    assert by_host.returncode == 1
    assert _messages(by_host.stderr) == reported

    with tallyweave.Books(str(demo_books), YEAR) as books_:
        with pytest.raises(tallyweave.RequestError) as raised:
            books_.fill(name, months=1)
    assert raised.value.description.splitlines() == reported

    # The server names a template that cannot be read in its answer and keeps the reasons for
    # its log; what cannot be computed it answers with.
    status, body = server.fill(name, "1", "json")
    assert status == 500
    error = json.loads(body)["error"]
    if error == f"the template {name} cannot be read (see the server's log)":
        log = server.log.read_text(encoding="utf-8").splitlines()
        assert all(message in log for message in reported), (reported, log[-5:])
    else:
        assert error.splitlines() == reported


def test_the_server_lists_every_template_fill_reads(server: Server) -> None:
    offered = server.templates()
    assert "BS_UPPER.XLSX" in offered and UNQUOTED in offered
    assert set(GOOD) <= set(offered)


def test_python_fills_the_example_workbook_in_place_as_the_command_does(
    books: tallyweave.Books, command: str, demo_books: Path, tmp_path: Path
) -> None:
    template = EXAMPLES / "balance_sheet.xlsx"
    by_python = tmp_path / "python.xlsx"
    grid = books.fill(template, months=12, output=by_python)
    by_command = tmp_path / "command.xlsx"
    subprocess.run(
        [command, "fill", str(template), "--db", str(demo_books), "--year", str(YEAR),
         "--months", "12", "-o", str(by_command)],
        check=True, capture_output=True,
    )
    with zipfile.ZipFile(by_python) as ours, zipfile.ZipFile(by_command) as theirs:
        assert ours.namelist() == theirs.namelist()
        for part in ours.namelist():
            assert ours.read(part) == theirs.read(part), part
    # The grid is the workbook's first sheet, as `fill --format json` prints it.
    printed = subprocess.run(
        [command, "fill", str(template), "--db", str(demo_books), "--year", str(YEAR),
         "--months", "12", "--format", "json"],
        check=True, capture_output=True, text=True,
    ).stdout
    expected = as_shown(json.loads(printed, parse_float=Decimal))
    assert [row + [""] * (len(want) - len(row)) for row, want in zip(grid, expected)] == expected


def test_python_checks_as_the_command_does(
    books: tallyweave.Books, command: str, demo_books: Path, tmp_path: Path
) -> None:
    template = tmp_path / "t.csv"
    template.write_text(
        'a,"=期末(""1001"")","=期末(""99999"")"\nb,"=借方(""1002"", Project=""NOPE"")+B1"\n',
        encoding="utf-8",
    )
    run = subprocess.run(
        [command, "check", str(template), "--db", str(demo_books), "--year", str(YEAR),
         "--months", "12"],
        capture_output=True, text=True,
    )
    assert run.returncode == 1
    findings = books.check(template, months=12)
    assert findings == run.stdout.splitlines() and len(findings) == 2
    assert books.fill(template, months=12).findings == findings
    with pytest.raises(tallyweave.RequestError) as raised:
        books.fill(template, months=12, strict=True)
    assert raised.value.description == f"2 findings in {template}; nothing is filled"
