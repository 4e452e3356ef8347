"""tallyweave: figures of a Chinese-language accounting database from Python.

    import tallyweave

    with tallyweave.Books("sqlite:books.db", 2024) as books:
        cash = books.value("1001+1002", "期末", M1=1, M2=12)
        answers = books.values([{"Sid": "6001", "rdt": "贷方", "M1": 1, "M2": 3}])
        tb = books.trial_balance("1-12", columns="quarter")

    with tallyweave.Group({"总公司": "sqlite:hq.db", "华东子公司": "sqlite:east.db"}, 2024) as group:
        receivable = group.value("1122", "期末", Books="总公司", Company="C-华东", M1=12, M2=12)

The package calls libtallyweave's C interface through ctypes; the library is installed inside
the package ($TALLYWEAVE_LIBRARY overrides it). Figures are `decimal.Decimal` values with four
decimals. See `Books` for the calls, `Group` for several companies' books read together, and
the package's README for the rest.
"""

from ._books import Books
from ._group import Group
from ._errors import (
    ClosedError,
    ConnectionError,
    Error,
    RequestError,
    TallyweaveWarning,
    ThreadError,
)
from ._ffi import library_path
from ._requests import PARAMETERS, REPORT_DATA_TYPES
from ._results import Answer, Answers, Check, Findings, Grid, Line, Lines
from ._trial_balance import TrialBalance

__version__ = "1.0.0"

__all__ = [
    "Answer",
    "Answers",
    "Books",
    "Check",
    "ClosedError",
    "ConnectionError",
    "Error",
    "Findings",
    "Grid",
    "Group",
    "Line",
    "Lines",
    "PARAMETERS",
    "REPORT_DATA_TYPES",
    "RequestError",
    "TallyweaveWarning",
    "ThreadError",
    "TrialBalance",
    "library_path",
    "library_version",
]


def library_version() -> str:
    """The loaded library's version ("1.0.0")."""
    from ._ffi import lib

    return (lib.tw_version() or b"").decode()
