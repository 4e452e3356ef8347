"""The lines behind a figure: their amounts add up to the figure, exactly."""

from __future__ import annotations

import dataclasses
import json
import subprocess
from decimal import Decimal
from pathlib import Path

import pytest
from conftest import YEAR, command_batch

import tallyweave

LINE_CASES = [
    ("1002", "期末", {"M1": 3, "M2": 3}),
    ("1122", "借方", {"M1": 1, "M2": 6}),
    ("6001", "贷方", {"M1": 1, "M2": 12, "Project": "XM0101+XM0102"}),
    ("1001+1002-1012", "本月", {"M1": 2, "M2": 5}),
    ("1122", "借余", {"M1": 6, "M2": 6}),  # group rows per company
    ("2202", "年初贷余", {"M1": 1, "M2": 1}),
    ("1122", "流入", {"M1": 1, "M2": 3}),
    ("1405", "借方", {"M1": 1, "M2": 12, "Goods": "G0101", "isQuantity": True}),
    ("1002", "期末", {"M1": 12, "M2": 12, "ForeignCur": "USD"}),
]


@pytest.mark.parametrize("sid, rdt, params", LINE_CASES)
def test_line_amounts_add_up_to_the_value(
    books: tallyweave.Books, sid: str, rdt: str, params: dict
) -> None:
    value = books.value(sid, rdt, **params)
    lines = books.lines(sid, rdt, **params)
    taken = list(lines)
    assert value != 0 and taken
    assert sum(line.amount for line in taken) == value == lines.value
    assert all(isinstance(line.amount, Decimal) for line in taken)


def test_a_line_holds_its_voucher(books: tallyweave.Books) -> None:
    line = books.lines("6001", "贷方", M1=1, M2=1, Project="XM0101")[0]
    assert line.subject_id.startswith("6001") and line.project == "XM0101"
    assert line.credence_date.startswith("2024-01-") and line.credence_id
    assert not line.group and line.balance == 0
    with pytest.raises(dataclasses.FrozenInstanceError):
        line.amount = Decimal(0)  # type: ignore[misc]
    groups = list(books.lines("1122", "借余", M1=6, M2=6))
    assert groups and all(g.group for g in groups)
    assert sum(g.amount for g in groups) == sum(g.balance for g in groups if g.counts)


def test_lines_can_be_read_as_often_as_asked(books: tallyweave.Books) -> None:
    lines = books.lines("1122", "借方", M1=1, M2=3)
    taken = list(lines)
    assert len(taken) > 3
    assert list(lines) == taken and len(lines) == len(taken)
    assert lines[0] == taken[0] and lines[-1] == taken[-1] and lines[1:3] == taken[1:3]
    assert sum(line.amount for line in lines) == lines.value
    try:
        import pandas  # noqa: F401
    except ImportError:
        return
    assert len(lines.to_dataframe()) == len(lines.to_dataframe()) == len(taken)


def test_limit_stops_the_walk(books: tallyweave.Books) -> None:
    assert len(list(books.lines("1002", "期末", M1=12, M2=12, limit=3))) == 3
    assert list(books.lines("1002", "期末", M1=12, M2=12, limit=0)) == []
    with pytest.raises(tallyweave.RequestError, match="limit"):
        books.lines("1002", limit=-1)


def test_values_with_lines(books: tallyweave.Books) -> None:
    answers = books.values(
        [
            {"Sid": "1122", "rdt": "借方", "M1": 1, "M2": 2, "lines": True},
            {"Sid": "1122", "rdt": "借方", "M1": 1, "M2": 2},
            {"Sid": "2202", "rdt": "贷余", "M1": 6, "M2": 6, "lines": True},
        ]
    )
    assert answers[0].lines and not answers[1].lines and answers[2].lines
    for answer in (answers[0], answers[2]):
        assert sum(line.amount for line in answer.lines) == answer.value != 0
    with pytest.raises(tallyweave.RequestError, match='request 0: "lines" takes True or False'):
        books.values([{"Sid": "1122", "lines": 1}])


def test_lines_to_dataframe(books: tallyweave.Books) -> None:
    pytest.importorskip("pandas")
    frame = books.lines("1122", "借方", M1=1, M2=1).to_dataframe()
    assert frame.columns[0] == "amount" and "摘要" in frame.columns
    assert frame["amount"].sum() == books.value("1122", "借方", M1=1, M2=1)
    answers = books.values([{"Sid": "1122", "rdt": 6, "M1": 1, "M2": 1, "lines": True}])
    assert len(answers.lines_dataframe()) == len(frame)


def test_lines_of_a_failing_figure_warn(broken_books: Path) -> None:
    with tallyweave.Books(broken_books, 2024) as books:
        with pytest.warns(tallyweave.TallyweaveWarning):
            lines = books.lines("1001", "期末", M1=1, M2=2)
        assert lines.warnings and list(lines) == []


def test_an_exception_in_the_walk_is_raised_after_it(books: tallyweave.Books, monkeypatch) -> None:
    from tallyweave import _native

    def broken(*args: object) -> None:
        raise KeyError("from inside the walk")

    monkeypatch.setattr(_native, "Line", broken)
    with pytest.raises(KeyError, match="from inside the walk"):
        books.lines("1002", "期末", M1=12, M2=12)
    monkeypatch.undo()
    assert books.value("1002", "期末", M1=12, M2=12) != 0  # the Books is fine after it


def _assert_line_equals_json(line: tallyweave.Line, want: dict) -> None:
    # The command leaves out what a line does not have (empty dimensions; a group row's voucher).
    for field in dataclasses.fields(tallyweave.Line):
        got = getattr(line, field.name)
        if field.name in ("amount", "balance"):
            assert got == Decimal(want.get(field.name, "0")), field.name
        elif field.name in ("group", "counts", "rounding"):
            assert got == want.get(field.name, False), field.name
        else:
            assert got == want.get(field.name, ""), field.name
    assert set(want) <= {f.name for f in dataclasses.fields(tallyweave.Line)}


def test_lines_equal_the_commands(books: tallyweave.Books, command: str, demo_books: Path) -> None:
    requests = [
        {"Sid": sid, "rdt": rdt, **params, "lines": True} for sid, rdt, params in LINE_CASES
    ]
    answers = books.values(requests)
    expected = command_batch(command, demo_books, requests)
    for answer, want in zip(answers, expected):
        assert answer.value == Decimal(want["value"])
        assert len(answer.lines) == len(want["lines"])
        for line, line_json in zip(answer.lines, want["lines"]):
            _assert_line_equals_json(line, line_json)
    out = subprocess.run(
        [command, "lines", "--db", str(demo_books), "--year", str(YEAR), "--subject", "1122"]
        + ["--type", "借余", "--months", "6", "--format", "json"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    document = json.loads(out)
    streamed = books.lines("1122", "借余", M1=6, M2=6)
    assert streamed.value == Decimal(document["value"])
    taken = list(streamed)
    assert len(taken) == len(document["lines"])
    for line, line_json in zip(taken, document["lines"]):
        _assert_line_equals_json(line, line_json)
