"""Reading CSV report templates for Books.fill().

A template is a CSV grid whose cells are texts or formulas. A formula cell that is one figure
call is read here, with the grammar the command's templates use:

    =期末("1001+1002")
    =本期("6001", M1=1, M2=3)
    =借方("1002", Project="P01", isQuantity=true)

the figure type (a member name or its number), the subject code in double quotes ("" for a
quote inside), then named arguments: texts in double quotes, M1, M2 and YY whole numbers,
isQuantity, isIgnoreACL and isFCur2RMB true or false. Formula cells with arithmetic (operators,
cell references, SUM) are refused with a RequestError that names the cell: `tallyweave fill`
computes those.
"""

from __future__ import annotations

import csv
import io
from dataclasses import dataclass, field
from typing import Any, Optional

from ._arith import Node, ParseError, cell_name, parse_expression
from ._errors import RequestError, request_error
from ._requests import FLAG_FIELDS, INT_FIELDS, TEXT_FIELDS, report_data_type

_NAME_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")


@dataclass
class Template:
    """A read template: its rows of cells (str), its figure calls (each the request it makes, as
    a dict with batch's keys, in the order they appear) and each formula cell's arithmetic, whose
    ("fig", i) nodes name calls[i]."""

    rows: list[list[str]]
    calls: list[dict[str, Any]] = field(default_factory=list)
    formulas: dict[tuple[int, int], Node] = field(default_factory=dict)


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.pos = 1  # past "="

    def fail(self, message: str, at: Optional[int] = None) -> ParseError:
        return ParseError(message, (self.pos if at is None else at) + 1)

    def peek(self) -> str:
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def skip_blanks(self) -> None:
        while self.peek() in (" ", "\t") and self.peek():
            self.pos += 1

    def quoted(self) -> str:
        start = self.pos
        self.pos += 1
        out = []
        while True:
            if self.pos >= len(self.text):
                raise self.fail("unterminated quoted text", start)
            c = self.text[self.pos]
            self.pos += 1
            if c != '"':
                out.append(c)
            elif self.peek() == '"':
                out.append('"')
                self.pos += 1
            else:
                return "".join(out)

    def word(self) -> str:
        start = self.pos
        while self.peek() and self.peek() in _NAME_CHARS:
            self.pos += 1
        return self.text[start : self.pos]

    def parse(self) -> dict[str, Any]:
        self.skip_blanks()
        start = self.pos
        while self.peek() and self.peek() not in "( \t":
            self.pos += 1
        name = self.text[start : self.pos]
        if not name:
            raise self.fail("expected a figure type such as 期末", start)
        try:
            rdt = report_data_type(name)
        except RequestError:
            raise self.fail(f'unknown figure type "{name}"', start) from None
        return self.arguments(name, rdt)

    def arguments(self, name: str, rdt: int) -> dict[str, Any]:
        request: dict[str, Any] = {"rdt": rdt}
        self.skip_blanks()
        if self.peek() != "(":
            raise self.fail(f'expected "(" after {name}')
        self.pos += 1
        self.skip_blanks()
        if self.peek() != '"':
            raise self.fail("expected the subject code as a quoted text")
        request["Sid"] = self.quoted()
        while True:
            self.skip_blanks()
            if self.peek() == ")":
                self.pos += 1
                break
            if self.peek() != ",":
                raise self.fail('expected "," or ")"')
            self.pos += 1
            self.skip_blanks()
            at = self.pos
            arg = self.word()
            if not arg:
                raise self.fail("expected an argument name")
            if arg not in INT_FIELDS + TEXT_FIELDS + FLAG_FIELDS:
                raise self.fail(f'unknown argument "{arg}"', at)
            if arg in request:
                raise self.fail(f"{arg} is given twice", at)
            self.skip_blanks()
            if self.peek() != "=":
                raise self.fail(f'expected "=" after {arg}')
            self.pos += 1
            self.skip_blanks()
            request[arg] = self.argument(arg)
        self.skip_blanks()
        if self.pos != len(self.text):
            raise self.fail('unexpected text after ")"')
        return request

    def argument(self, arg: str) -> Any:
        at = self.pos
        if arg in TEXT_FIELDS:
            if self.peek() != '"':
                raise self.fail(f"{arg} takes a text in double quotes", at)
            return self.quoted()
        if arg in INT_FIELDS:
            end = self.pos
            if end < len(self.text) and self.text[end] in "+-":
                end += 1
            while end < len(self.text) and self.text[end].isascii() and self.text[end].isdigit():
                end += 1
            digits = self.text[self.pos : end].lstrip("+")
            ends_well = end >= len(self.text) or self.text[end] in ",) \t"
            if not digits.lstrip("-") or not ends_well or not -32768 <= int(digits) <= 32767:
                raise self.fail(f"{arg} takes a whole number from -32768 to 32767", at)
            self.pos = end
            return int(digits)
        word = self.word()
        if word in ("true", "TRUE", "True"):
            return True
        if word in ("false", "FALSE", "False"):
            return False
        raise self.fail(f"{arg} takes true or false", at)


def parse_formula(text: str) -> dict[str, Any]:
    """The request of a formula cell that is one figure call ("=期末(...)"), as a dict with
    batch's keys; RequestError with the character position of the fault otherwise."""
    try:
        return _Parser(text).parse()
    except ParseError as e:
        raise request_error(str(e)) from None


def _read_formula(text: str, calls: list[dict[str, Any]]) -> Node:
    """A formula cell as arithmetic, its figure calls appended to `calls`. Of the two readings,
    one figure call or arithmetic, the fault of the one that read further is raised."""
    try:
        calls.append(_Parser(text).parse())
        return ("fig", len(calls) - 1)
    except ParseError as e:
        as_call = e
    before = len(calls)

    def figure_call(call: str, offset: int) -> int:
        try:
            calls.append(_Parser("=" + call).parse())
        except ParseError as inner:
            raise ParseError(str(inner).rsplit(" at character ", 1)[0], inner.position - 1 + offset)
        return len(calls) - 1

    try:
        return parse_expression(text, figure_call)
    except ParseError as e:
        del calls[before:]
        raise (e if e.position > as_call.position else as_call) from None


def read_template(text: str, name: str) -> Template:
    """The cells and formulas of a CSV template's text (a UTF-8 byte order mark is skipped)."""
    if text.startswith("\ufeff"):
        text = text[1:]
    try:
        rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    except csv.Error as e:
        raise request_error(f"{name}: not a CSV template: {e}") from None
    template = Template(rows)
    for r, row in enumerate(rows):
        for c, cell in enumerate(row):
            if cell.startswith("="):
                try:
                    template.formulas[(r, c)] = _read_formula(cell, template.calls)
                except ParseError as e:
                    raise request_error(f"{name}:{cell_name((r, c))}: {e}") from None
    return template
