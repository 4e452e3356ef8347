#!/usr/bin/env python3
"""Makes examples/balance_sheet.xlsx, income_statement.xlsx and cash_flow_statement.xlsx from the
CSV templates.

Each workbook is its CSV template laid out as a report: a merged, bold title, the unit, a bold
header row on a shaded band, bold section headings and totals, thin borders, fitted column
widths, the figure formulas as formula cells in the number format "#,##0.00", and the totals as
the spreadsheet's own arithmetic over the figure cells (SUM of the lines they add up) instead of
the one composite figure the CSV template asks for, and the CSV's check formulas (审核) where the
CSV has them. `tallyweave fill` fills the figure cells, writes each check's result into its cell
and leaves the totals for the spreadsheet to compute when it opens the filled workbook.

Usage: examples/make_workbooks.py [--out DIR]   (default: the folder of this script)
Needs openpyxl (Debian's python3-openpyxl). The output is the same every time it is made.
"""
import argparse
import csv
import datetime
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
NUMBER_FORMAT = "#,##0.00"
FIRST_ROW = 3  # the CSV's header row goes here, below the title and the unit

# Per report: the sheet name, the title, the columns of each block (label, 行次, figures...), the
# column widths, and the totals by 行次 as formulas over the cells of other 行次 of the same column
# ("{12}" is the cell of 行次 12).
REPORTS = {
    "balance_sheet": {
        "sheet": "资产负债表",
        "blocks": [(0, 1, [2, 3]), (4, 5, [6, 7])],
        "widths": [26, 6, 18, 18, 34, 6, 18, 18],
        "landscape": True,
        "totals": {
            11: "SUM({1}:{10})",
            21: "SUM({12}:{20})",
            22: "{11}+{21}",
            32: "SUM({23}:{31})",
            36: "SUM({33}:{35})",
            37: "{32}+{36}",
            42: "SUM({38}:{41})",
            43: "{37}+{42}",
        },
    },
    "income_statement": {
        "sheet": "利润表",
        "blocks": [(0, 1, [2, 3])],
        "widths": [40, 6, 18, 18],
        "landscape": False,
        "totals": {
            11: "{1}-SUM({2}:{6})-{9}+{10}",
            14: "{11}+{12}-{13}",
            16: "{14}-{15}",
        },
    },
    "cash_flow_statement": {
        "sheet": "现金流量表",
        "blocks": [(0, 1, [2, 3])],
        "widths": [50, 6, 18, 18],
        "landscape": False,
        "totals": {
            4: "SUM({1}:{3})",
            9: "SUM({5}:{8})",
            10: "{4}-{9}",
            15: "SUM({11}:{14})",
            19: "SUM({16}:{18})",
            20: "{15}-{19}",
            24: "SUM({21}:{23})",
            28: "SUM({25}:{27})",
            29: "{24}-{28}",
            31: "{10}+{20}+{29}+{30}",
            33: "{31}+{32}",
        },
    },
}

FONT = "宋体"


def column_letter(index):
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def is_heading(label):
    """A section heading: a label of its own, ending with a colon, with no line number."""
    return label.endswith("：")


def is_check(text):
    return text.replace(" ", "").startswith("=审核(")


# A cell reference outside quoted texts, not a keyword argument (M1=1, written without blanks
# around "=", where a check's comparison has them) nor a function's name.
CELL = re.compile(r'"(?:[^"]|"")*"|\b(\$?[A-Z]{1,3}\$?)(\d+)\b(?![=(])')


def moved_down(formula, rows):
    """The formula with every relative row of its cell references `rows` further down."""
    def move(m):
        if m.group(0).startswith('"'):
            return m.group(0)
        return f"{m.group(1)}{int(m.group(2)) + rows}"
    return CELL.sub(move, formula)


def is_total(label, line, totals):
    return line in totals or label.startswith("一、")


