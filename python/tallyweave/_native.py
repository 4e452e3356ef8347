"""The C interface's request objects and lines, as Books uses them.

The functions here make a tw_request_t from a checked Request (setting only what differs from
its defaults), read the answer a call left in one, and walk the lines behind a figure through
tw_dev_get_lines. They run once per request of a report or once per line, so the C functions
are looked up once, at import.
"""

from __future__ import annotations

import ctypes
from typing import Any, Callable, Optional

from . import _ffi
from ._errors import from_status
from ._requests import FLAG_FIELDS, TEXT_FIELDS, Request
from ._results import LINE_TEXT_FIELDS, Answer, Line, money

lib = _ffi.lib
_OK = _ffi.TW_OK
_create, _free = lib.tw_request_create, lib.tw_request_free
_set_text, _set_int, _set_bool = (
    lib.tw_request_set_text,
    lib.tw_request_set_int,
    lib.tw_request_set_bool,
)
_get_int, _get_value = lib.tw_request_get_int, lib.tw_request_get_value
_get_count, _get_text = lib.tw_request_get_warning_count, lib.tw_request_get_text
_get_warning = lib.tw_request_get_warning
_line_text, _line_money, _line_bool = (
    lib.tw_line_get_text,
    lib.tw_line_get_money,
    lib.tw_line_get_bool,
)

_INT_KEYS = tuple((name, name.encode()) for name in ("M1", "M2", "YY"))
_TEXT_KEYS = tuple((name, name.encode()) for name in TEXT_FIELDS)
_FLAG_KEYS = tuple((name, name.encode()) for name in FLAG_FIELDS)
_LINE_TEXT_KEYS = tuple(name.encode() for name in LINE_TEXT_FIELDS)


def _done(status: int, name: str) -> None:
    if status != _OK:
        raise from_status(status, f"request parameter {name}")


class RequestObjects:
    """tw_request_t handles made from Requests, released together by close() (a context
    manager). Not shared between threads."""

    def __init__(self) -> None:
        self.handles: list[int] = []
        self._made = ctypes.c_void_p()
        self._made_ref = ctypes.byref(self._made)

    def __enter__(self) -> "RequestObjects":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Releases every handle made."""
        for handle in self.handles:
            _free(handle)
        self.handles.clear()

    def make(self, request: Request) -> int:
        """A request object holding `request`."""
        if _create(self._made_ref) != _OK:
            raise from_status(_ffi.TW_ERROR_OUT_OF_MEMORY, "tw_request_create")
        handle = self._made.value
        self.handles.append(handle)
        _done(_set_text(handle, b"Sid", request.Sid), "Sid")
        if request.rdt != 2:
            _done(_set_int(handle, b"rdt", request.rdt), "rdt")
        for name, key in _INT_KEYS:
            number = getattr(request, name)
            if number:
                _done(_set_int(handle, key, number), name)
        for name, key in _TEXT_KEYS:
            text = getattr(request, name)
            if text is not None:
                _done(_set_text(handle, key, text), name)
        for name, key in _FLAG_KEYS:
            if getattr(request, name):
                _done(_set_bool(handle, key, _ffi.TW_TRUE), name)
        return handle


def read_text(getter: Any, handle: int, key: Any, size: int) -> str:
    """A text out of a request object through `getter`, growing the buffer once if needed."""
    needed = ctypes.c_size_t()
    buffer = ctypes.create_string_buffer(size)
    status = getter(handle, key, buffer, size, ctypes.byref(needed))
    if status == _ffi.TW_ERROR_BUFFER_TOO_SMALL:
        buffer = ctypes.create_string_buffer(needed.value)
        status = getter(handle, key, buffer, needed.value, ctypes.byref(needed))
    if status != _OK:
        raise from_status(status, "reading an answer")
    return buffer.value.decode("utf-8", "replace")


def read_answer(handle: int, request: Request) -> Answer:
    """The answer a call left in the request object made from `request`."""
    number = ctypes.c_int64()
    number_ref = ctypes.byref(number)
    # A call writes back only the defaults (a year of 0, a month outside 1 to 12), so a value
    # that was none of them is read back only when it may have changed.
    written = []
    for key, sent, kept in (
        (b"YY", request.YY, request.YY != 0),
        (b"M1", request.M1, 1 <= request.M1 <= 12),
        (b"M2", request.M2, 1 <= request.M2 <= 12),
    ):
        if kept:
            written.append(sent)
        else:
            _get_int(handle, key, number_ref)
            written.append(number.value)
    _get_value(handle, number_ref)
    units = number.value
    count = ctypes.c_size_t()
    _get_count(handle, ctypes.byref(count))
    shown = [read_text(_get_warning, handle, i, 256) for i in range(count.value)]
    sid = read_text(_get_text, handle, b"Sid", len(request.Sid) + 1)
    return Answer(money(units), sid, written[0], written[1], written[2], shown)


def walk_lines(
    dev: Any, connection: Any, handle: int, visit: Callable[[Line], bool]
) -> None:
    """tw_dev_get_lines on the request object `handle`: each line goes to `visit` as a Line as
    the library hands it over; the walk stops when `visit` returns False. An exception raised
    while a line is read or visited stops the walk and is raised again once the call is over."""
    text = ctypes.c_char_p()
    text_ref = ctypes.byref(text)
    units = ctypes.c_int64()
    units_ref = ctypes.byref(units)
    flag = ctypes.c_int16()
    flag_ref = ctypes.byref(flag)
    failure: list[BaseException] = []

    def on_line(_context: Optional[int], line: int) -> int:
        try:
            texts = []
            for key in _LINE_TEXT_KEYS:
                status = _line_text(line, key, text_ref)
                if status != _OK:
                    raise from_status(status, f"line field {key.decode()}")
                texts.append((text.value or b"").decode("utf-8", "replace"))
            amounts = []
            for key in (b"amount", b"balance"):
                status = _line_money(line, key, units_ref)
                if status != _OK:
                    raise from_status(status, f"line field {key.decode()}")
                amounts.append(money(units.value))
            flags = []
            for key in (b"group", b"counts"):
                status = _line_bool(line, key, flag_ref)
                if status != _OK:
                    raise from_status(status, f"line field {key.decode()}")
                flags.append(flag.value != 0)
            keep_going = visit(Line(amounts[0], *texts, amounts[1], *flags))
            return 0 if keep_going else 1
        except BaseException as e:  # noqa: BLE001 - nothing may unwind through the library
            failure.append(e)
            return 1

    callback = _ffi.LineFn(on_line)
    status = lib.tw_dev_get_lines(dev, connection, handle, callback, None)
    if failure:
        raise failure[0]
    if status != _OK:
        raise from_status(status, "tw_dev_get_lines")
