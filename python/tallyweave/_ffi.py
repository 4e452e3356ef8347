"""ctypes declarations of libtallyweave's C interface (include/tallyweave/tallyweave.h).

Only this module touches ctypes. It finds the shared library, declares the signature of every
function the package calls and keeps the constants of the header; a library that lacks one of them is
refused at import.

The library is $TALLYWEAVE_LIBRARY when that is set, else the copy installed inside this
package (libtallyweave.so.1 beside this file).
"""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Any, Optional

LIBRARY_ENV = "TALLYWEAVE_LIBRARY"
LIBRARY_FILE = "libtallyweave.so.1"

TW_OK = 0
TW_ERROR_NULL_HANDLE = 1
TW_ERROR_NULL_ARGUMENT = 2
TW_ERROR_BUFFER_TOO_SMALL = 3
TW_ERROR_INVALID_UTF8 = 4
TW_ERROR_INVALID_ARGUMENT = 5
TW_ERROR_CANNOT_OPEN = 6
TW_ERROR_UNKNOWN_CLASS = 7
TW_ERROR_WRONG_THREAD = 8
TW_ERROR_OUT_OF_MEMORY = 9
TW_ERROR_INTERNAL = 10
TW_ERROR_MISUSE = 11

TW_ERROR_UNKNOWN_NAME = 12
TW_ERROR_OUT_OF_RANGE = 13
TW_ERROR_WRONG_KIND = 14
TW_ERROR_CONNECTION_LOST = 15
TW_ERROR_UNREADABLE_BOOKS = 16
TW_ERROR_TEMPLATE = 17

# Statuses that name a fault of a request's arguments.
REQUEST_STATUSES = frozenset(
    (
        TW_ERROR_BUFFER_TOO_SMALL,
        TW_ERROR_INVALID_UTF8,
        TW_ERROR_INVALID_ARGUMENT,
        TW_ERROR_UNKNOWN_NAME,
        TW_ERROR_OUT_OF_RANGE,
        TW_ERROR_WRONG_KIND,
    )
)

MONEY_TEXT_SIZE = 32
TW_TRUE = -1
TW_FALSE = 0

c_void_pp = ctypes.POINTER(ctypes.c_void_p)
c_int16_p = ctypes.POINTER(ctypes.c_int16)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)
c_size_t_p = ctypes.POINTER(ctypes.c_size_t)


class Variant(ctypes.Structure):
    """tw_variant: a tagged value of Create."""

    class _Value(ctypes.Union):
        _fields_ = [
            ("integer", ctypes.c_int64),
            ("real", ctypes.c_double),
            ("text", ctypes.c_char_p),
        ]

    _fields_ = [("kind", ctypes.c_int32), ("value", _Value)]

    EMPTY, NULL, INTEGER, DOUBLE, TEXT, DATE = range(6)

    @classmethod
    def integer(cls, number: int) -> "Variant":
        v = cls(kind=cls.INTEGER)
        v.value.integer = number
        return v

    @classmethod
    def text(cls, encoded: bytes) -> "Variant":
        v = cls(kind=cls.TEXT)
        v.value.text = encoded
        return v


MessageBoxFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
# tw_line_fn: (context, line) -> 0 to go on, anything else to stop.
LineFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

