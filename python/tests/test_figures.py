"""Figures through the package equal the command's on the demo books: value() against
`tallyweave value`, values() against `tallyweave batch`."""

from __future__ import annotations

import random
import sqlite3
import warnings
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest
from conftest import YEAR, command_batch, command_value

import tallyweave

# Every figure type, by number, on a subject that keeps counterparty accounts (so 19 to 22 group
# by company), and a sample by name.
TYPE_CASES = [("1122", rdt, {"M1": 2, "M2": 7}) for rdt in range(23)] + [
    ("6001", "贷方", {"M1": 1, "M2": 12}),
    ("1001+1002-1012", "期末", {"M1": 3, "M2": 3}),
    ("2202", "年初贷余", {"M1": 1, "M2": 1}),
    ("6001", "流入", {"M1": 1, "M2": 12}),
    ("1122", "流出", {"M1": 4, "M2": 9}),
]

FILTER_CASES = [
    ("6001", "本月", {"M1": 1, "M2": 12, "Project": "XM0101"}),
    ("6001", "本月", {"M1": 1, "M2": 12, "Project": "XM0101+XM0102"}),
    ("6001", "本月", {"M1": 1, "M2": 12, "Project": "XM01 ignored after the blank"}),
    ("6602", "借方", {"M1": 1, "M2": 12, "Department": "BM01"}),
    ("1405", "借方", {"M1": 1, "M2": 12, "Goods": "G0101", "isQuantity": True}),
    ("1405", "借方", {"M1": 1, "M2": 12, "Goods": "G0101-G0102"}),
    ("1122", "期末", {"M1": 6, "M2": 6, "Company": "KH0101"}),
    ("1002", "期末", {"M1": 12, "M2": 12, "ForeignCur": "USD"}),
    ("1002", "期末", {"M1": 12, "M2": 12, "ForeignCur": " USD ", "isFCur2RMB": True}),
    ("1002", "借方", {"Dx1": "2024-02-01", "Dx2": "2024-02-15"}),
    ("1001", "期末", {"M1": 12, "M2": 12, "YY": YEAR - 1}),
    ("1001", "期末", {"M1": 12, "M2": 12, "YY": 1999}),  # a year without tables: 0
    ("6001", "流入", {"M1": 1, "M2": 6, "Project": "XM0101"}),
]


@pytest.mark.parametrize("sid, rdt, params", TYPE_CASES + FILTER_CASES)
def test_value_equals_the_command(
    books: tallyweave.Books, command: str, demo_books: Path, sid: str, rdt: Any, params: dict
) -> None:
    got = books.value(sid, rdt, **params)
    assert isinstance(got, Decimal)
    assert got.as_tuple().exponent == -4
    assert got == command_value(command, demo_books, sid, rdt, **params)


def test_some_figures_are_not_zero(books: tallyweave.Books) -> None:
    # The comparisons above mean little if the books give zeros.
    assert books.value("1122", "期末", M1=6, M2=6, Company="KH01") != 0
    assert books.value("6001", "本月", M1=1, M2=12, Project="XM0101") != 0
    assert books.value("1002", "期末", M1=12, M2=12, ForeignCur="USD") != 0


def _random_request(rng: random.Random) -> dict[str, Any]:
    request: dict[str, Any] = {
        "Sid": rng.choice(
            ["1001", " 1002 ", "1122", "2202", "6001", "1405", "1001+1002-1012", "9999", "", "A01"]
        )
    }
    if rng.random() < 0.9:
        request["rdt"] = rng.choice([rng.randrange(-1, 25), rng.choice(tallyweave.REPORT_DATA_TYPES)])
    for month in ("M1", "M2"):
        if rng.random() < 0.9:
            request[month] = rng.choice([rng.randint(1, 12), rng.randint(1, 12), 0, 13])
    if rng.random() < 0.15:
        request["YY"] = rng.choice([0, YEAR, YEAR - 1, 2001])
    for name, codes in (
        ("Project", ["XM0101", "XM01", "XM0101+XM0102"]),
        ("Department", ["BM01", "BM03"]),
        ("Company", ["KH0101", "GYS01"]),
        ("Goods", ["G0101"]),
        ("ForeignCur", ["USD", "EUR"]),
    ):
        if rng.random() < 0.1:
            request[name] = rng.choice(codes)
    for name in ("isQuantity", "isFCur2RMB", "isIgnoreACL"):
        if rng.random() < 0.08:
            request[name] = rng.random() < 0.5
    if rng.random() < 0.05:
        request["Dx1"], request["Dx2"] = "2024-03-05", "2024-05-20"
    return request


def _assert_answers_equal(answers: list[tallyweave.Answer], expected: list[dict]) -> None:
    assert len(answers) == len(expected)
    for i, (answer, want) in enumerate(zip(answers, expected)):
        got = (answer.value, answer.Sid, answer.YY, answer.M1, answer.M2, answer.warnings)
        assert got == (
            Decimal(want["value"]),
            want["Sid"],
            want["YY"],
            want["M1"],
            want["M2"],
            want["warnings"],
        ), f"request {i}"
        assert str(answer.value) == want["value"], f"request {i}: four decimals"