def make(name, layout, out_dir):
    # openpyxl only here, so that the layout above can be read without it.
    from openpyxl import Workbook
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Side

    thin = Side(style="thin", color="FF808080")
    border = Border(left=thin, right=thin, top=thin, bottom=thin)
    total_border = Border(left=thin, right=thin, top=Side(style="thin", color="FF000000"),
                          bottom=thin)
    with open(os.path.join(HERE, name + ".csv"), newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    wb = Workbook()
    ws = wb.active
    ws.title = layout["sheet"]
    width = len(rows[0])
    last = column_letter(width - 1)

    ws["A1"] = layout["sheet"]
    ws["A1"].font = Font(name=FONT, bold=True, size=16)
    ws["A1"].alignment = Alignment(horizontal="center", vertical="center")
    ws.merge_cells(f"A1:{last}1")
    ws.row_dimensions[1].height = 30
    unit = ws[f"{last}2"]
    unit.value = "单位：元"
    unit.font = Font(name=FONT, size=10)
    unit.alignment = Alignment(horizontal="right")

    # The row of each 行次 in each block, for the totals.
    line_rows = [{} for _ in layout["blocks"]]
    for r, record in enumerate(rows[1:], start=FIRST_ROW + 1):
        for b, (_, line_col, _) in enumerate(layout["blocks"]):
            if line_col < len(record) and record[line_col].isdigit():
                line_rows[b][int(record[line_col])] = r

    for c, text in enumerate(rows[0]):
        cell = ws.cell(row=FIRST_ROW, column=c + 1, value=text)
        cell.font = Font(name=FONT, bold=True)
        cell.fill = PatternFill("solid", fgColor="FFD9E1F2")
        cell.border = border
        cell.alignment = Alignment(horizontal="center", vertical="center", wrap_text=True)
    ws.row_dimensions[FIRST_ROW].height = 32

    for r, record in enumerate(rows[1:], start=FIRST_ROW + 1):
        for b, (label_col, line_col, figure_cols) in enumerate(layout["blocks"]):
            label = record[label_col]
            line = int(record[line_col]) if record[line_col].isdigit() else None
            total = is_total(label, line, layout["totals"])
            bold = total or is_heading(label) or label.startswith("审核")
            label_cell = ws.cell(row=r, column=label_col + 1, value=label or None)
            label_cell.font = Font(name=FONT, bold=bold)
            indent = 0 if bold or label.startswith(("加：", "减：")) else 1
            label_cell.alignment = Alignment(horizontal="left", indent=indent)
            line_cell = ws.cell(row=r, column=line_col + 1, value=line)
            line_cell.font = Font(name=FONT)
            line_cell.alignment = Alignment(horizontal="center")
            for c in figure_cols:
                cell = ws.cell(row=r, column=c + 1)
                if line in layout["totals"]:
                    letter = column_letter(c)
                    cell.value = "=" + re.sub(
                        r"\{(\d+)\}", lambda m: f"{letter}{line_rows[b][int(m.group(1))]}",
                        layout["totals"][line])
                elif is_check(record[c]):
                    # A check formula of the CSV, its cells moved down to where the workbook
                    # has them.
                    cell.value = moved_down(record[c], FIRST_ROW - 1)
                    cell.alignment = Alignment(horizontal="center")
                elif record[c]:
                    cell.value = record[c]  # the figure formula, as a formula cell
                cell.number_format = NUMBER_FORMAT
                cell.font = Font(name=FONT, bold=total)
            for c in [label_col, line_col] + figure_cols:
                ws.cell(row=r, column=c + 1).border = total_border if total else border

    lay_out_page(ws, layout["widths"], f"A{FIRST_ROW + 1}", FIRST_ROW, layout["landscape"])
    return save(wb, os.path.join(out_dir, name + ".xlsx"), "make_workbooks.py")


def lay_out_page(ws, widths, freeze, header_row, landscape):
    """The column widths, the frozen panes and the print setup: the header row repeated on every
    page, A4, one page wide."""
    for c, w in enumerate(widths):
        ws.column_dimensions[column_letter(c)].width = w
    ws.freeze_panes = freeze
    ws.print_title_rows = f"{header_row}:{header_row}"
    ws.page_setup.orientation = "landscape" if landscape else "portrait"
    ws.page_setup.paperSize = ws.PAPERSIZE_A4
    ws.page_setup.fitToWidth = 1
    ws.page_setup.fitToHeight = 0
    ws.sheet_properties.pageSetUpPr.fitToPage = True


def save(wb, path, script):
    """Saves the workbook with fixed document properties, so that it is the same every time it
    is made by `script`."""
    moment = datetime.datetime(2024, 1, 1)
    wb.properties.creator = "tallyweave examples/" + script
    wb.properties.created = moment
    wb.properties.modified = moment
    wb.save(path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=HERE, help="the folder to write the workbooks to")
    args = parser.parse_args()
    for name, layout in REPORTS.items():
        print(make(name, layout, args.out))


if __name__ == "__main__":
    main()
