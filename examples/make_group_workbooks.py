#!/usr/bin/env python3
"""Makes examples/group_balance_sheet.xlsx and group_income_statement.xlsx: the consolidation
worksheets (合并工作底稿) of the demo group (`tallyweave demo-db --group DIR`), from the rows of
the CSV templates balance_sheet.csv and income_statement.csv.

Each worksheet has a row per line of its statement and the columns 项目, 行次, one per company
(the statement's figure call read from that company's books, Books="总公司"), 合计 (their sum),
抵销分录 借方 and 贷方 (the intercompany balances that cancel, as figure calls over the
counterparty filter the books carry, Company="C-华东"), and 合并数 (合计 with the eliminations
taken out). The totals are the spreadsheet's own arithmetic, as in make_workbooks.py. Fill one
with `tallyweave fill group_balance_sheet.xlsx --books-file DIR/books.json --year 2024
--months 12 -o filled.xlsx`.

Usage: examples/make_group_workbooks.py [--out DIR]   (default: the folder of this script)
Needs openpyxl (Debian's python3-openpyxl). The output is the same every time it is made.
"""
import argparse
import csv
import os
import re

import make_workbooks
from make_workbooks import FONT, NUMBER_FORMAT, column_letter, is_heading, lay_out_page, save

HERE = os.path.dirname(os.path.abspath(__file__))
FIRST_ROW = 3  # the header row, below the title and the unit

# The demo group's companies: each book's name and its code among the others' counterparties.
COMPANIES = [("总公司", "C-总公司"), ("华东子公司", "C-华东"), ("华南子公司", "C-华南")]
CODE = dict(COMPANIES)
# Who trades with whom: (seller, buyer). The seller's 1122 and 6001 name the buyer, the buyer's
# 2202 and 6401 the seller.
PAIRS = [("总公司", "华东子公司"), ("总公司", "华南子公司"), ("华东子公司", "华南子公司")]
SUBSIDIARIES = ["华东子公司", "华南子公司"]


def call(kind, code, books, company=None):
    """A figure call read from `books`, filtered by a counterparty when `company` is given."""
    text = f'{kind}("{code}", Books="{books}"'
    if company is not None:
        text += f', Company="{CODE[company]}"'
    return text + ")"


def both_sides(kind, seller_code, buyer_code):
    """The seller's side and the buyer's side of every pair: what is eliminated, twice."""
    sellers = [call(kind, seller_code, s, b) for s, b in PAIRS]
    buyers = [call(kind, buyer_code, b, s) for s, b in PAIRS]
    return sellers, buyers


# Per worksheet: the CSV statement it is made from, the column of its figure calls, the sheet
# name and title, the totals by 行次 (as make_workbooks.py has them), the rows whose 合并数 is
# 合计 + 借方 − 贷方 (debit-natured: assets), and the eliminations by 行次 and side.
def _sheets():
    receivables, payables = both_sides("期末", "1122", "2202")
    sales, costs = both_sides("本期", "6001", "6401")
    investments = [call("期末", "1511", "总公司", s) for s in SUBSIDIARIES]
    balance = make_workbooks.REPORTS["balance_sheet"]
    income = make_workbooks.REPORTS["income_statement"]
    return {
        "group_balance_sheet": {
            "csv": "balance_sheet",
            "blocks": [(0, 1, 2), (4, 5, 6)],
            "sheet": "合并资产负债表",
            "title": "合并资产负债表（合并工作底稿）",
            "totals": balance["totals"],
            "debit_rows": range(1, 23),
            "eliminations": {
                4: ("贷", receivables),  # the parent's and 华东's receivables in the group
                13: ("贷", investments),  # the parent's investments in its subsidiaries
                25: ("借", payables),  # the subsidiaries' payables in the group
                38: ("借", ['期末("4001", Books="华东子公司+华南子公司")']),  # their capital
            },
            "checks": [
                (f"{s}应收{b}应等于{b}应付{s}", receivables[i], payables[i])
                for i, (s, b) in enumerate(PAIRS)
            ] + [
                (f"总公司对{s}的长期股权投资应等于{s}的实收资本", investments[i],
                 f'期末("4001", Books="{s}")')
                for i, s in enumerate(SUBSIDIARIES)
            ],
            # Of the worksheet's own rows, by 行次 and column: what must agree.
            "totals_checks": [
                ("合并资产总计应等于合并负债和所有者权益总计", (22, "合并数"), (43, "合并数")),
                ("抵销分录借方合计应等于贷方合计", (22, "抵销分录贷方"), (43, "抵销分录借方")),
            ],
        },
        "group_income_statement": {
            "csv": "income_statement",
            "blocks": [(0, 1, 2)],
            "sheet": "合并利润表",
            "title": "合并利润表（合并工作底稿）",
            "totals": income["totals"],
            "debit_rows": (),
            "eliminations": {
                1: ("借", sales),  # the sales within the group
                2: ("贷", costs),  # the same as the buyers' cost
            },
            "checks": [
                (f"{s}对{b}的营业收入应等于{b}向{s}采购的营业成本", sales[i], costs[i])
                for i, (s, b) in enumerate(PAIRS)
            ],
            "totals_checks": [
                ("合并营业收入的抵销应等于营业成本的抵销", (1, "抵销分录借方"), (2, "抵销分录贷方")),
                ("抵销后的净利润应等于合计的净利润", (16, "合并数"), (16, "合计")),
            ],
        },
    }


