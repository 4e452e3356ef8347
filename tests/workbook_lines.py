#!/usr/bin/env python3
"""fill --with-lines: a CSV template filled as xlsx with a sheet of the lines of every figure.

openpyxl checks that each figure cell links to the block of its own lines; LibreOffice opens the
workbook, and in what it reads each block's amounts add up to its total, which is the figure of
the cell that links to it. Skipped (77) when openpyxl or LibreOffice is missing.
"""
import csv
import os
import subprocess
import sys
import tempfile
from decimal import Decimal

from workbook_support import SKIP, Checks, convert_to_csv, find_soffice


def main():
    tool = sys.argv[1]
    soffice = find_soffice()
    if soffice is None:
        return SKIP
    import openpyxl
    checks = Checks()
    check = checks.equal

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

        convert = convert_to_csv(soffice, tmp, filled)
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
        # lines --format xlsx: texts from the books stay string cells, even one that reads as a
        # formula; amounts are numbers and the total is the figure.
        import sqlite3
        db = sqlite3.connect(books)
        db.execute("UPDATE D2024Credence SET 摘要 = '=1+1' WHERE credence_id = (SELECT MIN("
                   "credence_id) FROM D2024CredenceItem WHERE subject_id LIKE '1002%' AND "
                   "credence_id > 1)")
        db.commit()
        db.close()
        alone = os.path.join(tmp, "lines.xlsx")
        request = ["--subject", "1002", "--type", "期末", "--months", "1-3"]
        run = subprocess.run([tool, "lines", "--db", books, "--year", "2024", "-o", alone]
                             + request, capture_output=True, text=True)
        check("lines exit status", (run.returncode, run.stderr), (0, ""))
        value = subprocess.run([tool, "value", "--db", books, "--year", "2024"] + request,
                               capture_output=True, text=True, check=True).stdout.strip()
        sheet = openpyxl.load_workbook(alone).active
        heading = [c.value for c in sheet[1]]
        summary, amount = heading.index("摘要") + 1, heading.index("amount") + 1
        texts = [sheet.cell(r, summary) for r in range(2, sheet.max_row)]
        check("a formula-like summary is a string cell",
              [(c.value, c.data_type) for c in texts if c.value == "=1+1"], [("=1+1", "s")])
        last = sheet.max_row
        check("total row", sheet.cell(last, 1).value, "total")
        # Vouchers by number and date as a spreadsheet keeps them: numbers and dates; the
        # opening voucher as 期初, without the date of 1900; the columns wide enough for their
        # Chinese text.
        import datetime
        number, date = heading.index("credence_no") + 1, heading.index("credence_date") + 1
        check("the opening voucher", (sheet.cell(2, number).value, sheet.cell(2, date).value),
              ("期初", None))
        posted = [r for r in range(2, last) if sheet.cell(r, number).value != "期初"]
        check("voucher numbers are numbers", {type(sheet.cell(r, number).value) for r in posted},
              {int})
        check("voucher dates are dates", {type(sheet.cell(r, date).value) for r in posted},
              {datetime.datetime})
        check("voucher dates show as dates", sheet.cell(posted[0], date).number_format,
              "yyyy-mm-dd")
        longest = max(sum(2 if ord(ch) > 0x2e7f else 1 for ch in str(c.value or ""))
                      for c in texts)
        check("the 摘要 column fits its text",
              sheet.column_dimensions[sheet.cell(1, summary).column_letter].width >= longest, True)
        total = sum(Decimal(str(sheet.cell(r, amount).value)) for r in range(2, last))
        check("xlsx lines add up", total.quantize(Decimal("0.0001")), Decimal(value))
        # A workbook template filled in place gets the sheet after its own, and its figure
        # cells their links; LibreOffice opens it and its blocks' totals are the figures.
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                               "balance_sheet.xlsx")
        in_place = os.path.join(tmp, "sheet.xlsx")
        run = subprocess.run([tool, "fill", example, "--db", books, "--year", "2024",
                              "--months", "1-3", "-o", in_place, "--with-lines"],
                             capture_output=True, text=True)
        check("workbook fill exit status", (run.returncode, run.stderr), (0, ""))
        book = openpyxl.load_workbook(in_place)
        names = book.sheetnames
        check("workbook sheets end with 明细", names[-1], "明细")
        first = book[names[0]]
        linked = [(c.coordinate, c.hyperlink.location) for row in first.iter_rows() for c in row
                  if c.hyperlink is not None and c.hyperlink.location]
        check("workbook figure cells are linked", len(linked) > 10, True)
        sheet_lines = book["明细"]
        for ref, location in linked[:5]:
            row = int(location.partition("!")[2].lstrip("A"))
            check(f"workbook {ref} block title",
                  str(sheet_lines.cell(row, 1).value).split(":")[0], f"{names[0]}!{ref}")
        convert = convert_to_csv(soffice, tmp, in_place)
        path = os.path.join(tmp, "sheet-明细.csv")
        check("LibreOffice read the added sheet", os.path.exists(path), True)
        if os.path.exists(path):
            with open(path, newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))
            check("the added sheet's heading", rows[1][0], "credence_id")
            amount_at = rows[1].index("amount")
            with open(os.path.join(tmp, f"sheet-{names[0]}.csv"), newline="",
                      encoding="utf-8") as f:
                grid = list(csv.reader(f))
            for ref, location in linked[:5]:
                title_row = int(location.partition("!")[2].lstrip("A"))
                col = ord(ref[0]) - ord("A")
                figure = Decimal(grid[int(ref[1:]) - 1][col].replace(",", "") or "0")
                at = title_row + 1
                while rows[at][0] != "total":
                    at += 1
                check(f"workbook {ref} block total", Decimal(rows[at][amount_at]), figure)
    print(f"workbook with lines: {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