def test_values_equal_batch(books: tallyweave.Books, command: str, demo_books: Path) -> None:
    rng = random.Random(20241223)
    requests = [_random_request(rng) for _ in range(300)]
    answers = books.values(requests)
    _assert_answers_equal(answers, command_batch(command, demo_books, requests))
    assert any(a.value != 0 for a in answers)


def test_values_write_back_what_the_library_does(
    books: tallyweave.Books, command: str, demo_books: Path
) -> None:
    # values() reads Sid, YY, M1 and M2 back only where a call can change them (blanks at the
    # ends of Sid, YY 0, months outside 1 to 12); each of these must still come back as the
    # library left it.
    requests = [
        {"Sid": sid, "rdt": 5, **extra}
        for sid in ("1001 ", " 1001", "   ", "10 01", "1001+ 1002", "\u30001001", "")
        for extra in ({}, {"M1": 12, "M2": 12, "YY": YEAR}, {"M1": -1, "M2": 99, "YY": 0})
    ]
    answers = books.values(requests)
    _assert_answers_equal(answers, command_batch(command, demo_books, requests))
    assert [a.Sid for a in answers[::3]] == ["1001", "1001", "", "10 01", "1001+ 1002", "\u30001001", ""]


def test_warnings_reach_answers_and_the_warnings_module(broken_books: Path, command: str) -> None:
    requests = [{"Sid": "1001", "rdt": "期末", "M1": 1, "M2": 2}, {"Sid": "", "rdt": 5}]
    with tallyweave.Books(broken_books, YEAR) as books:
        answers = books.values(requests)
        assert answers[0].failed and not answers[1].failed
        _assert_answers_equal(answers, command_batch(command, broken_books, requests))
        with pytest.warns(tallyweave.TallyweaveWarning, match="GetReportData()"):
            assert books.value("1001", "期末", M1=1, M2=2) == answers[0].value
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            books.value("", "期末")  # no statement runs, so no warning


def test_books_of_two_years_in_one_thread_keep_their_own_settings(demo_books: Path) -> None:
    # The library keeps one set of settings per thread; each Books makes them its own again.
    with tallyweave.Books(demo_books, YEAR) as new:
        closing = new.value("1001", "期末", M1=12, M2=12)
        with tallyweave.Books(demo_books, YEAR - 1) as old:
            previous = old.value("1001", "期末", M1=12, M2=12)
            assert new.value("1001", "期末", M1=12, M2=12) == closing
            answer = old.values([{"Sid": "1001", "rdt": 5, "M1": 12, "M2": 12}])[0]
            assert (answer.YY, answer.value) == (YEAR - 1, previous)
        # Closing the other Books released its Dev, which discards the thread's settings.
        assert new.value("1001", "期末", M1=12, M2=12) == closing
    assert closing != previous


@pytest.mark.parametrize("reuse", [True, False])
def test_values_asked_again_follow_the_books(demo_books: Path, tmp_path: Path, reuse: bool) -> None:
    # A report asked again gives the same answers while the books stay as they are (from memory,
    # where reuse is on), and the new ones once another connection has posted a line.
    path = tmp_path / "books.db"
    path.write_bytes(demo_books.read_bytes())
    requests = [{"Sid": "1001", "rdt": 5, "M1": 12, "M2": 12}, {"Sid": "2202", "rdt": 5}]
    with tallyweave.Books(path, YEAR, reuse_reports=reuse) as books:
        before = [answer.value for answer in books.values(requests)]
        assert [answer.value for answer in books.values(requests)] == before
        with sqlite3.connect(path) as db:
            db.execute(
                f"INSERT INTO D{YEAR}CredenceItem (credence_id, subject_id, lender_money, "
                "debit_money) VALUES (2, '1001', 1, 0)"
            )
        after = [answer.value for answer in books.values(requests)]
        assert after == [before[0] + 1, before[1]]


def test_to_dataframe(books: tallyweave.Books) -> None:
    pandas = pytest.importorskip("pandas")
    frame = books.values([{"Sid": "1001", "rdt": 5, "M1": 1, "M2": 1}, {"Sid": "9999"}])
    table = frame.to_dataframe()
    assert isinstance(table, pandas.DataFrame)
    assert list(table.columns) == ["value", "Sid", "YY", "M1", "M2", "warnings"]
    assert table["value"].tolist() == [a.value for a in frame]


def test_values_equal_batch_on_postgres(postgres_books: str, command: str) -> None:
    rng = random.Random(7)
    requests = [_random_request(rng) for _ in range(80)]
    with tallyweave.Books(postgres_books, YEAR) as books:
        answers = books.values(requests)
        _assert_answers_equal(answers, command_batch(command, postgres_books, requests))
        assert any(a.value != 0 for a in answers)
        lines = books.lines("1122", "借方", M1=1, M2=6)
        assert sum(line.amount for line in lines) == lines.value != 0