# name: (result type, argument types). Every function of the header that the package uses.
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "tw_status_text": (ctypes.c_char_p, [ctypes.c_int]),
    "tw_version": (ctypes.c_char_p, []),
    "tw_free": (None, [ctypes.c_void_p]),
    "tw_can_unload_now": (ctypes.c_int, []),
    "tw_dev_create": (ctypes.c_int, [c_void_pp]),
    "tw_dev_release": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_dev_Create": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.POINTER(Variant),
            ctypes.POINTER(Variant),
            ctypes.POINTER(Variant),
            ctypes.c_char_p,
            ctypes.c_char_p,
        ],
    ),
    "tw_dev_GetReportData": (
        ctypes.c_int,
        [
            ctypes.c_void_p,  # dev
            ctypes.c_void_p,  # dCN
            ctypes.c_char_p,  # Sid (the caller's buffer)
            ctypes.c_size_t,  # Sid_size
            c_int32_p,  # rdt
            c_int16_p,  # M1
            c_int16_p,  # M2
            c_int16_p,  # YY
            ctypes.c_char_p,  # Project
            ctypes.c_char_p,  # Department
            ctypes.c_char_p,  # Goods
            ctypes.c_char_p,  # Company
            ctypes.c_char_p,  # ForeignCur
            c_int16_p,  # isQuantity
            c_int16_p,  # isIgnoreACL
            ctypes.c_char_p,  # Dx1
            ctypes.c_char_p,  # Dx2
            c_int16_p,  # isFCur2RMB
            c_int64_p,  # result
        ],
    ),
    "tw_money_format": (ctypes.c_int, [ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t]),
    "tw_connection_open": (ctypes.c_int, [ctypes.c_char_p, c_void_pp, c_void_pp]),
    "tw_connection_close": (None, [ctypes.c_void_p]),
    "tw_set_message_box": (ctypes.c_int, [MessageBoxFn, ctypes.c_void_p]),
    # The request object, the whole-report call, snapshots and the lines behind a figure.
    "tw_request_create": (ctypes.c_int, [c_void_pp]),
    "tw_request_free": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_request_set_text": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "tw_request_set_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64]),
    "tw_request_set_bool": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int16]),
    "tw_request_get_text": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, c_size_t_p],
    ),
    "tw_request_get_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_int64_p]),
    "tw_request_get_value": (ctypes.c_int, [ctypes.c_void_p, c_int64_p]),
    "tw_request_get_warning_count": (ctypes.c_int, [ctypes.c_void_p, c_size_t_p]),
    "tw_request_get_warning": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, c_size_t_p],
    ),
    "tw_dev_get_report_data": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
    "tw_connection_begin_snapshot": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_connection_end_snapshot": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_dev_get_lines": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, LineFn, ctypes.c_void_p],
    ),
    "tw_line_get_text": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)],
    ),
    "tw_line_get_money": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_int64_p]),
    "tw_line_get_bool": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_int16_p]),
    "tw_dev_get_report": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t],
    ),
    "tw_dev_set_reuse_reports": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    # Report templates: read, filled and written by the library's template layer.
    "tw_template_open": (ctypes.c_int, [ctypes.c_char_p, c_void_pp, c_void_pp]),
    "tw_template_free": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_fill_create": (ctypes.c_int, [c_void_pp]),
    "tw_fill_free": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_fill_set_text": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "tw_fill_set_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64]),
    "tw_fill_set_bool": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int16]),
    "tw_template_check": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    "tw_template_fill": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    "tw_fill_get_count": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_size_t_p]),
    "tw_fill_get_text": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
    "tw_fill_check_get_text": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
    "tw_fill_check_get_bool": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, c_int16_p],
    ),
    "tw_fill_get_columns": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, c_size_t_p]),
    "tw_fill_get_cell_text": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
    "tw_fill_get_cell_figure": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, c_int64_p, c_int16_p],
    ),
    "tw_fill_write": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p],
    ),
    # Groups: several named books read together.
    "tw_group_create": (ctypes.c_int, [c_void_pp]),
    "tw_group_free": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_group_add_books": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "tw_group_set_text": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "tw_group_set_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64]),
    "tw_group_open": (ctypes.c_int, [ctypes.c_void_p, c_void_pp]),
    "tw_group_get_report": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t],
    ),
    "tw_group_get_lines": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, LineFn, ctypes.c_void_p],
    ),
    "tw_group_get_trial_balance": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
    "tw_template_check_group": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    "tw_template_fill_group": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    # The trial balance: its options by name, the call and the getters of its result.
    "tw_trial_balance_create": (ctypes.c_int, [c_void_pp]),
    "tw_trial_balance_free": (ctypes.c_int, [ctypes.c_void_p]),
    "tw_trial_balance_set_text": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p],
    ),
    "tw_trial_balance_set_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64]),
    "tw_trial_balance_set_bool": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int16],
    ),
    "tw_trial_balance_get_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_int64_p]),
    "tw_trial_balance_get_bool": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_int16_p]),
    "tw_dev_get_trial_balance": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
    ),
    "tw_trial_balance_get_error": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, c_size_t_p],
    ),
    "tw_trial_balance_get_count": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, c_size_t_p]),
    "tw_trial_balance_get_message": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
    "tw_trial_balance_period_get_int": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, c_int64_p],
    ),
    "tw_trial_balance_total_get_money": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, c_int64_p],
    ),
    "tw_trial_balance_row_get_text": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
    "tw_trial_balance_row_get_int": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, c_int64_p],
    ),
    "tw_trial_balance_row_get_bool": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, c_int16_p],
    ),
    "tw_trial_balance_row_get_money": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_char_p, c_int64_p],
    ),
    "tw_trial_balance_row_get_warning_count": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, c_size_t_p],
    ),
    "tw_trial_balance_row_get_warning": (
        ctypes.c_int,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_size_t,
            c_size_t_p,
        ],
    ),
}


def library_path() -> str:
    """The file the package loads: $TALLYWEAVE_LIBRARY, else the copy inside the package."""
    override = os.environ.get(LIBRARY_ENV)
    if override:
        return override
    return str(Path(__file__).resolve().parent / LIBRARY_FILE)


def _load() -> ctypes.CDLL:
    path = library_path()
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(
            f"tallyweave: cannot load the library {path}: {e}"
            f" (set {LIBRARY_ENV} to the path of libtallyweave.so)"
        ) from e
    missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
    if missing:
        raise ImportError(
            f"tallyweave: the library {path} is older than this package: it lacks"
            f" {', '.join(missing)}"
        )
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib = _load()


def status_text(status: int) -> str:
    """tw_status_text of a status code."""
    return (lib.tw_status_text(status) or b"").decode("utf-8", "replace")


def take_error_text(pointer: ctypes.c_void_p) -> Optional[str]:
    """The text of an *errptr the library allocated, released with tw_free; None when unset."""
    if not pointer.value:
        return None
    try:
        return ctypes.string_at(pointer.value).decode("utf-8", "replace")
    finally:
        lib.tw_free(pointer)
