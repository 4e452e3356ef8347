"""GetReportData's named parameters as the package takes them, checked before any C call.

A request is read from keyword arguments (`Books.value`) or from a dict with `batch`'s keys
(`Books.values`) into a `Request`: texts encoded as UTF-8, numbers and flags as the C interface
takes them. Everything the C interface would refuse is refused here with a `RequestError`, so a
bad argument never reaches the library.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import Any, Mapping, Optional

from . import _ffi
from ._errors import request_error

# The ReportDataType members by value, as the C header names them.
REPORT_DATA_TYPES: tuple[str, ...] = (
    "年初", "期初", "本月", "本期", "累计", "期末", "借方", "贷方",
    "流入", "流出", "采购", "销售", "领用", "结存", "库存", "进库",
    "出库", "单据", "工资", "借余", "贷余", "年初借余", "年初贷余",
)  # fmt: skip
_TYPE_BY_NAME = {name: index for index, name in enumerate(REPORT_DATA_TYPES)}

TEXT_FIELDS = ("Project", "Department", "Goods", "Company", "ForeignCur", "Dx1", "Dx2")
INT_FIELDS = ("M1", "M2", "YY")
FLAG_FIELDS = ("isQuantity", "isIgnoreACL", "isFCur2RMB")
# Every name a request may use besides Sid and rdt, in GetReportData's order.
PARAMETERS = INT_FIELDS + TEXT_FIELDS[:5] + FLAG_FIELDS[:2] + TEXT_FIELDS[5:] + FLAG_FIELDS[2:]
_KNOWN = frozenset(("Sid", "rdt") + PARAMETERS)

INT16_MIN, INT16_MAX = -32768, 32767
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


@dataclass
class Request:
    """One request as the C interface takes it. Texts are UTF-8 without NUL; `None` leaves a
    parameter out (it takes its default)."""

    Sid: bytes
    rdt: int = 2
    M1: int = 0
    M2: int = 0
    YY: int = 0
    Project: Optional[bytes] = None
    Department: Optional[bytes] = None
    Goods: Optional[bytes] = None
    Company: Optional[bytes] = None
    ForeignCur: Optional[bytes] = None
    isQuantity: bool = False
    isIgnoreACL: bool = False
    Dx1: Optional[bytes] = None
    Dx2: Optional[bytes] = None
    isFCur2RMB: bool = False


def encode_text(name: str, value: Any) -> bytes:
    """A text parameter as UTF-8; RequestError for anything but a str that encodes."""
    if not isinstance(value, str):
        raise request_error(f"{name} takes a str, not {type(value).__name__} {value!r}")
    try:
        encoded = value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise request_error(
            f"{name} is not valid UTF-8 text: {e.reason} at character {e.start}",
            _ffi.TW_ERROR_INVALID_UTF8,
        ) from None
    if b"\0" in encoded:
        raise request_error(f"{name} holds a NUL character")
    return encoded


def whole_number(name: str, value: Any, low: int, high: int) -> int:
    """An integer parameter in [low, high]; RequestError for bools, non-integers and values out
    of range."""
    if isinstance(value, bool):
        raise request_error(f"{name} takes a whole number, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise request_error(
            f"{name} takes a whole number, not {type(value).__name__} {value!r}"
        ) from None
    if not low <= number <= high:
        raise request_error(f"{name} is {number}, outside {low} to {high}")
    return number


def report_data_type(value: Any) -> int:
    """rdt as a number: a member name ("期末"), its number as text ("5"), or any 32-bit whole
    number (numbers that are not members give the figure 0, as in the library)."""
    if isinstance(value, str):
        number = _TYPE_BY_NAME.get(value)
        if number is None and value.isascii() and value.isdigit():
            number = int(value) if int(value) < len(REPORT_DATA_TYPES) else None
        if number is None:
            raise request_error(
                f"rdt {value!r} is not a figure type (one of {', '.join(REPORT_DATA_TYPES)},"
                " or a number)"
            )
        return number
    return whole_number("rdt", value, INT32_MIN, INT32_MAX)


def flag(name: str, value: Any) -> bool:
    """A yes/no parameter; only True and False are taken."""
    if not isinstance(value, bool):
        raise request_error(f"{name} takes True or False, not {value!r}")
    return value


def make_request(sid: Any, rdt: Any, params: Mapping[str, Any]) -> Request:
    """A Request from a subject code, a figure type and the other parameters by name."""
    request = Request(Sid=encode_text("Sid", sid), rdt=report_data_type(rdt))
    for name, value in params.items():
        if name in INT_FIELDS:
            setattr(request, name, whole_number(name, value, INT16_MIN, INT16_MAX))
        elif name in TEXT_FIELDS:
            setattr(request, name, encode_text(name, value))
        elif name in FLAG_FIELDS:
            setattr(request, name, flag(name, value))
        elif name in ("Sid", "rdt"):
            raise request_error(f"{name} is given twice")
        else:
            raise request_error(unknown_name(name), _ffi.TW_ERROR_INVALID_ARGUMENT)
    return request


def unknown_name(name: Any) -> str:
    """The message for a parameter name that GetReportData does not have."""
    return f"unknown parameter {name!r} (GetReportData takes Sid, rdt, {', '.join(PARAMETERS)})"


def request_from_dict(entry: Any, extra: tuple[str, ...] = ()) -> tuple[Request, dict[str, Any]]:
    """A Request from a dict with batch's keys, and the dict's keys among `extra` (such as
    "lines") by themselves."""
    if not isinstance(entry, Mapping):
        raise request_error(f"a request is a dict, not {type(entry).__name__}")
    if "Sid" not in entry:
        raise request_error('the request has no "Sid"')
    params: dict[str, Any] = {}
    others: dict[str, Any] = {}
    for key, value in entry.items():
        if key in extra:
            others[key] = value
        elif key not in ("Sid", "rdt"):
            params[key] = value
    return make_request(entry["Sid"], entry.get("rdt", 2), params), others
