#!/usr/bin/env python3
"""fill --with-lines: a CSV template filled as xlsx with a sheet of the lines of every figure.

openpyxl checks that each figure cell links to the block of its own lines; LibreOffice opens the
workbook, and in what it reads each block's amounts add up to its total, which is the figure of
the cell that links to it. Skipped (77) when openpyxl or LibreOffice is missing.
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
from decimal import Decimal

SKIP = 77


def main():
    tool = sys.argv[1]
    try:
        import openpyxl
    except ImportError:
        print("SKIP: openpyxl is missing (Debian's python3-openpyxl; scripts/install-deps)")
        return SKIP
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None:
        print("SKIP: LibreOffice is missing (Debian's libreoffice-calc-nogui; scripts/install-deps)")
        return SKIP
    failed = []

    def check(what, got, expected):
        if got != expected:
            failed.append(what)
            print(f"FAIL {what}: got {got!r}, expected {expected!r}")

    with tempfile.TemporaryDirectory() as tmp:
        books = os.path.join(tmp, "books.db")
        template = os.path.join(tmp, "report.csv")
        filled = os.path.join(tmp, "report.xlsx")
        subprocess.run([tool, "demo-db", books, "--lines", "1500"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(template, "w", encoding="utf-8", newline="") as f:
            f.write('项目,期末,本期\r\n'
                    '货币资金,"=期末(""1001+1002"")","=本期(""1002"")"\r\n'
                    '应付账款,"=期末(""2202"")","=贷方(""2202"")"\r\n'
                    '合计,"=期末(""1001+1002"")-期末(""2202"")",\r\n')
        run = subprocess.run([tool, "fill", template, "--db", books, "--year", "2024",
                              "--months", "1-3", "-o", filled, "--with-lines"],
                             capture_output=True, text=True)
        check("fill exit status", (run.returncode, run.stderr), (0, ""))
        if run.returncode != 0:
            return 1

        book = openpyxl.load_workbook(filled)
        check("sheets", book.sheetnames, ["报表", "明细"])
        report, lines = book["报表"], book["明细"]
        links = {}
        for ref in ("B2", "C2", "B3", "C3"):
            link = report[ref].hyperlink
            check(f"{ref} has a link", link is not None and bool(link.location), True)
            if link is None or not link.location:
                continue
            sheet, _, target = link.location.partition("!")
            check(f"{ref} link sheet", sheet.strip("'"), "明细")
            row = int(target.lstrip("A"))
            check(f"{ref} block title", str(lines.cell(row, 1).value).split(":")[0], ref)
            links[ref] = row
            check(f"{ref} is a number", isinstance(report[ref].value, (int, float)), True)
        check("arithmetic cell has no link", report["B4"].hyperlink, None)

        profile = os.path.join(tmp, "profile")
        convert = subprocess.run(
            [soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{profile}",
             "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,"
             "false,false,-1", "--outdir", tmp, filled],
            capture_output=True, text=True, timeout=240)
        sheets = {}
        for name in ("报表", "明细"):
            path = os.path.join(tmp, f"report-{name}.csv")
            if not os.path.exists(path):
                check(f"LibreOffice wrote {path}", convert.stdout + convert.stderr, "")
                return 1
            with open(path, newline="", encoding="utf-8") as f:
                sheets[name] = list(csv.reader(f))
        grid, rows = sheets["报表"], sheets["明细"]
        amount = rows[1].index("amount")
        for ref, title_row in links.items():
            figure = Decimal(grid[int(ref[1:]) - 1][ord(ref[0]) - ord("A")])
            total = Decimal(0)
            at = title_row + 1  # the heading (rows are counted from 1, the list from 0)
            while rows[at][0] != "total":
                total += Decimal(rows[at][amount])
                at += 1
            check(f"{ref} lines add up to the block total", total, Decimal(rows[at][amount]))
            check(f"{ref} block total is the figure", Decimal(rows[at][amount]), figure)
    print(f"workbook with lines: {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
