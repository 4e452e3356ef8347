"""The trial balance (科目余额表) through the C interface's tw_trial_balance_t, as
Books.trial_balance() gives it: the options checked before any C call, the call, and the result
read back into plain values."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any, Iterator, Mapping

from . import _ffi
from ._errors import from_status, request_error
from ._requests import INT16_MAX, INT16_MIN, encode_text, flag, whole_number
from ._results import _pandas, money

lib = _ffi.lib

# The options by name and kind, as tw_trial_balance_set_* take them.
_TEXTS = ("Project", "Department", "Goods", "Company", "ForeignCur", "columns")
_INT16S = ("YY", "M1", "M2")
_FLAGS = ("isQuantity", "isFCur2RMB", "nonzero")
OPTIONS = _INT16S + ("depth",) + _TEXTS + _FLAGS
COLUMNS = ("none", "month", "quarter")
_FIGURES = ("opening", "debit", "credit", "closing")
_SIDES = ("opening_debit", "opening_credit", "closing_debit", "closing_credit")
_TOTALS = ("opening_debit", "opening_credit", "debit", "credit", "closing_debit", "closing_credit")


@dataclass(frozen=True)
class Figures:
    """One subject's figures over one period: GetReportData's 期初, 借方, 贷方 and 期末 of its
    code (the balances signed on the subject's own side), and the two balances as they stand
    on the debit and the credit column."""

    opening: Decimal
    debit: Decimal
    credit: Decimal
    closing: Decimal
    opening_debit: Decimal
    opening_credit: Decimal
    closing_debit: Decimal
    closing_credit: Decimal


@dataclass(frozen=True)
class Row:
    """A subject of the chart: its code and name, its balance side ("借" or "贷"), its level in
    the code tree (1 at the top), the code of the subject above it ("" at the top), whether the
    chart has subjects below it, its figures per period and the warnings of its figures."""

    code: str
    name: str
    side: str
    level: int
    parent: str
    has_children: bool
    figures: list[Figures]
    warnings: list[str] = field(default_factory=list)

    @property
    def failed(self) -> bool:
        """Whether a figure of the row showed a warning (it is then what was computed before)."""
        return bool(self.warnings)


@dataclass(frozen=True)
class Totals:
    """The footer of one period: the totals of the top-level rows."""

    opening_debit: Decimal
    opening_credit: Decimal
    debit: Decimal
    credit: Decimal
    closing_debit: Decimal
    closing_credit: Decimal

    @property
    def ties(self) -> bool:
        """Debits equal credits in the opening balances, the turnover and the closing balances."""
        return (
            self.opening_debit == self.opening_credit
            and self.debit == self.credit
            and self.closing_debit == self.closing_credit
        )


@dataclass(frozen=True)
class TrialBalance:
    """The trial balance of a year's chart: the year and months evaluated, the periods as
    (M1, M2), the rows in code order (each subject right before the subjects below it), the
    footer per period, the sentences naming what does not tie, and the call's own warnings.
    Iterating gives the rows."""

    YY: int
    M1: int
    M2: int
    periods: list[tuple[int, int]]
    rows: list[Row]
    totals: list[Totals]
    differences: list[str]
    warnings: list[str]
    failed: bool

    @property
    def ties(self) -> bool:
        return not self.differences

    def __iter__(self) -> Iterator[Row]:
        return iter(self.rows)

    def __len__(self) -> int:
        return len(self.rows)

    def to_dataframe(self) -> Any:
        """A pandas DataFrame with a row per subject and period: code, name, side, level,
        parent, M1, M2, the eight figures (Decimal) and failed."""
        pandas = _pandas()
        columns = ["code", "name", "side", "level", "parent", "M1", "M2", *_FIGURES, *_SIDES]
        records = []
        for row in self.rows:
            for (m1, m2), figures in zip(self.periods, row.figures):
                records.append(
                    [row.code, row.name, row.side, row.level, row.parent, m1, m2]
                    + [getattr(figures, name) for name in _FIGURES + _SIDES]
                    + [row.failed]
                )
        return pandas.DataFrame(records, columns=columns + ["failed"])


def _option_setter(name: str, value: Any) -> tuple[Any, Any]:
    """The C setter of an option and its value, checked as the C interface would check it."""
    if name in _INT16S:
        return lib.tw_trial_balance_set_int, whole_number(name, value, INT16_MIN, INT16_MAX)
    if name == "depth":
        return lib.tw_trial_balance_set_int, whole_number(name, value, 0, 2**31 - 1)
    if name in _FLAGS:
        return lib.tw_trial_balance_set_bool, _ffi.TW_TRUE if flag(name, value) else _ffi.TW_FALSE
    if name == "columns" and value not in COLUMNS:
        raise request_error(f"columns takes one of {', '.join(COLUMNS)}, not {value!r}")
    if name == "months":
        return lib.tw_trial_balance_set_text, encode_text(name, value)
    if name in _TEXTS:
        return lib.tw_trial_balance_set_text, encode_text(name, value)
    raise request_error(
        f"unknown option {name!r} (the trial balance takes {', '.join(OPTIONS)})",
        _ffi.TW_ERROR_INVALID_ARGUMENT,
    )


class _Reader:
    """Reads the result a call left in a tw_trial_balance_t."""

    def __init__(self, handle: ctypes.c_void_p) -> None:
        self.handle = handle
        self._number = ctypes.c_int64()
        self._count = ctypes.c_size_t()
        self._flag = ctypes.c_int16()

    def _done(self, status: int, what: str) -> None:
        if status != _ffi.TW_OK:
            raise from_status(status, what)

    def text(self, function: Any, *args: Any) -> str:
        needed = ctypes.c_size_t()
        status = function(self.handle, *args, None, 0, ctypes.byref(needed))
        if status not in (_ffi.TW_OK, _ffi.TW_ERROR_BUFFER_TOO_SMALL):
            self._done(status, function.__name__)
        buffer = ctypes.create_string_buffer(needed.value)
        self._done(function(self.handle, *args, buffer, needed.value, None), function.__name__)
        return buffer.value.decode("utf-8")

    def count(self, function: Any, *args: Any) -> int:
        self._done(function(self.handle, *args, ctypes.byref(self._count)), function.__name__)
        return self._count.value

    def number(self, function: Any, *args: Any) -> int:
        self._done(function(self.handle, *args, ctypes.byref(self._number)), function.__name__)
        return self._number.value

    def flag(self, function: Any, *args: Any) -> bool:
        self._done(function(self.handle, *args, ctypes.byref(self._flag)), function.__name__)
        return self._flag.value != 0

    def result(self) -> TrialBalance:
        periods = [
            (
                self.number(lib.tw_trial_balance_period_get_int, p, b"M1"),
                self.number(lib.tw_trial_balance_period_get_int, p, b"M2"),
            )
            for p in range(self.count(lib.tw_trial_balance_get_count, b"periods"))
        ]
        totals = [
            Totals(
                *(
                    money(self.number(lib.tw_trial_balance_total_get_money, p, name.encode()))
                    for name in _TOTALS
                )
            )
            for p in range(len(periods))
        ]
        rows = []
        for r in range(self.count(lib.tw_trial_balance_get_count, b"rows")):
            figures = [
                Figures(
                    *(
                        money(self.number(lib.tw_trial_balance_row_get_money, r, p, name.encode()))
                        for name in _FIGURES + _SIDES
                    )
                )
                for p in range(len(periods))
            ]
            rows.append(
                Row(
                    code=self.text(lib.tw_trial_balance_row_get_text, r, b"code"),
                    name=self.text(lib.tw_trial_balance_row_get_text, r, b"name"),
                    side=self.text(lib.tw_trial_balance_row_get_text, r, b"side"),
                    level=self.number(lib.tw_trial_balance_row_get_int, r, b"level"),
                    parent=self.text(lib.tw_trial_balance_row_get_text, r, b"parent"),
                    has_children=self.flag(lib.tw_trial_balance_row_get_bool, r, b"has_children"),
                    figures=figures,
                    warnings=[
                        self.text(lib.tw_trial_balance_row_get_warning, r, i)
                        for i in range(self.count(lib.tw_trial_balance_row_get_warning_count, r))
                    ],
                )
            )
        messages = {
            name: [
                self.text(lib.tw_trial_balance_get_message, name.encode(), i)
                for i in range(self.count(lib.tw_trial_balance_get_count, name.encode()))
            ]
            for name in ("differences", "warnings")
        }
        return TrialBalance(
            YY=self.number(lib.tw_trial_balance_get_int, b"YY"),
            M1=self.number(lib.tw_trial_balance_get_int, b"M1"),
            M2=self.number(lib.tw_trial_balance_get_int, b"M2"),
            periods=periods,
            rows=rows,
            totals=totals,
            differences=messages["differences"],
            warnings=messages["warnings"],
            failed=self.flag(lib.tw_trial_balance_get_bool, b"failed"),
        )


def trial_balance(dev: ctypes.c_void_p, connection: ctypes.c_void_p,
                  options: Mapping[str, Any]) -> TrialBalance:
    """One tw_dev_get_trial_balance call with `options`, its result read back. Raises
    RequestError for an option the library would refuse (before any C call) and for options
    that name no trial balance (M1 after M2), Error for books without the year's chart or a
    connection lost during the call."""
    return trial_balance_by(
        lambda handle: lib.tw_dev_get_trial_balance(dev, connection, handle), options
    )


def trial_balance_by(call: Any, options: Mapping[str, Any], group: bool = False) -> TrialBalance:
    """The trial balance that `call(handle)` makes (tw_dev_get_trial_balance, or with `group`
    tw_group_get_trial_balance, whose options may name "Books") with `options`, raised for as
    trial_balance() raises."""
    setters = [
        (name.encode(), lib.tw_trial_balance_set_text, encode_text(name, value))
        if group and name == "Books"
        else (name.encode(), *_option_setter(name, value))
        for name, value in options.items()
    ]
    handle = ctypes.c_void_p()
    status = lib.tw_trial_balance_create(ctypes.byref(handle))
    if status != _ffi.TW_OK:
        raise from_status(status, "tw_trial_balance_create")
    try:
        for name, setter, value in setters:
            status = setter(handle, name, value)
            if status == _ffi.TW_ERROR_INVALID_ARGUMENT and name == b"months":
                raise request_error(
                    f'months takes M, (M1, M2) or "M1-M2", not {value.decode()!r}', status
                )
            if status != _ffi.TW_OK:
                raise from_status(status, f"trial balance option {name.decode()}")
        status = call(handle)
        reader = _Reader(handle)
        if status != _ffi.TW_OK:
            reason = reader.text(lib.tw_trial_balance_get_error)
            number, _, description = reason.partition(" ")
            error = from_status(status, "trial balance")
            if not number.lstrip("-").isdigit():
                raise error
            raise type(error)(int(number), description, status)
        return reader.result()
    finally:
        lib.tw_trial_balance_free(handle)

