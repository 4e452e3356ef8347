"""Group: the demo group's books read together. Every call's figures are the sums and differences
of what each company's own Books gives; warnings and errors name their book; the lines name it;
the fill is the command's fill of the group."""

from __future__ import annotations

import json
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest

import tallyweave

from conftest import YEAR

NAMES = ("总公司", "华东子公司", "华南子公司")


@pytest.fixture(scope="session")
def group_dir(tmp_path_factory: pytest.TempPathFactory, command: str) -> Path:
    folder = tmp_path_factory.mktemp("group")
    subprocess.run(
        [command, "demo-db", "--group", str(folder), "--lines", "1500"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return folder


@pytest.fixture
def paths(group_dir: Path) -> dict[str, str]:
    return {name: str(group_dir / f"{name}.db") for name in NAMES}


@pytest.fixture
def group(paths: dict[str, str]):
    with tallyweave.Group(paths, YEAR) as opened:
        yield opened


def own(paths: dict[str, str], name: str, sid: str, rdt: str, **params) -> Decimal:
    with tallyweave.Books(paths[name], YEAR) as books:
        return books.value(sid, rdt, **params)


def test_figures_are_the_sums_and_differences_of_each_books(group, paths) -> None:
    asked = {"M1": 1, "M2": 12}
    for sid, rdt in (("1002", "期末"), ("6001", "本期"), ("1122-1231", "期末")):
        each = {name: own(paths, name, sid, rdt, **asked) for name in NAMES}
        assert group.value(sid, rdt, **asked) == sum(each.values())
        assert group.value(sid, rdt, Books="总公司 - 华南子公司", **asked) == (
            each["总公司"] - each["华南子公司"]
        )
    answers = group.values(
        [
            {"Sid": "1122", "rdt": "期末", "M1": 12, "M2": 12, "Company": "C-华东",
             "Books": "总公司"},
            {"Sid": "2202", "rdt": "期末", "M1": 12, "M2": 12, "Company": "C-总公司",
             "Books": "华东子公司", "lines": True},
            {"Sid": "1001", "Books": "华北子公司"},
        ]
    )
    assert answers[0].value == answers[1].value > 0  # the pair agrees
    assert sum(line.amount for line in answers[1].lines) == answers[1].value
    assert {line.book for line in answers[1].lines} == {"华东子公司"}
    assert answers[2].failed and 'no book "华北子公司"' in answers[2].warnings[0]
    with pytest.warns(tallyweave.TallyweaveWarning, match="华北子公司"):
        assert group.value("1001", "期末", Books="华北子公司") == 0


def test_lines_name_their_book_and_add_up(group, paths) -> None:
    lines = group.lines("1122", "期末", M1=12, M2=12, Books="总公司-华南子公司")
    assert lines.value == own(paths, "总公司", "1122", "期末", M1=12, M2=12) - own(
        paths, "华南子公司", "1122", "期末", M1=12, M2=12
    )
    assert sum(line.amount for line in lines) == lines.value
    assert {line.book for line in lines} == {"总公司", "华南子公司"}
    assert all(line.part.startswith("-") for line in lines if line.book == "华南子公司")
    assert len(group.lines("1122", "期末", M1=12, M2=12, limit=3)) == 3


def test_trial_balance_adds_the_books(group, paths) -> None:
    tb = group.trial_balance("1-12", depth=1)
    assert tb.ties and tb.rows
    for name in NAMES[:1]:
        with tallyweave.Books(paths[name], YEAR) as books:
            one = {row.code: row for row in books.trial_balance("1-12", depth=1)}
        alone = {row.code: row for row in group.trial_balance("1-12", depth=1, Books=name)}
        assert {code: row.figures for code, row in alone.items()} == {
            code: row.figures for code, row in one.items()
        }
    with pytest.raises(tallyweave.RequestError):
        group.trial_balance(12, Books="无此公司")


def test_fill_is_the_commands_fill(group, group_dir, command, tmp_path) -> None:
    template = Path(__import__("os").environ["TALLYWEAVE_EXAMPLES"]) / "group_balance_sheet.xlsx"
    grid = group.fill(template, 12, output=tmp_path / "filled.xlsx")
    assert (tmp_path / "filled.xlsx").stat().st_size > 0
    printed = subprocess.run(
        [command, "fill", str(template), "--books-file", str(group_dir / "books.json"),
         "--year", str(YEAR), "--months", "12", "--format", "json"],
        check=True, capture_output=True, text=True,
    ).stdout
    # The JSON form gives a check's cell as an object; the grid its text.
    assert [[cell if not isinstance(cell, Decimal) else float(cell) for cell in row]
            for row in grid] == [[cell["shown"] if isinstance(cell, dict) else cell for cell in row]
                                 for row in json.loads(printed)]
    assert grid.warnings == [] and grid.failed == []
    assert group.check(template, 12) == []


def test_a_book_that_cannot_be_opened_is_named(paths, tmp_path) -> None:
    with pytest.raises(tallyweave.ConnectionError, match="华南子公司: cannot open the books"):
        tallyweave.Group({**paths, "华南子公司": str(tmp_path / "gone.db")}, YEAR)
    with pytest.raises(tallyweave.RequestError, match="cannot name a book"):
        tallyweave.Group({"a+b": paths["总公司"]}, YEAR)
    opened = tallyweave.Group(paths, YEAR)
    opened.close()
    with pytest.raises(tallyweave.ClosedError):
        opened.value("1001")
