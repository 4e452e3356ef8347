"""Books: one set of books opened through the C interface."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import warnings
import weakref
from decimal import Decimal
from typing import Any, Iterable, Mapping, Optional, Union

from . import _ffi
from ._errors import (
    ClosedError,
    ConnectionError,
    Error,
    TallyweaveWarning,
    ThreadError,
    from_status,
    request_error,
)
from ._native import RequestObjects, walk_lines
from ._requests import (
    INT16_MAX,
    INT16_MIN,
    Request,
    encode_text,
    make_request,
    request_from_dict,
    whole_number,
)
from ._results import Answers, Findings, Grid, Line, Lines, money, replace
from ._trial_balance import TrialBalance, trial_balance
from . import _templates

lib = _ffi.lib

# Per thread: where the library's warnings go while a call runs (a list, or None: standard
# error), whether this thread's message box is ours yet, and which Books made the thread's
# settings last (the library keeps one set of settings per thread, shared by every Dev of it).
_thread = threading.local()


def _show_warning(_user_data: Any, message: Optional[bytes]) -> None:
    text = (message or b"").decode("utf-8", "replace")
    sink = getattr(_thread, "sink", None)
    if sink is not None:
        sink.append(text)
    else:
        sys.stderr.write("tallyweave: warning: " + text.replace("\r\n", "\n") + "\n")


# One callback for every thread, kept alive with the module.
_MESSAGE_BOX = _ffi.MessageBoxFn(_show_warning)


def _install_message_box() -> None:
    """Makes the calling thread's message box the package's (once per thread)."""
    if not getattr(_thread, "hooked", False):
        lib.tw_set_message_box(_MESSAGE_BOX, None)
        _thread.hooked = True


class Books:
    """A set of books: a connection to the accounting database and a Dev made for it.

    Contract: `Books(connection, year, like="%", brackets="'", reuse_reports=True)` opens the
    connection string (``sqlite:PATH``, a path to a database file, ``postgresql://...`` or libpq
    keywords) and calls Create once with the year, the connection string for both databases, the
    LIKE wildcard and the date delimiter. Figures are then asked for with value(), values(),
    lines() and fill(). close() (or leaving a ``with`` block) releases the Dev and closes the
    connection; any later call raises ClosedError.

    values() (and fill()) asked again with the same requests on books that have not changed
    since are answered from the last evaluation, without reading the lines, where the library
    can prove the books unchanged (see Dev::GetReport); ``reuse_reports=False`` reads the books
    afresh every time.

    Threads: a Books belongs to the thread that made it, as the library's Dev does. A call from
    another thread raises ThreadError and never reaches the library. Several Books may live in
    one thread: each call makes sure the thread's settings are its own (the library keeps one set
    per thread), so their years and books do not mix.

    Ownership: the Books owns its connection and Dev. One dropped without close() is closed when
    it is collected on its own thread; collected on another thread, its Dev cannot be released
    there and is left to the end of the process.
    """

    def __init__(
        self,
        connection: Union[str, "os.PathLike[str]"],
        year: int,
        *,
        like: str = "%",
        brackets: str = "'",
        reuse_reports: bool = True,
    ) -> None:
        self._owner = threading.get_ident()
        self._dev = ctypes.c_void_p()
        self._connection = ctypes.c_void_p()
        if isinstance(connection, os.PathLike):
            connection = os.fspath(connection)
        self._connection_string = encode_text("connection", connection)
        self._year = whole_number("year", year, INT16_MIN, INT16_MAX)
        self._like = encode_text("like", like)
        if brackets not in ("'", "#"):
            raise request_error(f"brackets is {brackets!r}; the date delimiter is ' or #")
        self._brackets = brackets.encode()
        _install_message_box()

        error = ctypes.c_void_p()
        status = lib.tw_connection_open(
            self._connection_string, ctypes.byref(self._connection), ctypes.byref(error)
        )
        if status != _ffi.TW_OK:
            reason = _ffi.take_error_text(error) or _ffi.status_text(status)
            number, _, description = reason.partition(" ")
            try:
                code = int(number)
            except ValueError:
                code, description = status, reason
            raise ConnectionError(code, f"cannot open the books: {description}", status)
        status = lib.tw_dev_create(ctypes.byref(self._dev))
        if status != _ffi.TW_OK:
            lib.tw_connection_close(self._connection)
            self._connection = ctypes.c_void_p()
            raise from_status(status, "tw_dev_create")
        if not reuse_reports:
            lib.tw_dev_set_reuse_reports(self._dev, 0)
        try:
            self._create()
        except BaseException:
            self.close()
            raise

    # ---- life --------------------------------------------------------------------------------

    def _create(self) -> None:
        """Create on this Books' Dev: the thread's settings become this Books' ones."""
        status = lib.tw_dev_Create(
            self._dev,
            ctypes.byref(_ffi.Variant.integer(self._year)),
            ctypes.byref(_ffi.Variant.text(self._connection_string)),
            ctypes.byref(_ffi.Variant.text(self._connection_string)),
            self._like,
            self._brackets,
        )
        if status != _ffi.TW_OK:
            raise from_status(status, "Create")
        _thread.settings = weakref.ref(self)

    def _check(self) -> None:
        """Raises unless this Books is open and called from its own thread; then makes sure the
        thread's settings are this Books' ones."""
        if threading.get_ident() != self._owner:
            raise ThreadError(
                _ffi.TW_ERROR_WRONG_THREAD,
                "a Books is used on the thread that made it only; make one per thread",
                _ffi.TW_ERROR_WRONG_THREAD,
            )
        if not self._dev:
            raise ClosedError(_ffi.TW_ERROR_MISUSE, "the Books is closed", _ffi.TW_ERROR_MISUSE)
        made_by = getattr(_thread, "settings", None)
        if made_by is None or made_by() is not self:
            self._create()

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return not self._dev

    @property
    def year(self) -> int:
        """The year given to Create."""
        return self._year

    def close(self) -> None:
        """Releases the Dev and closes the connection. A second close() does nothing; close()
        from another thread raises ThreadError and leaves the Books open."""
        if not self._dev:
            return
        if threading.get_ident() != self._owner:
            raise ThreadError(
                _ffi.TW_ERROR_WRONG_THREAD,
                "a Books is closed on the thread that made it",
                _ffi.TW_ERROR_WRONG_THREAD,
            )
        lib.tw_dev_release(self._dev)
        self._dev = ctypes.c_void_p()
        # Releasing a Dev discards the thread's settings, whoever made them.
        _thread.settings = None
        lib.tw_connection_close(self._connection)
        self._connection = ctypes.c_void_p()

    def __enter__(self) -> "Books":
        self._check()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # On another thread the Dev cannot be released; both handles are then left alone.
        try:
            if getattr(self, "_dev", None) and threading.get_ident() == self._owner:
                self.close()
        except Exception:  # noqa: BLE001 - nothing may leave a finalizer
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tallyweave.Books year={self._year} {state}>"

    # ---- figures -----------------------------------------------------------------------------

    def _evaluate(self, request: Request) -> tuple[int, str, int, int, int, list[str]]:
        """One GetReportData call: the figure in ten-thousandths, the written-back Sid, YY, M1,
        M2 and the warnings shown meanwhile."""
        sid = ctypes.create_string_buffer(request.Sid, len(request.Sid) + 1)
        rdt = ctypes.c_int32(request.rdt)
        m1 = ctypes.c_int16(request.M1)
        m2 = ctypes.c_int16(request.M2)
        yy = ctypes.c_int16(request.YY)
        result = ctypes.c_int64()
        shown: list[str] = []
        _thread.sink = shown
        try:
            status = lib.tw_dev_GetReportData(
                self._dev,
                self._connection,
                sid,
                len(sid),
                ctypes.byref(rdt),
                ctypes.byref(m1),
                ctypes.byref(m2),
                ctypes.byref(yy),
                request.Project,
                request.Department,
                request.Goods,
                request.Company,
                request.ForeignCur,
                _TRUE if request.isQuantity else None,
                _TRUE if request.isIgnoreACL else None,
                request.Dx1,
                request.Dx2,
                _TRUE if request.isFCur2RMB else None,
                ctypes.byref(result),
            )
        finally:
            _thread.sink = None
        if status != _ffi.TW_OK:
            raise from_status(status, "GetReportData")
        return result.value, sid.value.decode("utf-8"), yy.value, m1.value, m2.value, shown

    def value(self, sid: str, rdt: Union[str, int] = "本月", **params: Any) -> Decimal:
        """The figure of one request, exact to four decimals.

        `sid` is a subject code or codes joined by "+" and "-"; `rdt` a figure type by name
        ("期末") or number (5); `params` any of GetReportData's other parameters by name: M1, M2,
        YY (whole numbers from -32768 to 32767; months outside 1 to 12 mean the current month,
        0 silently and any other with a warning, as does a period without a day; YY 0 the year
        of the Books), Project, Department, Goods, Company, ForeignCur, Dx1, Dx2
        (str) and isQuantity, isIgnoreACL, isFCur2RMB (bool).

        Raises RequestError for a parameter the library would refuse. A warning of the library
        is issued as a TallyweaveWarning, and the figure is what was computed before it.
        """
        self._check()
        request = make_request(sid, rdt, params)
        units, _, _, _, _, shown = self._evaluate(request)
        for message in shown:
            warnings.warn(message, TallyweaveWarning, stacklevel=2)
        return money(units)

    def values(self, requests: Iterable[Mapping[str, Any]]) -> Answers:
        """The answers of many requests, in their order, from one whole-report call on one
        snapshot of the books. Each request is a dict with batch's keys ("Sid" required; "rdt",
        "M1", ... as value() takes them) and "lines": True for the lines behind its figure in
        the answer (read on the same snapshot). Every request is checked before the first figure
        is asked for, so a bad one raises RequestError (naming its index) and nothing is
        computed. The library's warnings are in each answer's `warnings` (not sent to the
        warnings module)."""
        self._check()
        checked: list[Request] = []
        with_lines: list[bool] = []
        for index, entry in enumerate(requests):
            try:
                request, extra = request_from_dict(entry, _LINES_KEY)
                wants = extra.get("lines", False) if extra else False
                if wants is not False and wants is not True:
                    raise request_error(f'"lines" takes True or False, not {wants!r}')
            except Error as e:
                e.description = f"request {index}: {e.description}"
                raise
            checked.append(request)
            with_lines.append(wants)
        with RequestObjects() as objects:
            handles = objects.make_all(checked)
            # The lines are walked after the report, inside one snapshot with it.
            snapshot = any(with_lines) and (
                lib.tw_connection_begin_snapshot(self._connection) == _ffi.TW_OK
            )
            try:
                status = lib.tw_dev_get_report(self._dev, self._connection, handles, len(checked))
                if status != _ffi.TW_OK:
                    raise from_status(status, "tw_dev_get_report")
                answers = Answers(objects.answers(handles, checked))
                for i, wants in enumerate(with_lines):
                    if wants:
                        lines: list[Line] = []
                        _thread.sink = []  # the walk's warnings are the answer's already
                        try:
                            walk_lines(self._dev, self._connection, handles[i], _collect(lines))
                        finally:
                            _thread.sink = None
                        answers[i] = replace(answers[i], lines=lines)
            finally:
                if snapshot:
                    lib.tw_connection_end_snapshot(self._connection)
        return answers

    def lines(
        self,
        sid: str,
        rdt: Union[str, int] = "本月",
        *,
        limit: Optional[int] = None,
        **params: Any,
    ) -> Lines:
        """The voucher lines behind one figure (value()'s arguments), each a Line whose amounts
        add up to the figure exactly. The lines are read through the library's callback as its
        cursor gives them; `limit` stops the walk after that many (no further statement runs).
        The library's warnings are issued as TallyweaveWarning and kept in the result's
        `warnings`; its `value` is the figure (the sum of the amounts read, when the walk was cut
        short)."""
        self._check()
        request = make_request(sid, rdt, params)
        if limit is not None:
            limit = whole_number("limit", limit, 0, 2**63 - 1)
        collected: list[Line] = []
        with RequestObjects() as objects:
            handle = objects.make(request)
            if limit != 0:
                _thread.sink = []
                try:
                    walk_lines(self._dev, self._connection, handle, _collect(collected, limit))
                finally:
                    _thread.sink = None
            (answer,) = objects.answers((handle,), (request,))
        for message in answer.warnings:
            warnings.warn(message, TallyweaveWarning, stacklevel=2)
        return Lines(collected, answer.value, answer.warnings)

    def trial_balance(
        self, months: Union[None, int, str, tuple[int, int]] = None, **options: Any
    ) -> TrialBalance:
        """The trial balance (科目余额表) of the year's chart: every subject in code order, each
        right before the subjects below it, with its name, balance side, level in the code tree
        and, per period, its opening balance, debit and credit turnover and closing balance
        (GetReportData's 期初, 借方, 贷方 and 期末 of its code), all from one whole-report call
        on one snapshot of the books; the footer totals the top-level rows, and `differences`
        names what does not tie. `months` is M, (M1, M2) or "M1-M2"; `options` are YY, M1, M2,
        columns ("none", "month", "quarter": a period per month or quarter), depth (the deepest
        level listed, 0 all), nonzero, and the filters Project, Department, Goods, Company,
        ForeignCur, isQuantity, isFCur2RMB. The rows' warnings are in each row (not issued).
        Raises RequestError for an option it cannot take, Error when the year has no chart."""
        self._check()
        _trial_balance_months(months, options)
        return trial_balance(self._dev, self._connection, options)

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
        """Fills a report template, as `tallyweave fill` does, through the library's template
        layer: a CSV file (cells beginning with "=" are formulas: figure calls such as
        =期末("1001"), or arithmetic over them, numbers and cells) or an xlsx or xlsm workbook
        (its formulas that call a figure type). Every distinct request is asked for once, in one
        whole-report call on one snapshot of the books, after the requests are checked against
        the books (the findings are the grid's `findings`).

        `months` is M, (M1, M2) or "M1-M2", for the figure calls that do not name M1 or M2 (as
        the command's --months); `options` give any other parameter (YY, Project, ...) to the
        figure calls that do not name it. With `output`, the filled template is also written
        there in `format` (table, csv, json or xlsx; by default the one the name's extension
        says, as fill -o chooses): a workbook template filled in place, keeping its kind, a CSV
        template as a fresh workbook, with the sheet of lines when `with_lines`.

        Returns the grid of the CSV template, or of a workbook's first worksheet (or `sheet`):
        texts as str, figures as Decimal; its `failed` lists the (row, column) of the CSV cells
        whose value depends on a figure that showed a warning, its `warnings` those warnings. A
        template that cannot be read, a formula that cannot be computed, or with `strict` a
        finding raises RequestError with the command's messages, one a line."""
        self._check()
        return _templates.fill(
            lambda fill: lib.tw_template_fill(fill.template, fill.fill, self._dev, self._connection),
            (self._dev, self._connection),
            template, months, output, format, sheet, strict, with_lines, options,
        )

    def check(
        self,
        template: Union[str, "os.PathLike[str]"],
        months: Union[None, int, str, tuple[int, int]] = None,
        **options: Any,
    ) -> Findings:
        """What `tallyweave check` finds in a template against the books, without computing a
        figure: one line per finding, with the template and the cell ("bs.csv:B7: subject 9999 is
        not in the chart of 2024: the figure is 0"), a list whose `checks` are the template's
        check formulas (=审核(...)), which fill() computes. `months` and `options` as fill()
        takes them. Raises RequestError when the template cannot be read, Error when the books
        cannot be."""
        self._check()
        with _templates.Fill(_templates.template_path(template)) as fill:
            fill.set_options(months, options)
            status = lib.tw_template_check(fill.template, fill.fill, self._dev, self._connection)
            if status != _ffi.TW_OK:
                text = "\n".join(fill.texts("messages")) or _ffi.status_text(status)
                raise Error(status, text, status)
            return Findings(fill.texts("findings"), fill.checks())


def _trial_balance_months(months: Any, options: dict[str, Any]) -> None:
    """A trial balance's `months` (M, (M1, M2) or "M1-M2") among its options."""
    if months is None:
        return
    for name in ("M1", "M2"):
        if name in options:
            raise request_error(f"{name} is given twice (months and {name})")
    if isinstance(months, str):
        # The library reads the text as --months does.
        options["months"] = months
    else:
        options.update(zip(("M1", "M2"), _templates.months_of(months)))


def _collect(into: list[Line], limit: Optional[int] = None) -> Any:
    """A visitor of walk_lines that appends each line to `into`, up to `limit` lines."""

    def visit(line: Line) -> bool:
        into.append(line)
        return limit is None or len(into) < limit

    return visit


_TRUE = ctypes.byref(ctypes.c_int16(_ffi.TW_TRUE))
# The key of a values() request that is not a parameter.
_LINES_KEY = ("lines",)
