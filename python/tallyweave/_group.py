"""Group: several companies' books read together through the C interface's tw_group_t."""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from decimal import Decimal
from typing import Any, Iterable, Mapping, Optional, Union

from . import _ffi
from . import _templates
from ._books import _collect, _trial_balance_months
from ._errors import ClosedError, ConnectionError, Error, TallyweaveWarning, from_status, request_error
from ._native import RequestObjects, walk
from ._requests import INT16_MAX, INT16_MIN, Request, encode_text, make_request, request_from_dict, whole_number
from ._results import Answers, Grid, Line, Lines, replace
from ._trial_balance import TrialBalance, trial_balance_by

lib = _ffi.lib

# The keys of a values() request that are not GetReportData's parameters.
_EXTRA = ("lines", "Books")


class Group:
    """A group's books: several companies' books, each by its short name, read together.

    Contract: `Group({"总公司": "sqlite:hq.db", "华东子公司": "postgresql://..."}, year)` names the
    books (any text without "=", "+", "-" or '"' as a name, each a connection string as Books
    takes it) and opens every one, each on a thread of the library's own with its own
    connection and Dev, given the year, the LIKE wildcard and the date delimiter; `jobs` books
    are read at once (0: all), and a book whose connection is lost during a report is asked
    again `retries` times on a fresh connection. A figure is read from the books its `Books`
    names: "总公司", or names joined by "+" and "-" ("总公司+华东子公司-华南子公司"); without
    `Books`, the sum over every book. Each book's figure is exactly what Books gives it; a
    warning of a book names it ("华东子公司: ...").

    A report is one result: when a book cannot be read, or loses its connection for good, the
    call raises an Error that names the book, and none of its figures stands.

    Threads: a Group may be used from any thread, one call at a time (calls from several
    threads wait for each other). close() (or leaving a ``with`` block) ends the books' threads
    and closes their connections; any later call raises ClosedError.
    """

    def __init__(
        self,
        books: Mapping[str, Union[str, "os.PathLike[str]"]],
        year: int,
        *,
        like: str = "%",
        brackets: str = "'",
        jobs: int = 0,
        retries: int = 1,
    ) -> None:
        self._lock = threading.Lock()
        self._handle = ctypes.c_void_p()
        if not isinstance(books, Mapping) or not books:
            raise request_error("a Group takes a dict of its books' names and connection strings")
        self._names = list(books)
        self._year = whole_number("year", year, INT16_MIN, INT16_MAX)
        if brackets not in ("'", "#"):
            raise request_error(f"brackets is {brackets!r}; the date delimiter is ' or #")
        status = lib.tw_group_create(ctypes.byref(self._handle))
        if status != _ffi.TW_OK:
            raise from_status(status, "tw_group_create")
        try:
            for name, connection in books.items():
                if isinstance(connection, os.PathLike):
                    connection = os.fspath(connection)
                status = lib.tw_group_add_books(
                    self._handle, encode_text("book name", name), encode_text(name, connection)
                )
                if status == _ffi.TW_ERROR_INVALID_ARGUMENT:
                    raise request_error(
                        f"{name!r} cannot name a book: a name is text without =, +, - or \", "
                        "not empty and without a blank at either end"
                    )
                if status != _ffi.TW_OK:
                    raise from_status(status, f"book {name}")
            for option, value in (
                ("year", self._year),
                ("jobs", whole_number("jobs", jobs, 0, 1024)),
                ("retries", whole_number("retries", retries, 0, 100)),
            ):
                self._done(lib.tw_group_set_int(self._handle, option.encode(), value), option)
            self._done(lib.tw_group_set_text(self._handle, b"like", encode_text("like", like)), "like")
            self._done(lib.tw_group_set_text(self._handle, b"brackets", brackets.encode()), "brackets")
            error = ctypes.c_void_p()
            status = lib.tw_group_open(self._handle, ctypes.byref(error))
            if status != _ffi.TW_OK:
                reason = _ffi.take_error_text(error) or _ffi.status_text(status)
                raise ConnectionError(status, f"cannot open the books: {reason}", status)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _done(status: int, what: str) -> None:
        if status != _ffi.TW_OK:
            raise from_status(status, f"group option {what}")

    # ---- life --------------------------------------------------------------------------------

    @property
    def names(self) -> list[str]:
        """The books' names, in their order."""
        return list(self._names)

    @property
    def year(self) -> int:
        """The year given to every book's Create."""
        return self._year

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        """Ends the books' threads and closes their connections. A second close() does nothing."""
        if self._handle:
            lib.tw_group_free(self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self) -> "Group":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing may leave a finalizer
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tallyweave.Group {', '.join(self._names)} year={self._year} {state}>"

    def _check(self) -> None:
        if not self._handle:
            raise ClosedError(_ffi.TW_ERROR_MISUSE, "the Group is closed", _ffi.TW_ERROR_MISUSE)

    # ---- figures -----------------------------------------------------------------------------

    @staticmethod
    def _raise_for(status: int, answers: Answers) -> None:
        """Raises for a group report that failed as a whole: every request holds the one
        warning that says why, naming the book."""
        if status in (_ffi.TW_ERROR_CONNECTION_LOST, _ffi.TW_ERROR_CANNOT_OPEN):
            text = answers[0].warnings[0] if answers and answers[0].warnings else ""
            number, _, description = text.partition(" ")
            if number.lstrip("-").isdigit():
                raise ConnectionError(int(number), description, status)
            raise ConnectionError(status, text or _ffi.status_text(status), status)
        if status != _ffi.TW_OK:
            raise from_status(status, "tw_group_get_report")

    def value(self, sid: str, rdt: Union[str, int] = "本月", **params: Any) -> Decimal:
        """The figure of one request read from its `Books` (every book without it), exact to
        four decimals; the other parameters as Books.value() takes them. A book's warning is
        issued as a TallyweaveWarning naming the book, and the figure is what was computed
        before it."""
        (answer,) = self.values([{"Sid": sid, "rdt": rdt, **params}])
        for message in answer.warnings:
            warnings.warn(message, TallyweaveWarning, stacklevel=2)
        return answer.value

    def values(self, requests: Iterable[Mapping[str, Any]]) -> Answers:
        """The answers of many requests, in their order, each book asked for its requests in one
        whole-report call on one snapshot of it, the books at once. Each request is a dict with
        batch's keys, "Books" among them, and "lines": True for the lines behind its figure
        (each book's read on that book's snapshot). Raises RequestError (naming the index) for a
        bad request before anything is read, ConnectionError naming the book when a book cannot
        be read."""
        checked: list[Request] = []
        books: list[str] = []
        with_lines: list[bool] = []
        for index, entry in enumerate(requests):
            try:
                request, extra = request_from_dict(entry, _EXTRA)
                wants = extra.get("lines", False)
                if wants is not False and wants is not True:
                    raise request_error(f'"lines" takes True or False, not {wants!r}')
                named = extra.get("Books", "")
                if not isinstance(named, str):
                    raise request_error(f'"Books" takes a str, not {named!r}')
            except Error as e:
                e.description = f"request {index}: {e.description}"
                raise
            checked.append(request)
            books.append(named)
            with_lines.append(wants)
        with self._lock:
            self._check()
            with RequestObjects() as objects:
                handles = objects.make_all(checked)
                for handle, named in zip(handles, books):
                    if named:
                        objects.set_books(handle, named)
                status = lib.tw_group_get_report(self._handle, handles, len(checked))
                answers = Answers(objects.answers(handles, checked))
                self._raise_for(status, answers)
                for i, wants in enumerate(with_lines):
                    if wants:
                        lines: list[Line] = []
                        self._walk(handles[i], _collect(lines))
                        answers[i] = replace(answers[i], lines=lines)
        return answers

    def _walk(self, handle: int, visit: Any) -> int:
        return walk(
            lambda callback: lib.tw_group_get_lines(self._handle, handle, callback, None),
            visit,
            "tw_group_get_lines",
        )

    def lines(
        self,
        sid: str,
        rdt: Union[str, int] = "本月",
        *,
        limit: Optional[int] = None,
        **params: Any,
    ) -> Lines:
        """The voucher lines behind one figure across its `Books` (value()'s arguments), in
        voucher date order across the books (equal days in the order of Books, each book's lines
        in their own order), each Line naming its `book`; the amounts add up to the figure
        exactly (a book that
        Books subtracts has its amounts negated). Each book's figure and lines are read in one
        snapshot of it. `limit` and the warnings as Books.lines() has them."""
        named = params.pop("Books", "")
        if not isinstance(named, str):
            raise request_error(f'"Books" takes a str, not {named!r}')
        request = make_request(sid, rdt, params)
        if limit is not None:
            limit = whole_number("limit", limit, 0, 2**63 - 1)
        collected: list[Line] = []
        with self._lock:
            self._check()
            with RequestObjects() as objects:
                handle = objects.make(request)
                if named:
                    objects.set_books(handle, named)
                status = _ffi.TW_OK
                if limit != 0:
                    status = self._walk(handle, _collect(collected, limit))
                (answer,) = objects.answers((handle,), (request,))
        if status == _ffi.TW_ERROR_CANNOT_OPEN:
            raise ConnectionError(status, answer.warnings[0] if answer.warnings else "", status)
        for message in answer.warnings:
            warnings.warn(message, TallyweaveWarning, stacklevel=2)
        return Lines(collected, answer.value, answer.warnings)

    def trial_balance(
        self, months: Union[None, int, str, tuple[int, int]] = None, **options: Any
    ) -> TrialBalance:
        """The group's trial balance: each book's (Books.trial_balance()'s options) added up
        subject by subject over the union of the charts, the books' warnings naming them;
        `Books` chooses the books (a sum and difference of names; every book without it)."""
        _trial_balance_months(months, options)
        with self._lock:
            self._check()
            return trial_balance_by(
                lambda handle: lib.tw_group_get_trial_balance(self._handle, handle), options, True
            )

    def fill(
        self,
        template: Union[str, "os.PathLike[str]"],
        months: Union[None, int, str, tuple[int, int]] = None,
        *,
        output: Union[None, str, "os.PathLike[str]"] = None,
        format: Optional[str] = None,  # noqa: A002 - the command's --format
        sheet: Optional[str] = None,
        strict: bool = False,
        with_lines: bool = False,
        **options: Any,
    ) -> Grid:
        """Fills a report template on the group's books, as `tallyweave fill --books` does:
        each figure call read from its Books (every book when it names none), each book checked
        and asked for its figures in one whole-report call, at once. The arguments and the grid
        are Books.fill()'s; a failed cell's message names the books that failed it."""
        with self._lock:
            self._check()
            return _templates.fill(
                lambda fill: lib.tw_template_fill_group(fill.template, fill.fill, self._handle),
                (None, None),
                template, months, output, format, sheet, strict, with_lines, options,
            )

    def check(
        self,
        template: Union[str, "os.PathLike[str]"],
        months: Union[None, int, str, tuple[int, int]] = None,
        **options: Any,
    ) -> list[str]:
        """What `tallyweave check --books` finds in a template against each book it reads, each
        finding naming its book."""
        with self._lock:
            self._check()
            with _templates.Fill(_templates.template_path(template)) as fill:
                fill.set_options(months, options)
                status = lib.tw_template_check_group(fill.template, fill.fill, self._handle)
                if status != _ffi.TW_OK:
                    text = "\n".join(fill.texts("messages")) or _ffi.status_text(status)
                    raise Error(status, text, status)
                return fill.texts("findings")
