"""Cell arithmetic of CSV templates for Books.fill(), exact in ten-thousandths.

A formula cell may combine figure calls, numbers, the four operators, parentheses, cell
references and SUM, as the command's templates do:

    =期末("1001") + 期末("1002")
    =-(B2 - $C$2) * 2 / 3
    =SUM(B2:B9, 期末("2202"))

"*" and "/" bind tighter than "+" and "-"; each runs from left to right. Every intermediate
result is a count of ten-thousandths: a product or quotient is computed exactly and rounded to
four decimals, halves to the even neighbour, one operator at a time; a result outside the 64-bit
range is an error. Numbers have at most four decimals that are not zero. A reference to an empty
cell counts 0, to a number cell its number, to a formula cell its value; text is an error where a
number is needed but skipped by SUM over a reference or range; a range may stand only in SUM. A
CSV template is one sheet, so a reference that names a sheet is an error.
"""

from __future__ import annotations

import re
from fractions import Fraction
from typing import Any, Callable, Optional, Union

MAX_DECIMALS = 4
MAX_NESTING = 64
MAX_ROWS, MAX_COLUMNS = 1048576, 16384
MONEY_MIN, MONEY_MAX = -(2**63), 2**63 - 1

_CELL = re.compile(r"\$?([A-Za-z]{1,3})\$?([0-9]+)")
_LITERAL = re.compile(r"([0-9]*\.?[0-9]*)([eE][+-]?[0-9]+)?")
_PLAIN_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")

# Nodes: ("num", units) ("fig", request) ("ref", sheet, first, last, is_range) ("neg", node)
# ("chain", [(op, node), ...]) ("sum", [node, ...]). Cells are (row, column) from 0.
Node = tuple


class ParseError(Exception):
    """A formula that cannot be read: the message and the character position (from 1)."""

    def __init__(self, message: str, position: int) -> None:
        super().__init__(f"{message} at character {position}")
        self.position = position


class EvalError(Exception):
    """A formula cell that cannot be computed; `cell` is where the fault arose."""

    def __init__(self, cell: tuple[int, int], message: str) -> None:
        super().__init__(message)
        self.cell = cell


def column_name(column: int) -> str:
    letters = ""
    column += 1
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


def cell_name(cell: tuple[int, int]) -> str:
    return f"{column_name(cell[1])}{cell[0] + 1}"


def parse_cell(text: str) -> Optional[tuple[int, int]]:
    """"B3", "$B$3" (letters in either case) as (row, column); None outside the grid."""
    match = _CELL.fullmatch(text)
    if not match:
        return None
    column = 0
    for letter in match.group(1).upper():
        column = column * 26 + ord(letter) - ord("A") + 1
    row = int(match.group(2))
    if not (1 <= row <= MAX_ROWS and 1 <= column <= MAX_COLUMNS):
        return None
    return row - 1, column - 1


def exact_units(text: str) -> Union[int, str, None]:
    """A plain cell's number in ten-thousandths; "decimals" for a number with more than four
    decimals; None for anything that is not a number."""
    if not _PLAIN_NUMBER.fullmatch(text):
        return None
    units = Fraction(text) * 10**MAX_DECIMALS
    if units.denominator != 1:
        return "decimals"
    if not MONEY_MIN <= units.numerator <= MONEY_MAX:
        return None
    return units.numerator


def _checked(units: int, cell: tuple[int, int]) -> int:
    if not MONEY_MIN <= units <= MONEY_MAX:
        raise EvalError(cell, "the result is out of range")
    return units


