"""The package's contract: bad arguments, closed Books, threads, where the library is found."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest
from conftest import YEAR

import tallyweave

BAD_VALUE_CALLS = [
    # (arguments of value(), the exception, a piece of its message)
    (("1001", "期末x"), tallyweave.RequestError, "not a figure type"),
    (("1001", "23"), tallyweave.RequestError, "not a figure type"),
    (("1001", 2**31), tallyweave.RequestError, "outside"),
    (("1001", 1.5), tallyweave.RequestError, "whole number"),
    (("1001", True), tallyweave.RequestError, "whole number"),
    (("1001", 5, {"M1": 40000}), tallyweave.RequestError, "outside -32768 to 32767"),
    (("1001", 5, {"M2": -40000}), tallyweave.RequestError, "outside"),
    (("1001", 5, {"YY": "2024"}), tallyweave.RequestError, "whole number"),
    (("1001", 5, {"M1": 1.0}), tallyweave.RequestError, "whole number"),
    (("1001", 5, {"Project": 7}), tallyweave.RequestError, "takes a str"),
    (("1001", 5, {"Project": b"XM01"}), tallyweave.RequestError, "takes a str"),
    (("1001", 5, {"Company": "K\udc80"}), tallyweave.RequestError, "not valid UTF-8"),
    (("1001", 5, {"Dx1": "2024\x0001-01"}), tallyweave.RequestError, "NUL"),
    ((1001, 5), tallyweave.RequestError, "Sid takes a str"),
    (("1001", 5, {"isQuantity": 1}), tallyweave.RequestError, "True or False"),
    (("1001", 5, {"project": "XM01"}), tallyweave.RequestError, "unknown parameter 'project'"),
    (("1001", 5, {"Sid": "1002"}), tallyweave.RequestError, "given twice"),
]


@pytest.mark.parametrize("args, error, message", BAD_VALUE_CALLS)
def test_bad_arguments_raise(books: tallyweave.Books, args: tuple, error: type, message: str) -> None:
    sid, rdt, *rest = args
    params: dict[str, Any] = rest[0] if rest else {}
    with pytest.raises(error, match=message) as raised:
        books.value(sid, rdt, **params)
    assert isinstance(raised.value, ValueError)
    assert raised.value.number == raised.value.status  # the C status that names the fault


def test_utf8_error_has_its_status(books: tallyweave.Books) -> None:
    with pytest.raises(tallyweave.RequestError) as raised:
        books.value("1001", Project="\ud800")
    assert raised.value.number == 4  # TW_ERROR_INVALID_UTF8


@pytest.mark.parametrize(
    "requests, message",
    [
        ([{"Sid": "1001"}, {"rdt": 5}], 'request 1: the request has no "Sid"'),
        ([{"Sid": "1001", "M3": 1}], "request 0: unknown parameter 'M3'"),
        (["1001"], "request 0: a request is a dict"),
        ([{"Sid": "1001", "rdt": "期末x"}], "request 0: rdt"),
    ],
)
def test_bad_requests_of_values_raise_before_any_figure(
    books: tallyweave.Books, requests: list, message: str
) -> None:
    with pytest.raises(tallyweave.RequestError, match=message):
        books.values(requests)


def test_months_outside_one_to_twelve_take_the_current_month(books: tallyweave.Books) -> None:
    # 0 is a month left out, taken silently; 13 is taken with a warning.
    answer = books.values([{"Sid": "1001", "M1": 0, "M2": 13, "YY": 0}])[0]
    assert 1 <= answer.M1 <= 12 and answer.M2 == answer.M1 and answer.YY == YEAR
    assert answer.failed and len(answer.warnings) == 1
    assert f"M2 13 is not a month from 1 to 12: the current month, {answer.M1}, is taken" in (
        answer.warnings[0]
    )


def test_a_period_without_a_day_warns_and_keeps_its_figure(books: tallyweave.Books) -> None:
    said = "M1 5 is after M2 3: the period is empty"
    with pytest.warns(tallyweave.TallyweaveWarning, match=said):
        closing = books.value("1002", "期末", M1=5, M2=3)
    assert closing == books.value("1002", "期末", M1=3, M2=3)
    answer = books.values([{"Sid": "1002", "rdt": "本期", "M1": 5, "M2": 3}])[0]
    assert answer.value == 0 and answer.failed and said in answer.warnings[0]


def test_the_version_is_the_librarys_and_the_commands(command: str) -> None:
    assert tallyweave.__version__ == tallyweave.library_version()
    shown = subprocess.run([command, "--version"], capture_output=True, text=True, check=True)
    assert shown.stdout == f"tallyweave {tallyweave.__version__}\n"


@pytest.mark.parametrize("sid", ["-1001", "+1001", "1001-"])
def test_a_refused_code_takes_the_defaults_of_a_plain_code(books: tallyweave.Books, sid: str) -> None:
    answer = books.values([{"Sid": sid, "M1": 0, "M2": 13, "YY": 0}])[0]
    assert answer.failed and answer.value == 0
    assert 1 <= answer.M1 <= 12 and answer.M2 == answer.M1 and answer.YY == YEAR


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"brackets": '"'}, "date delimiter"),
        ({"brackets": ""}, "date delimiter"),
        ({"like": 5}, "like takes a str"),
    ],
)
def test_bad_create_arguments_raise(demo_books: Path, kwargs: dict, message: str) -> None:
    with pytest.raises(tallyweave.RequestError, match=message):
        tallyweave.Books(demo_books, YEAR, **kwargs)


@pytest.mark.parametrize("year", [40000, "2024", 2024.0])
def test_bad_years_raise(demo_books: Path, year: Any) -> None:
    with pytest.raises(tallyweave.RequestError, match="year"):
        tallyweave.Books(demo_books, year)


def test_books_that_cannot_be_opened(tmp_path: Path) -> None:
    with pytest.raises(tallyweave.ConnectionError) as raised:
        tallyweave.Books(tmp_path / "missing.db", YEAR)
    assert raised.value.number < 0  # the library's own error number, not a status
    assert "cannot open the books" in str(raised.value)


def test_closed_books_raise(demo_books: Path) -> None:
    books = tallyweave.Books(demo_books, YEAR)
    assert books.value("1001", "期末", M1=1, M2=1) != 0
    books.close()
    books.close()  # a second close does nothing
    assert books.closed
    for call in (
        lambda: books.value("1001"),
        lambda: books.values([{"Sid": "1001"}]),
        lambda: books.__enter__(),
    ):
        with pytest.raises(tallyweave.ClosedError, match="closed"):
            call()
    with tallyweave.Books(demo_books, YEAR) as scoped:
        pass
    with pytest.raises(tallyweave.ClosedError):
        scoped.value("1001")


def test_another_thread_raises_and_the_books_stays_usable(books: tallyweave.Books) -> None:
    expected = books.value("1001", "期末", M1=1, M2=1)
    caught: list[BaseException] = []

    def use() -> None:
        for call in (lambda: books.value("1001"), books.close, lambda: books.values([])):
            try:
                call()
            except BaseException as e:  # noqa: BLE001 - collected for the main thread
                caught.append(e)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(caught) == 3
    assert all(isinstance(e, tallyweave.ThreadError) for e in caught), caught
    assert "thread" in str(caught[0])
    assert not books.closed
    assert books.value("1001", "期末", M1=1, M2=1) == expected


def test_a_books_per_thread_works(demo_books: Path, books: tallyweave.Books) -> None:
    expected = books.value("6001", "贷方", M1=1, M2=12)
    results: list[Any] = []

    def own() -> None:
        with tallyweave.Books(demo_books, YEAR) as mine:
            results.append(mine.value("6001", "贷方", M1=1, M2=12))

    threads = [threading.Thread(target=own) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_the_library_is_found_from_another_working_directory(
    tmp_path: Path, demo_books: Path
) -> None:
    env = {k: v for k, v in os.environ.items() if k != "TALLYWEAVE_LIBRARY"}
    script = (
        "import tallyweave, sys\n"
        f"with tallyweave.Books({str(demo_books)!r}, {YEAR}) as b:\n"
        "    print(tallyweave.library_path())\n"
        "    print(b.value('1001', '期末', M1=1, M2=1))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, env=env, check=True, capture_output=True,
        text=True,
    ).stdout.splitlines()
    package = Path(tallyweave.__file__).parent
    assert Path(out[0]) == package / "libtallyweave.so.1"
    assert out[1] != "0.0000"


def test_the_library_variable_overrides(tmp_path: Path) -> None:
    env = dict(os.environ, TALLYWEAVE_LIBRARY=str(tmp_path / "nowhere.so"))
    run = subprocess.run(
        [sys.executable, "-c", "import tallyweave"], cwd=tmp_path, env=env, capture_output=True,
        text=True,
    )
    assert run.returncode != 0
    assert "nowhere.so" in run.stderr and "TALLYWEAVE_LIBRARY" in run.stderr


def test_a_dropped_books_is_released(demo_books: Path, tmp_path: Path) -> None:
    # In a process of its own, so that no other test's handles count.
    script = (
        "import gc, tallyweave\n"
        "from tallyweave import _ffi\n"
        f"b = tallyweave.Books({str(demo_books)!r}, {YEAR})\n"
        "b.value('1001')\n"
        "print(_ffi.lib.tw_can_unload_now())\n"
        "del b\n"
        "gc.collect()\n"
        "print(_ffi.lib.tw_can_unload_now())\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, check=True, capture_output=True, text=True
    ).stdout.split()
    assert out == ["0", "1"]


def test_the_date_delimiter_reaches_create(demo_books: Path, books: tallyweave.Books) -> None:
    expected = books.value("1002", "借方", Dx1="2024-02-01", Dx2="2024-02-15")
    with tallyweave.Books(demo_books, YEAR, brackets="#") as hashed:
        assert hashed.value("1002", "借方", Dx1="2024-02-01", Dx2="2024-02-15") == expected != 0
