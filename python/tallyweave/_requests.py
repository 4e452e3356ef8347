"""GetReportData's named parameters as the package takes them, checked before any C call.

A request is read from keyword arguments (`Books.value`) or from a dict with `batch`'s keys
(`Books.values`) into a `Request`: texts encoded as UTF-8, numbers and flags as the C interface
takes them. Everything the C interface would refuse is refused here with a `RequestError`, so a
bad argument never reaches the library.
"""

from __future__ import annotations

import operator
from collections import abc
from typing import Any, Callable, Mapping, Optional, Sequence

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


class Request:
    """One request as the C interface takes it. Texts are UTF-8 without NUL; `None` leaves a
    parameter out (it takes its default).

    The defaults are class attributes and an instance holds only Sid, rdt and the parameters
    given, with their names in `given` (in their order): a report checks one Request per cell,
    and this keeps making one cheap."""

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
    # The parameters besides Sid and rdt that were given: all that can differ from a fresh
    # request object.
    given: Sequence[str] = ()

    def __init__(self, Sid: bytes, rdt: int = 2) -> None:  # noqa: N803 - GetReportData's names
        self.Sid = Sid
        self.rdt = rdt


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
    if type(value) is int and INT32_MIN <= value <= INT32_MAX:
        return value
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


def _int16(name: str, value: Any) -> int:
    """M1, M2 or YY: a plain int in range at once, anything else through whole_number."""
    if type(value) is int and INT16_MIN <= value <= INT16_MAX:
        return value
    return whole_number(name, value, INT16_MIN, INT16_MAX)


def _text(name: str, value: Any) -> bytes:
    """A text parameter: a plain str that encodes without NUL at once, anything else (and every
    fault, for its message) through encode_text."""
    if type(value) is str:
        try:
            encoded = value.encode()
        except UnicodeEncodeError:
            pass
        else:
            if b"\0" not in encoded:
                return encoded
    return encode_text(name, value)


# The check of each parameter besides Sid and rdt, by name.
_CHECKS: dict[str, Callable[[str, Any], Any]] = {
    **{name: _int16 for name in INT_FIELDS},
    **{name: _text for name in TEXT_FIELDS},
    **{name: flag for name in FLAG_FIELDS},
}


def make_request(sid: Any, rdt: Any, params: Mapping[str, Any]) -> Request:
    """A Request from a subject code, a figure type and the other parameters by name."""
    request = Request(_text("Sid", sid), report_data_type(rdt))
    given = []
    for name, value in params.items():
        check = _CHECKS.get(name)
        if check is None:
            if name in ("Sid", "rdt"):
                raise request_error(f"{name} is given twice")
            raise request_error(unknown_name(name), _ffi.TW_ERROR_INVALID_ARGUMENT)
        setattr(request, name, check(name, value))
        given.append(name)
    request.given = given
    return request


def unknown_name(name: Any) -> str:
    """The message for a parameter name that GetReportData does not have."""
    return f"unknown parameter {name!r} (GetReportData takes Sid, rdt, {', '.join(PARAMETERS)})"


def request_from_dict(entry: Any, extra: tuple[str, ...] = ()) -> tuple[Request, dict[str, Any]]:
    """A Request from a dict with batch's keys, and the dict's keys among `extra` (such as
    "lines") by themselves. One pass over the dict, as make_request checks its parameters."""
    if type(entry) is not dict and not isinstance(entry, abc.Mapping):
        raise request_error(f"a request is a dict, not {type(entry).__name__}")
    if "Sid" not in entry:
        raise request_error('the request has no "Sid"')
    request = Request(_text("Sid", entry["Sid"]), report_data_type(entry.get("rdt", 2)))
    given = []
    others: dict[str, Any] = {}
    for name, value in entry.items():
        check = _CHECKS.get(name)
        if check is not None:
            setattr(request, name, check(name, value))
            given.append(name)
        elif name in extra:
            others[name] = value
        elif name != "Sid" and name != "rdt":
            raise request_error(unknown_name(name), _ffi.TW_ERROR_INVALID_ARGUMENT)
    request.given = given
    return request, others
