"""What the package's calls give back: answers, lines and filled grids, with to_dataframe()
where pandas can be imported (an optional dependency)."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from decimal import Decimal
from typing import Any, Iterable, Iterator, Optional, Sequence, Union, overload


def money(units: int) -> Decimal:
    """A count of ten-thousandths as a Decimal with exactly four places (12345 -> 1.2345)."""
    return Decimal(units).scaleb(-4)


def _pandas() -> Any:
    try:
        import pandas  # type: ignore[import-not-found]
    except ImportError as e:
        raise ImportError("to_dataframe() needs pandas (Debian: python3-pandas)") from e
    return pandas


# The text fields of a line, as the library names them, in the order of Line's fields.
LINE_TEXT_FIELDS = (
    "credence_id",
    "credence_no",
    "credence_date",
    "摘要",
    "subject_id",
    "subject_name",
    "debit",
    "credit",
    "project",
    "department",
    "company",
    "goods",
    "currency",
    "part",
)


@dataclass(frozen=True)
class Line:
    """One voucher line behind a figure, or for the types 19 to 22 one group row (a sub-subject,
    per company where the subject keeps counterparty accounts), or the rounding of a statement.

    `amount` is what the line adds to the figure, exactly (the amounts of all rows of a figure
    add up to it exactly). The texts are as the books store them: the voucher's id, number and
    date (yyyy-mm-dd), its summary (摘要, "" when the books keep none), the subject's code and
    name, the debit and credit amounts (exactly, with four decimals at least), the dimension
    codes and the currency; `part` names the part of a composite request the line came from (its
    sign, subject code and dimension codes, "+1002 project=P1"). A group row has `group` True,
    its `balance`, and `counts` True when that balance is positive and so counts. A row with
    `rounding` True follows the lines of a statement whose sum has more than four decimals (books
    that keep more) and carries what rounding that sum to four decimals changed. `book` names
    the book of a Group that the line is in ("" for one Books' lines); the lines of a book
    that a Books expression subtracts have their amount negated and the sign of `part` turned.
    """

    amount: Decimal
    credence_id: str
    credence_no: str
    credence_date: str
    摘要: str
    subject_id: str
    subject_name: str
    debit: str
    credit: str
    project: str
    department: str
    company: str
    goods: str
    currency: str
    part: str
    balance: Decimal
    group: bool
    counts: bool
    rounding: bool = False
    book: str = ""


@dataclass(frozen=True)
class Answer:
    """The figure of one request of Books.values().

    `Sid`, `YY`, `M1` and `M2` are as the library left them (Sid trimmed, the year and months
    with their defaults). `warnings` holds the library's warnings for this request: a request
    with warnings failed, and `value` is what was computed before the error. `lines` holds the
    lines behind the figure when the request asked for them ("lines": True).
    """

    value: Decimal
    Sid: str
    YY: int
    M1: int
    M2: int
    warnings: list[str] = field(default_factory=list)
    lines: list[Line] = field(default_factory=list)

    @property
    def failed(self) -> bool:
        """Whether the library showed a warning for this request."""
        return bool(self.warnings)


_new_object = object.__new__


def new_answer(
    value: Decimal, Sid: str, YY: int, M1: int, M2: int, warnings: list[str]
) -> Answer:
    """Answer(value, Sid, YY, M1, M2, warnings) with no lines, made without the generated
    __init__ of a frozen dataclass, which sets each field through object.__setattr__: a report
    makes one per request, and that costs about as much as reading the answer out of the
    library. The fields are exactly the ones __init__ would set."""
    answer = _new_object(Answer)
    answer.__dict__.update(value=value, Sid=Sid, YY=YY, M1=M1, M2=M2, warnings=warnings, lines=[])
    return answer


class Answers(list[Answer]):
    """The answers of Books.values(), in the order of the requests."""

    def to_dataframe(self) -> Any:
        """A pandas DataFrame with a row per answer: value, Sid, YY, M1, M2 and warnings."""
        pandas = _pandas()
        rows = [
            {
                "value": a.value,
                "Sid": a.Sid,
                "YY": a.YY,
                "M1": a.M1,
                "M2": a.M2,
                "warnings": list(a.warnings),
            }
            for a in self
        ]
        return pandas.DataFrame(rows, columns=["value", "Sid", "YY", "M1", "M2", "warnings"])

    def lines_dataframe(self) -> Any:
        """A pandas DataFrame of the lines of every answer that asked for them, with the
        answer's index in a first column "answer"."""
        frame = lines_dataframe(line for a in self for line in a.lines)
        frame.insert(0, "answer", [i for i, a in enumerate(self) for _ in a.lines])
        return frame


def lines_dataframe(lines: Iterable[Line]) -> Any:
    """A pandas DataFrame with a row per line and a column per field of Line."""
    pandas = _pandas()
    names = [f.name for f in dataclasses.fields(Line)]
    return pandas.DataFrame([dataclasses.astuple(line) for line in lines], columns=names)


class Lines(Sequence[Line]):
    """The lines behind one figure, a sequence: iterate, index, len() and to_dataframe() as often
    as asked. `value` is the figure (for a walk cut short by `limit`, the sum of the amounts
    read) and `warnings` the library's warnings."""

    def __init__(self, lines: Iterable[Line], value: Decimal, warnings: list[str]) -> None:
        self._lines = list(lines)
        self.value = value
        self.warnings = warnings

    @overload
    def __getitem__(self, index: int) -> Line: ...

    @overload
    def __getitem__(self, index: slice) -> list[Line]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Line, list[Line]]:
        return self._lines[index]

    def __len__(self) -> int:
        return len(self._lines)

    def __iter__(self) -> Iterator[Line]:
        return iter(self._lines)

    def __repr__(self) -> str:
        return f"Lines({len(self._lines)} lines, value={self.value!r})"

    def to_dataframe(self) -> Any:
        """The lines as a pandas DataFrame."""
        return lines_dataframe(self._lines)


