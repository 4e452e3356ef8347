#!/usr/bin/env python3
"""What filling a workbook template costs beside filling a CSV template, through the command.

1. examples/balance_sheet.xlsx against examples/balance_sheet.csv on the same books (months
   1-12, each written to a file): the median wall time of several runs of each, and the
   difference (the goal: at most 50 ms more for the workbook). The workbook's totals are SUMs
   that the spreadsheet computes, where the CSV example asks for each total as one composite
   figure; so the CSV example is also timed with its totals as the same SUMs (the same requests
   as the workbook), which leaves only what reading and writing a workbook costs.
2. A workbook of 12 sheets with 5,000 figure cells each (arithmetic over a figure call and the
   number beside it, 240 distinct requests in all), plus 500 figure formulas as text cells and
   5,000 numbers per sheet, filled in place: its peak resident size (the goal: under 64 MB).

Each run's wall time is measured around it, its peak memory by /usr/bin/time. The results go to --out as JSON and, with --doc, into the
document between "<!-- workbook:begin -->" and "<!-- workbook:end -->".

usage: workbook_fill.py --tool PATH --books DIR [--sizes 10000,1000000] [--runs 7]
                        [--out FILE.json] [--doc docs/performance.md]
"""
import argparse
import csv
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN, END = "<!-- workbook:begin -->", "<!-- workbook:end -->"
GOAL_MS = 50
GOAL_MB = 64
MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
CODES = ["1001", "1002", "1012", "1122", "1221", "1403", "1405", "1601", "1602", "1701",
         "2202", "2211", "2221", "2241", "4001", "4002", "4101", "4103", "6001", "6401"]


def timed(command):
    """Runs a command under /usr/bin/time; (wall seconds, peak KiB)."""
    started = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if run.returncode != 0:
        sys.exit(f"workbook_fill.py: {' '.join(command)} failed:\n{run.stderr}")
    return seconds, int(run.stderr.strip().splitlines()[-1])


def sheet_xml(cells, sheet):
    # Column A a number, column B a figure formula over it, column C a text figure formula on
    # every tenth row (a shared string).
    rows = []
    for r in range(1, cells + 1):
        code = CODES[(r + sheet) % len(CODES)]
        month = (r + sheet) % 12 + 1
        text = f'<c r="C{r}" t="s"><v>0</v></c>' if r % 10 == 0 else ""
        rows.append(f'<row r="{r}"><c r="A{r}"><v>{r}.25</v></c>'
                    f'<c r="B{r}" s="1"><f>_xludf.期末("{code}", M2={month})*2+A{r}</f>'
                    f'<v>0</v></c>{text}</row>')
    return (f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{MAIN_NS}"><sheetData>'
            + "".join(rows) + "</sheetData></worksheet>")


def make_large(path, sheets, cells):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        overrides = "".join(
            f'<Override PartName="/xl/worksheets/sheet{i}.xml" ContentType="application/'
            f'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            for i in range(1, sheets + 1))
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   + overrides + "</Types>")
        z.writestr("_rels/.rels",
                   f'<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                   f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml",
                   f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>'
                   + "".join(f'<sheet name="S{i}" sheetId="{i}" r:id="rId{i}"/>'
                             for i in range(1, sheets + 1))
                   + "</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="{PKG_REL_NS}">'
                   + "".join(f'<Relationship Id="rId{i}" Type="{REL_NS}/worksheet" '
                             f'Target="worksheets/sheet{i}.xml"/>' for i in range(1, sheets + 1))
                   + f'<Relationship Id="rIdS" Type="{REL_NS}/sharedStrings" '
                   'Target="sharedStrings.xml"/></Relationships>')
        z.writestr("xl/sharedStrings.xml",
                   f'<sst xmlns="{MAIN_NS}"><si><t>=期末("1002")/4</t></si></sst>')
        for i in range(1, sheets + 1):
            z.writestr(f"xl/worksheets/sheet{i}.xml", sheet_xml(cells, i))


