"""The package's exceptions and its warning category.

Every exception the package raises on purpose is a `tallyweave.Error`, which carries a number and
a description:

- `number` is the library's own error number when the library gave one (a connection that cannot
  be opened reports, for example, -2147467259), otherwise the C interface's status code that
  names the fault (4 text that is not UTF-8, 5 a value out of range, 8 the wrong thread, 11 a
  closed `Books`);
- `status` is that C interface status code (an int), or None.

`RequestError` and `ClosedError` are also `ValueError`s and `ThreadError` a `RuntimeError`, so
that code written for the built-in exceptions catches them too.
"""

from __future__ import annotations

from typing import Optional

from . import _ffi


class Error(Exception):
    """An error of the tallyweave library or of a call of this package."""

    def __init__(self, number: int, description: str, status: Optional[int] = None) -> None:
        super().__init__(number, description)
        self.number = number
        self.description = description
        self.status = status

    def __str__(self) -> str:
        return f"{self.description} ({self.number})"


class ConnectionError(Error):  # noqa: A001 - the package's own name, tallyweave.ConnectionError
    """The books cannot be opened (a missing file, a server that refuses the connection)."""


class RequestError(Error, ValueError):
    """A request the library cannot take: an unknown parameter or figure type, a number out of
    the range the C interface takes, a text that is not a str or not valid UTF-8."""


class ClosedError(Error, ValueError):
    """A `Books` used after close()."""


class ThreadError(Error, RuntimeError):
    """A `Books` used from a thread other than the one that made it."""


class TallyweaveWarning(UserWarning):
    """A warning the library showed while computing a figure (the figure is what was computed
    before the error)."""


def request_error(description: str, status: int = _ffi.TW_ERROR_INVALID_ARGUMENT) -> RequestError:
    """A RequestError whose number is the C status `status`."""
    return RequestError(status, description, status)


def from_status(status: int, what: str) -> Error:
    """The exception for a failed C call: its class by the status code, its text the call's."""
    text = f"{what}: {_ffi.status_text(status)}"
    if status == _ffi.TW_ERROR_CANNOT_OPEN:
        return ConnectionError(status, text, status)
    if status == _ffi.TW_ERROR_MISUSE:
        return ClosedError(status, text, status)
    if status == _ffi.TW_ERROR_WRONG_THREAD:
        return ThreadError(status, text, status)
    if status in _ffi.REQUEST_STATUSES:
        return RequestError(status, text, status)
    return Error(status, text, status)