class _Parser:
    def __init__(self, text: str, figure_call: Callable[[str, int], Any]) -> None:
        self.text = text
        self.pos = 1 if text.startswith("=") else 0
        self.figure_call = figure_call

    def fail(self, message: str, at: Optional[int] = None) -> ParseError:
        return ParseError(message, (self.pos if at is None else at) + 1)

    def peek(self) -> str:
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def skip(self) -> None:
        while self.peek() in (" ", "\t") and self.peek():
            self.pos += 1

    def parse(self) -> Node:
        self.skip()
        if self.pos >= len(self.text):
            raise self.fail("empty formula")
        start = self.pos
        node = self.additive(0)
        self.not_range(node, start)
        self.skip()
        if self.pos < len(self.text):
            raise self.fail(f'unexpected "{self.peek()}"')
        return node

    def not_range(self, node: Node, at: int) -> None:
        if node[0] == "ref" and node[4]:
            raise self.fail("a range can stand only in SUM", at)

    def chain(self, depth: int, ops: str, operand: Callable[[int], Node]) -> Node:
        start = self.pos
        links = [("+", operand(depth))]
        while True:
            self.skip()
            op = self.peek()
            if not op or op not in ops:
                break
            if len(links) == 1:
                self.not_range(links[0][1], start)
            self.pos += 1
            at = self.pos
            node = operand(depth)
            self.not_range(node, at)
            links.append((op, node))
        return links[0][1] if len(links) == 1 else ("chain", links)

    def additive(self, depth: int) -> Node:
        return self.chain(depth, "+-", self.multiplicative)

    def multiplicative(self, depth: int) -> Node:
        return self.chain(depth, "*/", self.unary)

    def unary(self, depth: int) -> Node:
        negate = signed = False
        while True:
            self.skip()
            if self.peek() == "-":
                negate = not negate
            elif self.peek() != "+":
                break
            signed = True
            self.pos += 1
        start = self.pos
        node = self.primary(depth)
        if signed:
            self.not_range(node, start)
        return ("neg", node) if negate else node

    def name_run(self) -> str:
        start = self.pos
        while self.peek() and (self.peek().isalnum() or self.peek() in "_$"):
            self.pos += 1
        return self.text[start : self.pos]

    def primary(self, depth: int) -> Node:
        self.skip()
        start = self.pos
        c = self.peek()
        if not c:
            raise self.fail("expected a number, a cell or a figure call")
        following = self.text[self.pos + 1 : self.pos + 2]
        if c.isascii() and (c.isdigit() or (c == "." and following.isdigit())):
            return self.number_or_numbered_figure()
        if c == "(":
            if depth + 1 > MAX_NESTING:
                raise self.fail(f"parentheses and SUM nest deeper than {MAX_NESTING} levels")
            self.pos += 1
            inner = self.pos
            node = self.additive(depth + 1)
            self.skip()
            if self.peek() != ")":
                raise self.fail('expected ")"')
            self.pos += 1
            self.not_range(node, inner)
            return node
        if c == "'":
            sheet = self.quoted_sheet()
            if self.peek() != "!":
                raise self.fail('expected "!" after the sheet name')
            self.pos += 1
            return self.reference(sheet)
        if c == '"':
            raise self.fail("a quoted text is not a number")
        if not (c.isalnum() or c in "_$"):
            raise self.fail(f'unexpected "{c}"')
        name = self.name_run()
        if self.peek() == "!":
            if "$" in name:
                raise self.fail("expected a sheet name", start)
            self.pos += 1
            return self.reference(name)
        after = self.pos
        self.skip()
        if self.peek() == "(":
            if name.upper() == "SUM":
                return self.sum(depth, start)
            return self.figure(start)
        self.pos = start
        if parse_cell(name) is not None:
            return self.reference(None)
        self.pos = after
        raise self.fail(f'unknown name "{name}"', start)

    def number_or_numbered_figure(self) -> Node:
        start = self.pos
        match = _LITERAL.match(self.text, self.pos)
        assert match is not None  # the first character is a digit or a point and a digit
        literal = match.group(0)
        self.pos = match.end()
        if "." not in literal and not match.group(2):
            self.skip()
            if self.peek() == "(":
                return self.figure(start)
            self.pos = match.end()
        units = Fraction(literal) * 10**MAX_DECIMALS
        if units.denominator != 1:
            raise self.fail(f"{literal} has more than {MAX_DECIMALS} decimals", start)
        if units.numerator > MONEY_MAX:
            raise self.fail(f"{literal} is too large", start)
        return ("num", units.numerator)

    def reference(self, sheet: Optional[str]) -> Node:
        start = self.pos
        first = parse_cell(self.name_run())
        if first is None:
            raise self.fail("expected a cell such as B2", start)
        last, is_range = first, False
        if self.peek() == ":":
            self.pos += 1
            second_start = self.pos
            second_name = self.name_run()
            if self.peek() in ("!", "'"):
                raise self.fail("a range cannot name a second sheet", second_start)
            second = parse_cell(second_name)
            if second is None:
                raise self.fail('expected a cell after ":"', second_start)
            first, last = (
                (min(first[0], second[0]), min(first[1], second[1])),
                (max(first[0], second[0]), max(first[1], second[1])),
            )
            is_range = True
        return ("ref", sheet, first, last, is_range)

    def sum(self, depth: int, start: int) -> Node:
        if depth + 1 > MAX_NESTING:
            raise self.fail(f"parentheses and SUM nest deeper than {MAX_NESTING} levels", start)
        self.pos += 1  # "("
        self.skip()
        if self.peek() == ")":
            raise self.fail("SUM needs at least one argument")
        args = []
        while True:
            args.append(self.additive(depth + 1))
            self.skip()
            if self.peek() == ")":
                self.pos += 1
                return ("sum", args)
            if self.peek() != ",":
                raise self.fail('expected "," or ")"')
            self.pos += 1

    def figure(self, start: int) -> Node:
        # The call runs to its closing parenthesis, quoted texts skipped.
        self.pos += 1
        depth = 1
        while depth:
            if self.pos >= len(self.text):
                raise self.fail('expected ")" to close the figure call', start)
            c = self.text[self.pos]
            self.pos += 1
            if c == '"':
                quote = self.pos - 1
                while True:
                    if self.pos >= len(self.text):
                        raise self.fail("unterminated quoted text", quote)
                    if self.text[self.pos] == '"':
                        if self.text[self.pos + 1 : self.pos + 2] == '"':
                            self.pos += 2
                            continue
                        self.pos += 1
                        break
                    self.pos += 1
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
        return ("fig", self.figure_call(self.text[start : self.pos], start))

    def quoted_sheet(self) -> str:
        start = self.pos
        self.pos += 1
        out = []
        while True:
            if self.pos >= len(self.text):
                raise self.fail("unterminated sheet name", start)
            c = self.text[self.pos]
            self.pos += 1
            if c != "'":
                out.append(c)
            elif self.peek() == "'":
                out.append("'")
                self.pos += 1
            else:
                break
        if not out:
            raise self.fail("empty sheet name", start)
        return "".join(out)


