"""Fixtures of the package's tests: the tallyweave command, demo books made once per session,
and the command's answers to compare with."""

from __future__ import annotations

import json
import os
import re
import secrets
import shutil
import sqlite3
import subprocess
from decimal import Decimal
from pathlib import Path
from typing import Any, Iterable

import pytest

import tallyweave

YEAR = 2024


def _command() -> str:
    found = os.environ.get("TALLYWEAVE_COMMAND") or shutil.which("tallyweave")
    if not found:
        pytest.exit("set TALLYWEAVE_COMMAND to the built tallyweave command", returncode=2)
    return found


@pytest.fixture(scope="session")
def command() -> str:
    return _command()


@pytest.fixture(scope="session")
def demo_books(tmp_path_factory: pytest.TempPathFactory, command: str) -> Path:
    """The demo books of YEAR and YEAR - 1, made once for the whole session."""
    path = tmp_path_factory.mktemp("books") / "books.db"
    subprocess.run(
        [command, "demo-db", str(path), "--year", str(YEAR)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return path


@pytest.fixture
def books(demo_books: Path) -> Iterable[tallyweave.Books]:
    with tallyweave.Books(str(demo_books), YEAR) as opened:
        yield opened


@pytest.fixture
def broken_books(demo_books: Path, tmp_path: Path) -> Path:
    """The demo books with a column of the voucher lines renamed: every figure statement over
    them fails with a warning (a missing column is not a missing table)."""
    path = tmp_path / "broken.db"
    path.write_bytes(demo_books.read_bytes())
    with sqlite3.connect(path) as db:
        db.execute(f"ALTER TABLE D{YEAR}CredenceItem RENAME COLUMN lender_money TO gone")
    return path


# The command's options for GetReportData's parameters.
_OPTIONS = {
    "Project": "--project",
    "Department": "--department",
    "Goods": "--goods",
    "Company": "--company",
    "ForeignCur": "--currency",
    "Dx1": "--from",
    "Dx2": "--to",
    "YY": "--report-year",
}
_FLAGS = {"isQuantity": "--quantity", "isFCur2RMB": "--fcur2rmb"}


def command_value(command: str, db: Path, sid: str, rdt: Any, **params: Any) -> Decimal:
    """`tallyweave value` of one request."""
    args = [command, "value", "--db", str(db), "--year", str(YEAR), "--subject", sid]
    args += ["--type", str(rdt)]
    if "M1" in params or "M2" in params:
        args += ["--months", f"{params.pop('M1', 0)}-{params.pop('M2', 0)}"]
    for name, value in params.items():
        if name in _FLAGS:
            if value:
                args.append(_FLAGS[name])
        else:
            args += [_OPTIONS[name], str(value)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return Decimal(out.strip())


def command_batch(command: str, db: Path, requests: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """`tallyweave batch`'s answers to the requests, one dict per request."""
    lines = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
    out = subprocess.run(
        [command, "batch", "--db", str(db), "--year", str(YEAR)],
        input=lines,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return [json.loads(line) for line in out.splitlines()]


@pytest.fixture(scope="session")
def postgres_books(command: str) -> Iterable[str]:
    """Demo books in a database of their own on the test server (TALLYWEAVE_TEST_PG, as
    scripts/with-test-postgres sets it); skipped without one."""
    server = os.environ.get("TALLYWEAVE_TEST_PG")
    psql = shutil.which("psql")
    if not server or not psql:
        pytest.skip("no PostgreSQL test server (TALLYWEAVE_TEST_PG) or no psql")
    name = f"tw_python_{os.getpid()}_{secrets.token_hex(4)}"
    admin = [psql, server, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c"]
    subprocess.run(admin + [f"CREATE DATABASE {name}"], check=True, capture_output=True)
    books = re.sub(r"dbname=\S+", f"dbname={name}", server)
    try:
        subprocess.run(
            [command, "demo-db", "--db", books, "--year", str(YEAR), "--lines", "3000"],
            check=True,
            capture_output=True,
        )
        yield books
    finally:
        subprocess.run(admin + [f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=False)
