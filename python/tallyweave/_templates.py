"""Report templates through the C interface's template layer (tw_template_*, tw_fill_*).

The library reads the template (CSV or xlsx), asks for its figures in one whole-report call,
computes its cells and writes it out, exactly as `tallyweave fill` does; this module only hands
it the options and reads the result back into a Grid.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, Optional

from . import _ffi
from ._errors import Error, RequestError, from_status, request_error
from ._requests import FLAG_FIELDS, INT_FIELDS, TEXT_FIELDS, encode_text, flag, whole_number
from ._results import Check, Grid, money

lib = _ffi.lib

# The forms a filled template is written in, and which one an output path's extension names
# (as `tallyweave fill -o` chooses one).
FORMATS = ("table", "csv", "json", "xlsx")


def format_of(output: str, template: str) -> str:
    """The form an output path names: .xlsx (and .xlsm for a workbook template), .json, .txt
    for the table, anything else CSV."""
    name = output.lower()
    if name.endswith(".xlsx") or (name.endswith(".xlsm") and template.lower().endswith(".xlsm")):
        return "xlsx"
    if name.endswith(".json"):
        return "json"
    if name.endswith(".txt"):
        return "table"
    return "csv"


def _text_out(getter: Any, *args: Any) -> str:
    """A text the library copies out through `getter(*args, buffer, size, needed)`."""
    needed = ctypes.c_size_t()
    buffer = ctypes.create_string_buffer(256)
    status = getter(*args, buffer, len(buffer), ctypes.byref(needed))
    if status == _ffi.TW_ERROR_BUFFER_TOO_SMALL:
        buffer = ctypes.create_string_buffer(needed.value)
        status = getter(*args, buffer, len(buffer), ctypes.byref(needed))
    if status != _ffi.TW_OK:
        raise from_status(status, "reading a filled template")
    return buffer.value.decode("utf-8", "replace")


class Fill:
    """A template and a fill of it, released together by close() (a context manager)."""

    def __init__(self, template: str) -> None:
        self.path = template
        self.template = ctypes.c_void_p()
        self.fill = ctypes.c_void_p()
        error = ctypes.c_void_p()
        status = lib.tw_template_open(
            encode_text("template", template), ctypes.byref(self.template), ctypes.byref(error)
        )
        if status != _ffi.TW_OK:
            text = _ffi.take_error_text(error) or _ffi.status_text(status)
            raise RequestError(status, text, status)
        if lib.tw_fill_create(ctypes.byref(self.fill)) != _ffi.TW_OK:
            self.close()
            raise from_status(_ffi.TW_ERROR_OUT_OF_MEMORY, "tw_fill_create")

    def __enter__(self) -> "Fill":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.fill:
            lib.tw_fill_free(self.fill)
            self.fill = ctypes.c_void_p()
        if self.template:
            lib.tw_template_free(self.template)
            self.template = ctypes.c_void_p()

    def set_options(self, months: Any, options: dict[str, Any]) -> None:
        """The fill's defaults: `months` (M, (M1, M2) or "M1-M2") and any other request
        parameter by name, for the figure calls that do not name them."""
        for name in options:
            if name in ("Sid", "rdt", "lines") or (months is not None and name in ("M1", "M2")):
                raise request_error(f"fill cannot take {name} as an option")
        defaults: dict[str, Any] = dict(options)
        if isinstance(months, str):
            # The library reads the text as --months does.
            status = lib.tw_fill_set_text(self.fill, b"months", encode_text("months", months))
            if status != _ffi.TW_OK:
                raise request_error(
                    f'months takes M, (M1, M2) or "M1-M2", not {months!r}', status
                )
        elif months is not None:
            defaults.update(zip(("M1", "M2"), months_of(months)))
        for name, value in defaults.items():
            key = name.encode()
            if name in INT_FIELDS:
                status = lib.tw_fill_set_int(self.fill, key, whole_number(name, value, -32768, 32767))
            elif name in TEXT_FIELDS:
                status = lib.tw_fill_set_text(self.fill, key, encode_text(name, value))
            elif name in FLAG_FIELDS:
                status = lib.tw_fill_set_bool(self.fill, key, -1 if flag(name, value) else 0)
            else:
                raise request_error(f"fill cannot take {name} as an option")
            if status != _ffi.TW_OK:
                raise from_status(status, f"fill option {name}")

    def set_bool(self, name: str, value: bool) -> None:
        status = lib.tw_fill_set_bool(self.fill, name.encode(), -1 if value else 0)
        if status != _ffi.TW_OK:
            raise from_status(status, f"fill option {name}")

    def set_text(self, name: str, value: str) -> None:
        status = lib.tw_fill_set_text(self.fill, name.encode(), encode_text(name, value))
        if status != _ffi.TW_OK:
            raise from_status(status, f"fill option {name}")

    def texts(self, kind: str) -> list[str]:
        """The result's texts of `kind` ("messages", "findings", "warnings", "failed")."""
        count = ctypes.c_size_t()
        key = kind.encode()
        status = lib.tw_fill_get_count(self.fill, key, ctypes.byref(count))
        if status != _ffi.TW_OK:
            raise from_status(status, "reading a filled template")
        return [_text_out(lib.tw_fill_get_text, self.fill, key, i) for i in range(count.value)]

    def raise_for(self, status: int) -> None:
        """Raises what a failed check or fill means: its messages, one a line."""
        text = "\n".join(self.texts("messages")) or _ffi.status_text(status)
        if status == _ffi.TW_ERROR_TEMPLATE:
            raise RequestError(status, text, status)
        if status == _ffi.TW_ERROR_CONNECTION_LOST:
            raise Error(status, text, status)
        raise from_status(status, "filling a template")

    def grid(self) -> Grid:
        """The filled grid: texts as str, figures as Decimal, the failed figure cells listed."""
        rows_count = ctypes.c_size_t()
        lib.tw_fill_get_count(self.fill, b"rows", ctypes.byref(rows_count))
        columns = ctypes.c_size_t()
        units = ctypes.c_int64()
        failed_flag = ctypes.c_int16()
        rows: list[list[Any]] = []
        failed: list[tuple[int, int]] = []
        for r in range(rows_count.value):
            lib.tw_fill_get_columns(self.fill, r, ctypes.byref(columns))
            row: list[Any] = []
            for c in range(columns.value):
                status = lib.tw_fill_get_cell_figure(
                    self.fill, r, c, ctypes.byref(units), ctypes.byref(failed_flag)
                )
                if status == _ffi.TW_OK:
                    row.append(money(units.value))
                    if failed_flag.value:
                        failed.append((r, c))
                else:
                    row.append(_text_out(lib.tw_fill_get_cell_text, self.fill, r, c))
            rows.append(row)
        grid = Grid(rows, failed)
        grid.findings = self.texts("findings")
        grid.warnings = self.texts("warnings")
        grid.checks = self.checks()
        return grid

    def checks(self) -> list[Check]:
        """The template's check formulas, with their results after a fill."""
        count = ctypes.c_size_t()
        status = lib.tw_fill_get_count(self.fill, b"checks", ctypes.byref(count))
        if status != _ffi.TW_OK:
            raise from_status(status, "reading a filled template")
        flag = ctypes.c_int16()
        checks = []
        for i in range(count.value):
            texts = {
                name: _text_out(lib.tw_fill_check_get_text, self.fill, i, name.encode())
                for name in ("cell", "text", "statement", "message", "shown")
            }
            flags = {}
            for name in ("ok", "evaluated"):
                status = lib.tw_fill_check_get_bool(self.fill, i, name.encode(), ctypes.byref(flag))
                if status != _ffi.TW_OK:
                    raise from_status(status, "reading a filled template")
                flags[name] = flag.value != 0
            checks.append(Check(**texts, **flags))
        return checks

    def write(self, dev: Any, connection: Any, form: str, output: str) -> None:
        status = lib.tw_fill_write(
            self.fill, dev, connection, form.encode(), encode_text("output", output)
        )
        if status != _ffi.TW_OK:
            self.raise_for(status)


