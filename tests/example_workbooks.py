#!/usr/bin/env python3
"""The example workbooks: remakeable, and filled as their CSV templates are.

1. examples/make_workbooks.py, run again, makes workbooks whose content (sheets, merges, sizes,
   page setup, every cell's value and style) is that of the committed examples/*.xlsx.
2. `tallyweave fill` of each example workbook on demo books gives every figure cell the figure
   that the CSV example gives the same cell, and LibreOffice, opening the filled workbook,
   computes every total (the spreadsheet's SUM and arithmetic over the figure cells) to what the
   CSV example's composite figure for that total is.

Usage: example_workbooks.py TALLYWEAVE. Exits 77 (skipped) when openpyxl or LibreOffice is
missing.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile
from decimal import Decimal

from workbook_support import SKIP, Checks, convert_to_csv, find_soffice

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
NAMES = ["balance_sheet", "income_statement", "cash_flow_statement"]
ROWS_ABOVE = 2  # the title and the unit above the CSV's header row


def style_of(cell):
    return (repr(cell.font), repr(cell.fill), repr(cell.border), repr(cell.alignment),
            cell.number_format, repr(cell.protection))


def content(path):
    """What a workbook holds, apart from when and by what it was zipped."""
    import openpyxl
    wb = openpyxl.load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        cells = {c.coordinate: (c.value, c.data_type, style_of(c))
                 for row in ws.iter_rows() for c in row}
        sheets.append({
            "title": ws.title,
            "cells": cells,
            "merged": sorted(map(str, ws.merged_cells.ranges)),
            "widths": {k: d.width for k, d in ws.column_dimensions.items()},
            "heights": {k: d.height for k, d in ws.row_dimensions.items()},
            "freeze": ws.freeze_panes,
            "print titles": ws.print_title_rows,
            "page": (ws.page_setup.orientation, ws.page_setup.paperSize,
                     ws.page_setup.fitToWidth, ws.page_setup.fitToHeight),
        })
    return sheets


def main():
    tool = sys.argv[1]
    soffice = find_soffice()
    if soffice is None:
        return SKIP
    checks = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_workbooks.py"), "--out", tmp],
                       check=True, stdout=subprocess.DEVNULL)
        for name in NAMES:
            made, committed = content(os.path.join(tmp, name + ".xlsx")), \
                content(os.path.join(EXAMPLES, name + ".xlsx"))
            checks.equal(f"{name}.xlsx remade", made == committed, True)
            if made != committed:
                for a, b in zip(made, committed):
                    for key in a:
                        if a[key] != b[key]:
                            print(f"  {name}: {key} differs")

        books = os.path.join(tmp, "books.db")
        subprocess.run([tool, "demo-db", books, "--lines", "3000"], check=True,
                       stdout=subprocess.DEVNULL)
        common = ["--db", books, "--year", "2024", "--months", "12"]
        for name in NAMES:
            # The CSV example's figures, in full.
            run = subprocess.run([tool, "fill", os.path.join(EXAMPLES, name + ".csv"), *common,
                                  "--format", "json"], capture_output=True, text=True)
            checks.equal(f"{name}.csv fill", (run.returncode, run.stderr), (0, ""))
            from_csv = json.loads(run.stdout)
            # The workbook's figure cells as the command prints them, then the filled workbook
            # as LibreOffice computes it.
            template = os.path.join(EXAMPLES, name + ".xlsx")
            run = subprocess.run([tool, "fill", template, *common, "--format", "json"],
                                 capture_output=True, text=True)
            checks.equal(f"{name}.xlsx printed", (run.returncode, run.stderr), (0, ""))
            printed = json.loads(run.stdout)
            filled = os.path.join(tmp, name + ".xlsx")
            run = subprocess.run([tool, "fill", template, *common, "-o", filled],
                                 capture_output=True, text=True)
            checks.equal(f"{name}.xlsx fill", (run.returncode, run.stderr), (0, ""))
            convert_to_csv(soffice, tmp, filled, all_sheets=False)
            with open(os.path.join(tmp, name + ".csv"), newline="", encoding="utf-8") as f:
                computed = list(csv.reader(f))
            figures = totals = 0
            for r, row in enumerate(from_csv):
                for c, value in enumerate(row):
                    if not isinstance(value, (int, float)):
                        continue
                    at = f"{name} row {r + 1 + ROWS_ABOVE} column {c + 1}"
                    expected = round(Decimal(repr(value)), 4)
                    shown = printed[r + ROWS_ABOVE][c]
                    got = computed[r + ROWS_ABOVE][c]
                    checks.equal(f"{at} by LibreOffice", round(Decimal(got or "0"), 4), expected)
                    if isinstance(shown, (int, float)):
                        checks.equal(f"{at} printed", round(Decimal(repr(shown)), 4), expected)
                    figures += 1
                    totals += 1 if "SUM" in str(openpyxl_formula(template, r, c)) else 0
            checks.equal(f"{name}: figures compared", figures > 0, True)
            checks.equal(f"{name}: totals among them", totals > 0, True)
    print(f"example workbooks: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


def openpyxl_formula(path, r, c):
    """The formula of the cell that holds CSV cell (r, c) in the example workbook."""
    import openpyxl
    if path not in _books:
        _books[path] = openpyxl.load_workbook(path).worksheets[0]
    return _books[path].cell(row=r + 1 + ROWS_ABOVE, column=c + 1).value


_books = {}

if __name__ == "__main__":
    sys.exit(main())