def parse_expression(text: str, figure_call: Callable[[str, int], Any]) -> Node:
    """The arithmetic of a formula cell. `figure_call(call_text, offset)` turns the text of one
    figure call into what evaluation hands back to the figure values (and raises ParseError for
    a bad one). Raises ParseError."""
    return _Parser(text, figure_call).parse()


class Sheet:
    """The cells of a CSV template's grid as formulas read them, with every formula cell's value
    computed once (memo), cycles found and the dependence on failed figures followed."""

    def __init__(
        self,
        rows: list[list[str]],
        formulas: dict[tuple[int, int], Node],
        figure: Callable[[Any], tuple[int, bool]],
    ) -> None:
        self.rows = rows
        self.formulas = formulas
        self.figure = figure  # request -> (units, failed)
        self.extent = (len(rows), max((len(r) for r in rows), default=0))
        self.memo: dict[tuple[int, int], tuple[int, bool]] = {}
        self.busy: list[tuple[int, int]] = []

    def value(self, cell: tuple[int, int]) -> tuple[int, bool]:
        """The value of formula cell `cell` and whether it depends on a failed figure."""
        if cell in self.memo:
            return self.memo[cell]
        if cell in self.busy:
            path = self.busy[self.busy.index(cell) :] + [cell]
            raise EvalError(cell, "reference cycle " + " → ".join(cell_name(c) for c in path))
        self.busy.append(cell)
        try:
            result = self.node(self.formulas[cell], cell)
        finally:
            self.busy.pop()
        self.memo[cell] = result
        return result

    def node(self, node: Node, cell: tuple[int, int]) -> tuple[int, bool]:
        kind = node[0]
        if kind == "num":
            return node[1], False
        if kind == "fig":
            return self.figure(node[1])
        if kind == "ref":
            return self.reference(node, cell, in_sum=False)
        if kind == "neg":
            units, failed = self.node(node[1], cell)
            return _checked(-units, cell), failed
        if kind == "sum":
            total, failed = 0, False
            for arg in node[1]:
                if arg[0] == "ref":
                    units, f = self.reference(arg, cell, in_sum=True)
                else:
                    units, f = self.node(arg, cell)
                total = _checked(total + units, cell)
                failed = failed or f
            return total, failed
        acc, failed = 0, False
        for i, (op, operand) in enumerate(node[1]):
            units, f = self.node(operand, cell)
            failed = failed or f
            if i == 0:
                acc = units
            elif op == "+":
                acc = _checked(acc + units, cell)
            elif op == "-":
                acc = _checked(acc - units, cell)
            elif op == "*":
                acc = _checked(round(Fraction(acc * units, 10**MAX_DECIMALS)), cell)
            else:
                if units == 0:
                    raise EvalError(cell, "division by zero")
                acc = _checked(round(Fraction(acc * 10**MAX_DECIMALS, units)), cell)
        return acc, failed

    def reference(self, node: Node, cell: tuple[int, int], in_sum: bool) -> tuple[int, bool]:
        _, sheet, first, last, _ = node
        if sheet is not None:
            raise EvalError(cell, f'no sheet is named "{sheet}"')
        for corner in (first, last):
            if corner[0] >= self.extent[0] or corner[1] >= self.extent[1]:
                raise EvalError(cell, f"{cell_name(corner)} is outside the sheet")
        total, failed = 0, False
        for r in range(first[0], last[0] + 1):
            for c in range(first[1], last[1] + 1):
                units, f = self.cell_value((r, c), cell, in_sum)
                total = _checked(total + units, cell)
                failed = failed or f
        return total, failed

    def cell_value(
        self, at: tuple[int, int], cell: tuple[int, int], in_sum: bool
    ) -> tuple[int, bool]:
        if at in self.formulas:
            return self.value(at)
        row = self.rows[at[0]]
        text = row[at[1]] if at[1] < len(row) else ""
        if text == "":
            return 0, False
        units = exact_units(text)
        if isinstance(units, int):
            return units, False
        if units == "decimals":
            raise EvalError(
                cell, f"{cell_name(at)} holds {text}, a number with more than 4 decimals"
            )
        if in_sum:
            return 0, False
        raise EvalError(cell, f"{cell_name(at)} holds text, not a number")
