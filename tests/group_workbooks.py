#!/usr/bin/env python3
"""The consolidation worksheets (examples/group_balance_sheet.xlsx, group_income_statement.xlsx)
on the demo group, as LibreOffice computes them once `tallyweave fill --books-file` filled them:

1. examples/make_group_workbooks.py, run again, makes the committed workbooks.
2. On `demo-db --group`: each company's column is that company's own statement (the CSV example
   filled on its books alone), 合计 is their sum on every row, and the eliminations cancel: the
   balance sheet's 抵销 借方 and 贷方 totals are equal, its consolidated assets equal its
   consolidated liabilities and equity, and the income statement's consolidated net profit is
   the total's.
   Every check (审核) of the worksheets holds (通过).
3. On `demo-db --group --group-mismatch`: the parent's sale in transit to 华南 leaves the
   consolidated assets short of the liabilities and equity by exactly that receivable; the fill
   exits 1 naming the pair whose check fails, and the filled copy says which checks do not hold.

Usage: group_workbooks.py TALLYWEAVE. Exits 77 (skipped) when openpyxl or LibreOffice is missing.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile
from decimal import Decimal

from example_workbooks import content
from workbook_support import SKIP, Checks, convert_to_csv, find_soffice

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
NAMES = ["group_balance_sheet", "group_income_statement"]
COMPANIES = ["总公司", "华东子公司", "华南子公司"]
# The columns of the worksheets: 项目, 行次, the companies, 合计, 借方, 贷方, 合并数.
TOTAL, DEBIT, CREDIT, MERGED = 5, 6, 7, 8
IN_TRANSIT = Decimal("106000.00")  # the sale of the mismatching group's December and its VAT


def number(text):
    return round(Decimal(text or "0"), 2)


def computed(tool, soffice, tmp, name, books, months, checks=None):
    """The worksheet filled on `books` and computed by LibreOffice: its rows by label. The fill
    exits 0, or 1 when `checks` (a Checks) is given, which then gets the fill's standard error
    under the key "stderr" of the rows."""
    filled = os.path.join(tmp, name + ".xlsx")
    run = subprocess.run([tool, "fill", os.path.join(EXAMPLES, name + ".xlsx"), "--books-file",
                          books, "--year", "2024", "--months", months, "-o", filled],
                         capture_output=True, text=True)
    if run.returncode != (0 if checks is None else 1):
        raise RuntimeError(f"fill {name} exited {run.returncode}: {run.stderr}")
    convert_to_csv(soffice, tmp, filled, all_sheets=False)
    with open(os.path.join(tmp, name + ".csv"), newline="", encoding="utf-8") as f:
        rows = {row[0]: row for row in csv.reader(f) if row and row[0] and len(row) > MERGED}
    rows["stderr"] = run.stderr
    return rows


def check_results(rows):
    """The worksheet's checks (the rows below 审核：) and the text of each result."""
    labels = list(rows)
    start = labels.index("审核：") + 1 if "审核：" in labels else len(labels)
    return {label: rows[label][2] for label in labels[start:] if label != "stderr"}


def own_statement(tool, csv_name, book, months):
    """The CSV example filled on one book: its figure of each label (the first figure column)."""
    run = subprocess.run([tool, "fill", os.path.join(EXAMPLES, csv_name + ".csv"), "--db", book,
                          "--year", "2024", "--months", months, "--format", "json"],
                         capture_output=True, text=True, check=True)
    figures = {}
    for row in json.loads(run.stdout):
        for block in (0, 4):
            if len(row) > block + 2 and isinstance(row[block + 2], (int, float)):
                figures[row[block]] = round(Decimal(repr(row[block + 2])), 2)
    return figures


def main():
    tool = sys.argv[1]
    soffice = find_soffice()
    if soffice is None:
        return SKIP
    checks = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(EXAMPLES, "make_group_workbooks.py"),
                        "--out", tmp], check=True, stdout=subprocess.DEVNULL)
        for name in NAMES:
            checks.equal(f"{name}.xlsx remade", content(os.path.join(tmp, name + ".xlsx")) ==
                         content(os.path.join(EXAMPLES, name + ".xlsx")), True)

        groups = {}
        for which, more in (("group", []), ("mismatch", ["--group-mismatch"])):
            groups[which] = os.path.join(tmp, which)
            subprocess.run([tool, "demo-db", "--group", groups[which], "--lines", "1500", *more],
                           check=True, stdout=subprocess.DEVNULL)
        books = os.path.join(groups["group"], "books.json")

        for name, csv_name, months in (("group_balance_sheet", "balance_sheet", "12"),
                                       ("group_income_statement", "income_statement", "1-12")):
            rows = computed(tool, soffice, tmp, name, books, months)
            for c, company in enumerate(COMPANIES):
                own = own_statement(tool, csv_name,
                                    os.path.join(groups["group"], company + ".db"), months)
                compared = 0
                for label, figure in own.items():
                    if label in rows:
                        checks.equal(f"{name} {company} {label}", number(rows[label][2 + c]),
                                     figure)
                        compared += 1
                checks.equal(f"{name} {company}: rows compared", compared > 10, True)
            results = check_results(rows)
            checks.equal(f"{name}: its checks", len(results) >= 4, True)
            for label, result in results.items():
                checks.equal(f"{name} {label}", result, "通过")
            for label, row in rows.items():
                if label != "stderr" and row[1].isdigit():
                    checks.equal(f"{name} {label} 合计", number(row[TOTAL]),
                                 sum(number(row[2 + c]) for c in range(len(COMPANIES))))
            if name == "group_balance_sheet":
                assets, claims = rows["资产总计"], rows["负债和所有者权益（或股东权益）总计"]
                checks.equal("the eliminations cancel", number(assets[CREDIT]),
                             number(claims[DEBIT]))
                checks.equal("eliminated", number(assets[CREDIT]) > 0, True)
                checks.equal("the consolidated balance sheet balances", number(assets[MERGED]),
                             number(claims[MERGED]))
            else:
                profit = rows["四、净利润（净亏损以“-”号填列）"]
                checks.equal("the eliminations leave the profit", number(profit[MERGED]),
                             number(profit[TOTAL]))
                checks.equal("sales eliminated", number(rows["一、营业收入"][DEBIT]) > 0, True)

        rows = computed(tool, soffice, tmp, "group_balance_sheet",
                        os.path.join(groups["mismatch"], "books.json"), "12", checks)
        assets, claims = rows["资产总计"], rows["负债和所有者权益（或股东权益）总计"]
        checks.equal("the mismatch is the sale in transit",
                     number(claims[MERGED]) - number(assets[MERGED]), IN_TRANSIT)
        pair = "总公司应收华南子公司应等于华南子公司应付总公司"
        checks.equal("the pair's check is named", pair + ": 期末(" in rows["stderr"], True)
        failing = [label for label, result in check_results(rows).items() if result != "通过"]
        checks.equal("the checks that do not hold", failing,
                     [pair, "合并资产总计应等于合并负债和所有者权益总计", "抵销分录借方合计应等于贷方合计"])
    print(f"group workbooks: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
