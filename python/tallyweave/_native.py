"""The C interface's request objects and lines, as Books uses them.

The functions here make a tw_request_t from a checked Request (setting only what differs from
its defaults), read the answer a call left in one, and walk the lines behind a figure through
tw_dev_get_lines. They run once per request of a report or once per line, so the C functions
are looked up once, at import.
"""

from __future__ import annotations

import ctypes
from decimal import Decimal
from typing import Any, Callable, Optional, Sequence

from . import _ffi
from ._errors import from_status
from ._requests import FLAG_FIELDS, INT_FIELDS, TEXT_FIELDS, Request, encode_text
from ._results import LINE_TEXT_FIELDS, Answer, Line, money, new_answer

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

_TEXT, _INT, _FLAG = range(3)
# Each parameter besides Sid and rdt: its name as the setters take it and its kind.
_KEYS = {
    **{name: (name.encode(), _INT) for name in INT_FIELDS},
    **{name: (name.encode(), _TEXT) for name in TEXT_FIELDS},
    **{name: (name.encode(), _FLAG) for name in FLAG_FIELDS},
}
_BLANK = ord(" ")  # what the library trims off both ends of Sid
_decimal = Decimal  # money(), inlined in the loop over a report's answers
_LINE_TEXT_KEYS = tuple(name.encode() for name in LINE_TEXT_FIELDS)


def _done(status: int, name: str) -> None:
    if status != _OK:
        raise from_status(status, f"request parameter {name}")


class RequestObjects:
    """tw_request_t handles made from Requests, released together by close() (a context
    manager), and the answers read back from them. Each ctypes call costs about as much as
    checking a request in Python, so a request object is given only what differs from its
    defaults and only what a call may have changed is read back. Not shared between threads
    (the scratch variables the C calls write into are this object's)."""

    def __init__(self) -> None:
        self.handles: list[int] = []
        self._made = ctypes.c_void_p()
        self._made_ref = ctypes.byref(self._made)
        self._number = ctypes.c_int64()
        self._number_ref = ctypes.byref(self._number)
        self._count = ctypes.c_size_t()
        self._count_ref = ctypes.byref(self._count)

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
        return self.make_all((request,))[0]

    def set_books(self, handle: int, books: str) -> None:
        """The request object's Books (a Group's requests)."""
        _done(_set_text(handle, b"Books", encode_text("Books", books)), "Books")

    def make_all(self, requests: Sequence[Request]) -> Any:
        """An array of request objects (tw_request_t* const*), one holding each request: Sid,
        rdt unless it is the default, and of the parameters given those that differ from their
        defaults (0, False; a text is set even when empty)."""
        made, made_ref, handles = self._made, self._made_ref, self.handles
        set_text, set_int = _set_text, _set_int
        start = len(handles)
        for request in requests:
            if _create(made_ref) != _OK:
                raise from_status(_ffi.TW_ERROR_OUT_OF_MEMORY, "tw_request_create")
            handle = made.value
            handles.append(handle)
            status = set_text(handle, b"Sid", request.Sid)
            if status != _OK:
                _done(status, "Sid")
            if request.rdt != 2:
                _done(set_int(handle, b"rdt", request.rdt), "rdt")
            for name in request.given:
                key, kind = _KEYS[name]
                value = getattr(request, name)
                if kind == _TEXT:
                    status = set_text(handle, key, value)
                elif not value:
                    continue
                elif kind == _INT:
                    status = set_int(handle, key, value)
                else:
                    status = _set_bool(handle, key, _ffi.TW_TRUE)
                if status != _OK:
                    _done(status, name)
        made_now = handles[start:]
        return (ctypes.c_void_p * len(made_now))(*made_now)

    def answers(self, handles: Sequence[int], requests: Sequence[Request]) -> list[Answer]:
        """The answers a call left in the request objects `handles`, made from `requests`.

        A call writes back only the trimmed Sid (blanks at either end taken off) and the
        defaults of YY (0) and of M1 and M2 (outside 1 to 12), so each of them is read back only
        when the sent value may have changed; the warnings are read only when there are some."""
        number, number_ref = self._number, self._number_ref
        count, count_ref = self._count, self._count_ref
        get_int, get_value, get_count = _get_int, _get_value, _get_count
        answers = []
        for handle, request in zip(handles, requests):
            yy, m1, m2 = request.YY, request.M1, request.M2
            if yy == 0:
                get_int(handle, b"YY", number_ref)
                yy = number.value
            if not 1 <= m1 <= 12:
                get_int(handle, b"M1", number_ref)
                m1 = number.value
            if not 1 <= m2 <= 12:
                get_int(handle, b"M2", number_ref)
                m2 = number.value
            get_value(handle, number_ref)
            units = number.value
            get_count(handle, count_ref)
            shown = (
                [read_text(_get_warning, handle, i, 256) for i in range(count.value)]
                if count.value
                else []
            )
            sid = request.Sid
            if sid and (sid[0] == _BLANK or sid[-1] == _BLANK):
                text = read_text(_get_text, handle, b"Sid", len(sid) + 1)
            else:
                text = sid.decode()
            answers.append(new_answer(_decimal(units).scaleb(-4), text, yy, m1, m2, shown))
        return answers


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


def walk_lines(
    dev: Any, connection: Any, handle: int, visit: Callable[[Line], bool]
) -> None:
    """tw_dev_get_lines on the request object `handle`: each line goes to `visit` as a Line as
    the library hands it over; the walk stops when `visit` returns False. An exception raised
    while a line is read or visited stops the walk and is raised again once the call is over."""
    walk(
        lambda callback: lib.tw_dev_get_lines(dev, connection, handle, callback, None),
        visit,
        "tw_dev_get_lines",
    )


def walk(call: Callable[[Any], int], visit: Callable[[Line], bool], name: str) -> int:
    """The lines of one walk: `call(callback)` runs it, each line goes to `visit`. Gives the
    call's status when it is one `name` may give for the request (a book of a group that cannot
    be read, a Books that names none: the request holds the reason); raises for any other."""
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
            status = _line_text(line, b"exact_amount", text_ref)
            if status != _OK:
                raise from_status(status, "line field exact_amount")
            amount = _decimal((text.value or b"0").decode("ascii"))
            status = _line_money(line, b"balance", units_ref)
            if status != _OK:
                raise from_status(status, "line field balance")
            balance = money(units.value)
            flags = []
            for key in (b"group", b"counts", b"rounding"):
                status = _line_bool(line, key, flag_ref)
                if status != _OK:
                    raise from_status(status, f"line field {key.decode()}")
                flags.append(flag.value != 0)
            status = _line_text(line, b"book", text_ref)
            if status != _OK:
                raise from_status(status, "line field book")
            book = (text.value or b"").decode("utf-8", "replace")
            keep_going = visit(Line(amount, *texts, balance, *flags, book))
            return 0 if keep_going else 1
        except BaseException as e:  # noqa: BLE001 - nothing may unwind through the library
            failure.append(e)
            return 1

    callback = _ffi.LineFn(on_line)
    status = call(callback)
    if failure:
        raise failure[0]
    if status in (_ffi.TW_ERROR_CANNOT_OPEN, _ffi.TW_ERROR_INVALID_ARGUMENT):
        return status
    if status != _OK:
        raise from_status(status, name)
    return status