def fill(
    call: Any,
    where: tuple[Any, Any],
    template: Any,
    months: Any,
    output: Any,
    form: Optional[str],
    sheet: Optional[str],
    strict: bool,
    with_lines: bool,
    options: dict[str, Any],
) -> Grid:
    """A fill as Books.fill() and Group.fill() make it: `call(fill)` fills (tw_template_fill or
    a group's), `where` is the Dev and connection the written file's lines are walked on (None
    for a group's, which the fill keeps)."""
    path = template_path(template)
    out = None if output is None else template_path(output)
    chosen = output_form(out, form, str(path))
    if chosen == "xlsx" and out is None:
        raise request_error("xlsx output needs an output path")
    if with_lines and chosen != "xlsx":
        raise request_error("with_lines adds a sheet to xlsx output")
    with Fill(path) as made:
        made.set_options(months, options)
        if strict:
            made.set_bool("strict", True)
        if with_lines:
            made.set_bool("with_lines", True)
        if sheet is not None:
            made.set_text("sheet", sheet)
        status = call(made)
        if status != _ffi.TW_OK:
            made.raise_for(status)
        grid = made.grid()
        if out is not None and chosen is not None:
            made.write(*where, chosen, out)
        return grid


def months_of(months: Any) -> tuple[int, int]:
    """M or (M1, M2) as the two months."""
    if isinstance(months, tuple) and len(months) == 2:
        pair = months
    else:
        pair = (months, months)
    return (
        whole_number("M1", pair[0], -32768, 32767),
        whole_number("M2", pair[1], -32768, 32767),
    )


def template_path(template: Any) -> str:
    """A template given as a str or a path, as the command is given it."""
    return os.fspath(template) if isinstance(template, os.PathLike) else template


def output_form(output: Optional[str], form: Optional[str], template: str) -> Optional[str]:
    """The form of the output: `form` as given, else the one the output's name says."""
    if form is not None:
        if form not in FORMATS:
            raise request_error(f"format is one of {', '.join(FORMATS)}, not {form!r}")
        return form
    if output is None:
        return None
    return format_of(output, template)
