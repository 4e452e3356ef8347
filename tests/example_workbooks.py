#!/usr/bin/env python3
"""The example workbooks: remakeable, and filled as their CSV templates are.

1. examples/make_workbooks.py, run again, makes workbooks whose content (sheets, merges, sizes,
   page setup, every cell's value and style) is that of the committed examples/*.xlsx.
2. `tallyweave fill` of each example workbook on demo books gives every figure cell the figure
   that the CSV example gives the same cell, and LibreOffice, opening the filled workbook,
   computes every total (the spreadsheet's SUM and arithmetic over the figure cells) to what the
   CSV example's composite figure for that total is; each check formula holds and its cell
   shows what the CSV's shows.
3. Each CSV example filled into a fresh workbook reads back in LibreOffice as the command's CSV.
4. The income statement by month laid out as a workbook template fills as its CSV does.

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
            figures = totals = checks_seen = 0
            for r, row in enumerate(from_csv):
                for c, value in enumerate(row):
                    if isinstance(value, dict):
                        # A check: the workbook's holds as the CSV's does, and its cell says so.
                        at = f"{name} check at row {r + 1 + ROWS_ABOVE} column {c + 1}"
                        checks.equal(f"{at} holds", value["ok"], True)
                        shown = printed[r + ROWS_ABOVE][c]
                        # The workbook's check names its own cells, rows further down.
                        checks.equal(f"{at} printed",
                                     {k: shown.get(k) for k in ("check", "ok", "shown")}
                                     if isinstance(shown, dict) else shown,
                                     {k: value[k] for k in ("check", "ok", "shown")})
                        checks.equal(f"{at} by LibreOffice", computed[r + ROWS_ABOVE][c],
                                     value["shown"])
                        checks_seen += 1
                        continue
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
            checks.equal(f"{name}: checks compared", checks_seen >= 2, True)
        fresh_workbooks(tool, tmp, soffice, common, checks)
        by_month_workbook(tool, tmp, soffice, books, checks)
    print(f"example workbooks: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


def numbers(text):
    """A figure as the text forms show it ("1,234.50", "" for 0), as a Decimal."""
    return Decimal(text.replace(",", "") or "0")


def fresh_workbooks(tool, tmp, soffice, common, checks):
    """Each CSV example filled into a fresh workbook: LibreOffice reads the command's CSV back
    from it (figures as numbers, 行次 as numbers, checks as their results), printed landscape and
    fitted to the page's width."""
    import openpyxl
    for name in NAMES + ["income_statement_by_month"]:
        template = os.path.join(EXAMPLES, name + ".csv")
        months = [] if name.endswith("by_month") else common[4:]
        run = subprocess.run([tool, "fill", template, *common[:4], *months, "--format", "csv"],
                             capture_output=True, text=True)
        checks.equal(f"{name} fresh: csv", (run.returncode, run.stderr), (0, ""))
        expected = list(csv.reader(run.stdout.splitlines()))
        out = os.path.join(tmp, "fresh_" + name + ".xlsx")
        run = subprocess.run([tool, "fill", template, *common[:4], *months, "-o", out],
                             capture_output=True, text=True)
        checks.equal(f"{name} fresh: xlsx", (run.returncode, run.stderr), (0, ""))
        convert_to_csv(soffice, tmp, out, all_sheets=False)
        with open(os.path.join(tmp, "fresh_" + name + ".csv"), newline="", encoding="utf-8") as f:
            read = list(csv.reader(f))
        checks.equal(f"{name} fresh: rows", len(read), len(expected))
        for r, (got_row, want_row) in enumerate(zip(read, expected)):
            for c, want in enumerate(want_row):
                got = got_row[c] if c < len(got_row) else ""
                shown = want.replace(",", "").replace(".", "").lstrip("-").isdigit() and \
                    "." in want
                if shown:
                    checks.equal(f"{name} fresh {r + 1},{c + 1}", round(numbers(got), 2),
                                 numbers(want))
                elif want == "" and got == "0":
                    pass  # a figure of 0, which the text forms leave empty
                else:
                    checks.equal(f"{name} fresh {r + 1},{c + 1}", got, want)
        ws = openpyxl.load_workbook(out).worksheets[0]
        checks.equal(f"{name} fresh: 行次 a number", isinstance(ws.cell(row=3, column=2).value,
                                                                 int), True)
        # One page wide (fitToWidth 1 is the default, which a workbook may leave unwritten).
        checks.equal(f"{name} fresh: page", (ws.page_setup.orientation,
                                             ws.page_setup.fitToWidth or 1,
                                             ws.page_setup.fitToHeight,
                                             ws.sheet_properties.pageSetUpPr.fitToPage),
                     ("landscape", 1, 0, True))


def by_month_workbook(tool, tmp, soffice, books, checks):
    """The income statement by month as a workbook template, laid out as its CSV: its header
    of periods gives it the CSV's twelve columns, filled in place; the command prints what it
    prints of the CSV, and LibreOffice reads the figures and the checks' results from the
    filled workbook."""
    import openpyxl
    source = os.path.join(EXAMPLES, "income_statement_by_month.csv")
    with open(source, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "利润表"
    for r, row in enumerate(rows, start=1):
        for c, text in enumerate(row, start=1):
            if text:
                ws.cell(row=r, column=c, value=int(text) if text.isdigit() else text)
                ws.cell(row=r, column=c).number_format = "#,##0.00"
    template = os.path.join(tmp, "by_month.xlsx")
    wb.save(template)
    common = ["--db", books, "--year", "2024", "--format", "json"]
    outputs = []
    for path in (source, template):
        run = subprocess.run([tool, "fill", path, *common], capture_output=True, text=True)
        checks.equal(f"by month {os.path.basename(path)}", (run.returncode, run.stderr), (0, ""))
        outputs.append(json.loads(run.stdout) if run.returncode == 0 else [])
    from_csv, printed = outputs
    checks.equal("by month: the workbook prints as the CSV", printed, from_csv)
    filled = os.path.join(tmp, "by_month_filled.xlsx")
    run = subprocess.run([tool, "fill", template, "--db", books, "--year", "2024", "-o", filled],
                         capture_output=True, text=True)
    checks.equal("by month: filled in place", (run.returncode, run.stderr), (0, ""))
    convert_to_csv(soffice, tmp, filled, all_sheets=False)
    with open(os.path.join(tmp, "by_month_filled.csv"), newline="", encoding="utf-8") as f:
        computed = list(csv.reader(f))
    checks.equal("by month: twelve months", computed[0][2:14],
                 [f"{m}月" for m in range(1, 13)])
    compared = 0
    for r, row in enumerate(from_csv):
        for c, value in enumerate(row):
            if isinstance(value, dict):
                checks.equal(f"by month check {r + 1},{c + 1}", computed[r][c], value["shown"])
                compared += 1
            elif isinstance(value, (int, float)):
                checks.equal(f"by month figure {r + 1},{c + 1}",
                             round(Decimal(computed[r][c] or "0"), 4),
                             round(Decimal(repr(value)), 4))
                compared += 1
    checks.equal("by month: cells compared", compared > 12 * 16, True)


def openpyxl_formula(path, r, c):
    """The formula of the cell that holds CSV cell (r, c) in the example workbook."""
    import openpyxl
    if path not in _books:
        _books[path] = openpyxl.load_workbook(path).worksheets[0]
    return _books[path].cell(row=r + 1 + ROWS_ABOVE, column=c + 1).value


_books = {}

if __name__ == "__main__":
    sys.exit(main())