SHEETS = _sheets()
HEADER = ["项目", "行次"] + [name for name, _ in COMPANIES] + ["合计", "抵销分录借方", "抵销分录贷方", "合并数"]
WIDTHS = [34, 6] + [18] * len(COMPANIES) + [18, 18, 18, 18]


def rows_of(layout):
    """The statement's lines in order: (label, 行次 or None, figure call text or "")."""
    with open(os.path.join(HERE, layout["csv"] + ".csv"), newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))[1:]
    lines = []
    for label_col, line_col, figure_col in layout["blocks"]:
        for record in records:
            label = record[label_col] if label_col < len(record) else ""
            if not label or label.startswith("审核"):
                continue  # the statement's own checks; the worksheet has its own below
            line = int(record[line_col]) if record[line_col].isdigit() else None
            lines.append((label, line, record[figure_col] if figure_col < len(record) else ""))
    return lines


def with_books(formula, books):
    """A statement's figure call `=期末("1001")` read from `books`: `=期末("1001", Books="总公司")`."""
    head, _, _ = formula.rpartition(")")
    return f'{head}, Books="{books}")'


def make(name, layout, out_dir):
    from openpyxl import Workbook
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Side

    thin = Side(style="thin", color="FF808080")
    border = Border(left=thin, right=thin, top=thin, bottom=thin)
    total_border = Border(left=thin, right=thin, top=Side(style="thin", color="FF000000"),
                          bottom=thin)
    lines = rows_of(layout)
    wb = Workbook()
    ws = wb.active
    ws.title = layout["sheet"]
    last = column_letter(len(HEADER) - 1)
    ws["A1"] = layout["title"]
    ws["A1"].font = Font(name=FONT, bold=True, size=16)
    ws["A1"].alignment = Alignment(horizontal="center", vertical="center")
    ws.merge_cells(f"A1:{last}1")
    ws.row_dimensions[1].height = 30
    unit = ws[f"{last}2"]
    unit.value = "单位：元"
    unit.font = Font(name=FONT, size=10)
    unit.alignment = Alignment(horizontal="right")
    for c, text in enumerate(HEADER):
        cell = ws.cell(row=FIRST_ROW, column=c + 1, value=text)
        cell.font = Font(name=FONT, bold=True)
        cell.fill = PatternFill("solid", fgColor="FFD9E1F2")
        cell.border = border
        cell.alignment = Alignment(horizontal="center", vertical="center", wrap_text=True)
    ws.row_dimensions[FIRST_ROW].height = 32

    first_company = 2
    total_col = first_company + len(COMPANIES)
    debit_col, credit_col, merged_col = total_col + 1, total_col + 2, total_col + 3
    row_of = {}
    for r, (_, line, _) in enumerate(lines, start=FIRST_ROW + 1):
        if line is not None:
            row_of[line] = r

    def total_formula(line, c):
        letter = column_letter(c)
        return "=" + re.sub(r"\{(\d+)\}", lambda m: f"{letter}{row_of[int(m.group(1))]}",
                            layout["totals"][line])

    for r, (label, line, formula) in enumerate(lines, start=FIRST_ROW + 1):
        total = line in layout["totals"] or label.startswith("一、")
        bold = total or is_heading(label)
        label_cell = ws.cell(row=r, column=1, value=label)
        label_cell.font = Font(name=FONT, bold=bold)
        label_cell.alignment = Alignment(
            horizontal="left", indent=0 if bold or label.startswith(("加：", "减：")) else 1)
        line_cell = ws.cell(row=r, column=2, value=line)
        line_cell.font = Font(name=FONT)
        line_cell.alignment = Alignment(horizontal="center")
        cells = {}
        if line is not None:
            for i, (company, _) in enumerate(COMPANIES):
                c = first_company + i
                cells[c] = (total_formula(line, c) if line in layout["totals"]
                            else with_books(formula, company))
            first, final = column_letter(first_company), column_letter(total_col - 1)
            cells[total_col] = f"=SUM({first}{r}:{final}{r})"
            side, calls = layout["eliminations"].get(line, (None, []))
            if line in layout["totals"] and layout["debit_rows"]:
                cells[debit_col] = total_formula(line, debit_col)
                cells[credit_col] = total_formula(line, credit_col)
            elif calls:
                cells[debit_col if side == "借" else credit_col] = "=" + "+".join(calls)
            t, d, k = (f"{column_letter(c)}{r}" for c in (total_col, debit_col, credit_col))
            if line in layout["totals"] and not layout["debit_rows"]:
                cells[merged_col] = total_formula(line, merged_col)
            elif line in layout["debit_rows"]:
                cells[merged_col] = f"={t}+{d}-{k}"  # assets: a credit elimination takes away
            elif layout["debit_rows"]:
                cells[merged_col] = f"={t}-{d}+{k}"  # liabilities and equity
            else:
                cells[merged_col] = f"={t}-{d}-{k}"  # income and expenses, both shown positive
        for c in range(len(HEADER)):
            cell = ws.cell(row=r, column=c + 1)
            if c in cells:
                cell.value = cells[c]
            if c >= first_company:
                cell.number_format = NUMBER_FORMAT
                cell.font = Font(name=FONT, bold=total)
            cell.border = total_border if total else border

    # The checks (审核) below the rows: each intercompany pair agrees, and the worksheet's
    # eliminations leave it balanced. A check that does not hold makes the fill exit 1, naming it.
    r = FIRST_ROW + len(lines) + 2
    heading = ws.cell(row=r, column=1, value="审核：")
    heading.font = Font(name=FONT, bold=True)
    checks = [(message, f"{left} = {right}") for message, left, right in layout["checks"]]
    for message, (left_line, left_col), (right_line, right_col) in layout["totals_checks"]:
        left = f"{column_letter(HEADER.index(left_col))}{row_of[left_line]}"
        right = f"{column_letter(HEADER.index(right_col))}{row_of[right_line]}"
        checks.append((message, f"{left} = {right}"))
    for message, condition in checks:
        r += 1
        label = ws.cell(row=r, column=1, value=message)
        label.font = Font(name=FONT)
        label.alignment = Alignment(horizontal="left", indent=1)
        cell = ws.cell(row=r, column=first_company + 1,
                       value=f'=审核({condition}, "{message}")')
        cell.font = Font(name=FONT)
        cell.alignment = Alignment(horizontal="center")

    lay_out_page(ws, WIDTHS, f"C{FIRST_ROW + 1}", FIRST_ROW, True)
    return save(wb, os.path.join(out_dir, name + ".xlsx"), "make_group_workbooks.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=HERE, help="the folder to write the workbooks to")
    args = parser.parse_args()
    for name, layout in SHEETS.items():
        print(make(name, layout, args.out))


if __name__ == "__main__":
    main()