def with_sums(source, out):
    """The CSV example with its totals as the example workbook's SUMs, in CSV cell names."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import make_workbooks  # pylint: disable=import-outside-toplevel
    layout = make_workbooks.REPORTS["balance_sheet"]
    with open(source, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    for label_col, line_col, figure_cols in layout["blocks"]:
        row_of = {int(r[line_col]): i + 1 for i, r in enumerate(rows) if r[line_col].isdigit()}
        for r in rows:
            line = int(r[line_col]) if r[line_col].isdigit() else None
            if line not in layout["totals"]:
                continue
            for c in figure_cols:
                letter = make_workbooks.column_letter(c)
                r[c] = "=" + re.sub(r"\{(\d+)\}", lambda m: f"{letter}{row_of[int(m.group(1))]}",
                                    layout["totals"][line])
    with open(out, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)


def write_doc(doc, text):
    with open(doc, encoding="utf-8") as f:
        old = f.read()
    if BEGIN not in old or END not in old:
        sys.exit(f"workbook_fill.py: {doc} has no {BEGIN} ... {END}")
    new = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: BEGIN + text + END, old,
                 flags=re.S)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(new)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--books", required=True, help="the folder of books-SIZE.db")
    parser.add_argument("--sizes", default="10000,1000000")
    parser.add_argument("--year", type=int, default=2024)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sheets", type=int, default=12)
    parser.add_argument("--cells", type=int, default=5000)
    parser.add_argument("--out")
    parser.add_argument("--doc")
    args = parser.parse_args()

    results = {"sizes": {}}
    with tempfile.TemporaryDirectory() as tmp:
        sizes = [s for s in args.sizes.split(",") if s]
        for size in sizes:
            books = os.path.join(args.books, f"books-{size}.db")
            entry = {}
            sums = os.path.join(tmp, "balance_sheet_sums.csv")
            with_sums(os.path.join(ROOT, "examples", "balance_sheet.csv"), sums)
            for kind, template in (("csv", os.path.join(ROOT, "examples", "balance_sheet.csv")),
                                   ("csv_sums", sums),
                                   ("xlsx", os.path.join(ROOT, "examples", "balance_sheet.xlsx"))):
                out = os.path.join(tmp, "filled." + ("xlsx" if kind == "xlsx" else "csv"))
                command = [args.tool, "fill", template, "--db", "sqlite:" + books, "--year",
                           str(args.year), "--months", "1-12", "-o", out]
                runs = [timed(command) for _ in range(args.runs)]
                entry[kind] = {"ms": statistics.median(r[0] for r in runs) * 1000,
                               "peak_kib": max(r[1] for r in runs)}
            entry["more_ms"] = entry["xlsx"]["ms"] - entry["csv"]["ms"]
            entry["more_than_sums_ms"] = entry["xlsx"]["ms"] - entry["csv_sums"]["ms"]
            results["sizes"][size] = entry
            print(f"{size} lines: csv {entry['csv']['ms']:.0f} ms, csv with sums "
                  f"{entry['csv_sums']['ms']:.0f} ms, xlsx {entry['xlsx']['ms']:.0f} ms",
                  file=sys.stderr)

        large = os.path.join(tmp, "large.xlsx")
        make_large(large, args.sheets, args.cells)
        books = os.path.join(args.books, f"books-{sizes[0]}.db")
        seconds, peak = timed([args.tool, "fill", large, "--db", "sqlite:" + books, "--year",
                               str(args.year), "-o", os.path.join(tmp, "large-filled.xlsx")])
        results["large"] = {"sheets": args.sheets, "cells": args.cells, "seconds": seconds,
                            "peak_kib": peak, "template_bytes": os.path.getsize(large),
                            "books": sizes[0]}
        print(f"{args.sheets} x {args.cells} workbook: {peak / 1024:.1f} MB, {seconds:.2f} s",
              file=sys.stderr)

    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    if args.doc:
        lines = ["\n\n| books | balance_sheet.csv | the same with SUM totals | balance_sheet.xlsx "
                 "| xlsx − csv | xlsx − csv with SUMs | goal: at most +50 ms |",
                 "|---|---|---|---|---|---|---|"]
        for size, e in results["sizes"].items():
            worst = max(e["more_ms"], e["more_than_sums_ms"])
            lines.append(f"| {int(size):,} lines | {e['csv']['ms']:.0f} ms | "
                         f"{e['csv_sums']['ms']:.0f} ms | {e['xlsx']['ms']:.0f} ms | "
                         f"{e['more_ms']:+.0f} ms | {e['more_than_sums_ms']:+.0f} ms | "
                         f"{'met' if worst <= GOAL_MS else 'not met'} |")
        big = results["large"]
        lines.append("")
        lines.append(f"The workbook of {big['sheets']} sheets × {big['cells']:,} figure cells "
                     f"({big['template_bytes']:,} bytes) filled in {big['seconds']:.2f} s with a "
                     f"peak resident size of {big['peak_kib'] / 1024:.1f} MB (goal: under "
                     f"{GOAL_MB} MB, {'met' if big['peak_kib'] < GOAL_MB * 1024 else 'not met'}).\n")
        write_doc(args.doc, "\n".join(lines))
    return 0 if results["large"]["peak_kib"] < GOAL_MB * 1024 else 1


if __name__ == "__main__":
    sys.exit(main())