Cell = Any  # a str for a text cell, a Decimal for a filled figure


@dataclasses.dataclass(frozen=True)
class Check:
    """A check formula of a template (=审核(C25 = G25, "...")): where it stands ("C47"), what it
    means (its quoted text), the comparison as written ("C25 = G25"), and after a fill whether
    it holds (`ok`), the warning when it does not (`message`: the cell, both sides with their
    values and the difference) and what its cell shows (`shown`). `evaluated` is False for the
    checks that Books.check lists, which no fill has computed."""

    cell: str
    text: str
    statement: str
    ok: bool
    evaluated: bool
    message: str
    shown: str


class Findings(list[str]):
    """What the check against the books found, one line each; `checks` are the template's check
    formulas, which every fill computes after its figures."""

    def __init__(self, findings: Iterable[str], checks: Optional[list[Check]] = None):
        super().__init__(findings)
        self.checks: list[Check] = checks or []


class Grid(list[list[Cell]]):
    """A filled template: its rows, each a list of cells (texts as str, figures as Decimal; a
    check formula's cell as what it shows). `failed` lists the (row, column) of figure cells
    whose value depends on a figure that showed a warning; `warnings` are those warnings,
    `findings` what the check against the books found, each a line as the command writes it,
    and `checks` the template's check formulas with their results (`failed_checks` those that do
    not hold)."""

    def __init__(self, rows: Iterable[list[Cell]], failed: Optional[list[tuple[int, int]]] = None):
        super().__init__(rows)
        self.failed: list[tuple[int, int]] = failed or []
        self.findings: list[str] = []
        self.warnings: list[str] = []
        self.checks: list[Check] = []

    @property
    def failed_checks(self) -> list[Check]:
        return [check for check in self.checks if not check.ok]

    def to_dataframe(self, header: bool = True) -> Any:
        """A pandas DataFrame of the grid; with `header` the first row names the columns
        (a name used twice gets ".1", ".2" after it)."""
        pandas = _pandas()
        width = max((len(row) for row in self), default=0)
        rows = [list(row) + [""] * (width - len(row)) for row in self]
        if not header or not rows:
            return pandas.DataFrame(rows)
        names: list[str] = []
        seen: dict[str, int] = {}
        for cell in rows[0]:
            name = str(cell)
            count = seen.get(name, 0)
            seen[name] = count + 1
            names.append(name if count == 0 else f"{name}.{count}")
        return pandas.DataFrame(rows[1:], columns=names)


def replace(answer: Answer, **changes: Any) -> Answer:
    """A copy of `answer` with some fields changed."""
    return dataclasses.replace(answer, **changes)
