"""The examples in examples/python/ run on the demo books."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest
from test_fill import EXAMPLES


def run(script: str, *args: str, cwd: Path) -> str:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "python" / script), *args],
        check=True, capture_output=True, text=True, cwd=cwd,
    ).stdout


def test_balance_sheet_balances(demo_books: Path, tmp_path: Path) -> None:
    pytest.importorskip("pandas")
    out = run("balance_sheet.py", str(demo_books), cwd=tmp_path)
    totals = re.search(r"资产总计 ([\d,.]+)  负债和所有者权益总计 ([\d,.]+)", out)
    assert totals and totals.group(1) == totals.group(2) and totals.group(1) != "0.00"


def test_cash_flow_plot_writes_a_png(demo_books: Path, tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    out = run("cash_flow_plot.py", str(demo_books), "2024", "flow.png", cwd=tmp_path)
    assert (tmp_path / "flow.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(re.findall(r"inflow +[1-9][\d,]*\.\d\d", out)) == 12
