#!/usr/bin/env python3
"""The workbook round trip through `tallyweave fill`, checked by other programs.

openpyxl makes a template with styles, a merged range, widths and heights, a second sheet, a SUM
and figure formulas as formula cells and as text cells; a calculation chain and stale cached
values are added as a spreadsheet program would leave them. `tallyweave fill` fills it on demo
books. Then: the figures are those of `tallyweave value`; every part but the rewritten ones is
byte-identical; openpyxl reads the sheets, merges, sizes and every cell's style back unchanged and
the figures as numbers; LibreOffice opens the filled file, recomputes the SUM (whose cached value
is gone) and it equals the sum of the filled figures.

Usage: workbook_roundtrip.py TALLYWEAVE. Exits 77 (skipped) when openpyxl or LibreOffice is
missing.
"""
import csv
import os
import subprocess
import sys
import tempfile
import zipfile
from decimal import Decimal

from workbook_support import SKIP, Checks, convert_to_csv, find_soffice

CODES = ["1001", "1002", "2202"]  # each asked for as 期末("CODE")
MAIN = "资产负债表"
NOTES = "Notes"


def make_template(path):
    import openpyxl
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Side

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = MAIN
    ws["A1"] = "资产负债表"
    ws["A1"].font = Font(bold=True, size=14)
    ws["A1"].alignment = Alignment(horizontal="center")
    ws.merge_cells("A1:C1")
    ws["A2"], ws["B2"] = "项目", "期末余额"
    for cell in (ws["A2"], ws["B2"]):
        cell.fill = PatternFill("solid", fgColor="FFDDEEFF")
        cell.font = Font(bold=True)
    ws["A3"], ws["B3"] = "货币资金", '=期末("1001")'
    ws["A4"], ws["B4"] = "应收账款", '=期末("1002")'
    ws["B4"].data_type = "s"  # a text cell that holds a figure formula
    ws["A5"], ws["B5"] = "调整", '=_xludf.期末("1001")*2-B4'
    ws["A6"], ws["B6"] = "合计", "=SUM(B3:B5)"
    thin = Side(style="thin")
    for row in range(3, 7):
        ws[f"B{row}"].number_format = "#,##0.0000"
        ws[f"B{row}"].border = Border(top=thin, bottom=thin)
    ws["B6"].font = Font(italic=True, color="FFFF0000")
    ws.column_dimensions["A"].width = 24
    ws.column_dimensions["B"].width = 18.5
    ws.row_dimensions[1].height = 28
    notes = wb.create_sheet(NOTES)
    notes["A1"], notes["B1"] = "差额", f"='{MAIN}'!B3+期末(\"2202\")"
    notes["A2"], notes["B2"] = 42, f"={MAIN}!B6*2"
    notes["B1"].number_format = "0.00"
    wb.save(path)

    # What a spreadsheet program leaves: cached values on formulas and a calculation chain.
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            if info.filename.startswith("xl/worksheets/"):
                data = data.replace(b"<v></v>", b"<v>0</v>").replace(b"<v />", b"<v>0</v>")
            elif info.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(
                    b"</Relationships>",
                    b'<Relationship Id="rIdCalc" Type="http://schemas.openxmlformats.org/'
                    b'officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>'
                    b"</Relationships>")
            elif info.filename == "[Content_Types].xml":
                data = data.replace(
                    b"</Types>",
                    b'<Override PartName="/xl/calcChain.xml" ContentType="application/'
                    b'vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>')
            z.writestr(info, data)
        z.writestr("xl/calcChain.xml",
                   '<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                   '<c r="B3" i="1"/><c r="B5"/><c r="B6"/><c r="B1" i="2"/><c r="B2"/>'
                   "</calcChain>")


def parts(path):
    with zipfile.ZipFile(path) as z:
        return [(info.filename, z.read(info)) for info in z.infolist()]


def style_of(cell):
    return (repr(cell.font), repr(cell.fill), repr(cell.border), repr(cell.alignment),
            cell.number_format, cell.protection.locked)


def figures(tool, books):
    """期末 of each code through `tallyweave value`, as the fill is asked for them."""
    out = {}
    for code in CODES:
        run = subprocess.run([tool, "value", "--db", books, "--year", "2024", "--subject", code,
                              "--type", "期末", "--months", "12"],
                             capture_output=True, text=True, check=True)
        out[f'期末("{code}")'] = Decimal(run.stdout.strip())
    return out


def main():
    tool = sys.argv[1]
    soffice = find_soffice()
    if soffice is None:
        return SKIP
    import openpyxl

    checks = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        template = os.path.join(tmp, "template.xlsx")
        filled = os.path.join(tmp, "filled.xlsx")
        books = os.path.join(tmp, "books.db")
        subprocess.run([tool, "demo-db", books, "--lines", "2000"], check=True,
                       stdout=subprocess.DEVNULL)
        make_template(template)
        before = parts(template)
        run = subprocess.run([tool, "fill", template, "--db", books, "--year", "2024",
                              "--months", "12", "-o", filled], capture_output=True, text=True)
        checks.equal("fill exit status", (run.returncode, run.stderr), (0, ""))
        if run.returncode != 0:
            return 1
        fig = figures(tool, books)
        checks.equal("template untouched", parts(template), before)

        # Byte identity of every part but the rewritten ones; the calculation chain is gone.
        after = parts(filled)
        checks.equal("part names", [name for name, _ in after],
                     [name for name, _ in before if name != "xl/calcChain.xml"])
        original = dict(before)
        changed = sorted(name for name, data in after if original.get(name) != data)
        checks.equal("changed parts", changed,
                     sorted(["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                             "xl/_rels/workbook.xml.rels", "[Content_Types].xml"]))

        # openpyxl: sheets, merges, sizes and every cell's style as in the template; figures as
        # numbers, the spreadsheet's formulas kept.
        old = openpyxl.load_workbook(template)
        new = openpyxl.load_workbook(filled)
        checks.equal("sheet names", new.sheetnames, old.sheetnames)
        for name in old.sheetnames:
            o, n = old[name], new[name]
            checks.equal(f"{name} merges", sorted(map(str, n.merged_cells.ranges)),
                         sorted(map(str, o.merged_cells.ranges)))
            checks.equal(f"{name} widths", {k: d.width for k, d in n.column_dimensions.items()},
                         {k: d.width for k, d in o.column_dimensions.items()})
            checks.equal(f"{name} heights", {k: d.height for k, d in n.row_dimensions.items()},
                         {k: d.height for k, d in o.row_dimensions.items()})
            checks.equal(f"{name} used range", n.dimensions, o.dimensions)
            for row in o.iter_rows():
                for cell in row:
                    checks.equal(f"{name}!{cell.coordinate} style", style_of(n[cell.coordinate]),
                                 style_of(cell))
        b3, b4 = fig['期末("1001")'], fig['期末("1002")']
        b5 = b3 * 2 - b4
        expected = {
            (MAIN, "A3"): "货币资金", (MAIN, "B3"): b3, (MAIN, "B4"): b4, (MAIN, "B5"): b5,
            (MAIN, "B6"): "=SUM(B3:B5)", (NOTES, "B1"): b3 + fig['期末("2202")'],
            (NOTES, "A2"): 42, (NOTES, "B2"): f"={MAIN}!B6*2",
        }
        for (sheet, ref), value in expected.items():
            got = new[sheet][ref].value
            if isinstance(value, Decimal):
                got = Decimal(str(got)) if isinstance(got, (int, float)) else got
            checks.equal(f"{sheet}!{ref} value", got, value)

        # LibreOffice: opens the file, recomputes the spreadsheet's formulas, and the SUM is the
        # sum of the filled figures. Every sheet goes to its own CSV, values as stored; the
        # spreadsheet computes in binary floating point, so its results are compared at four
        # decimals.
        convert = convert_to_csv(soffice, tmp, filled)
        sheets = {}
        for name in (MAIN, NOTES):
            csv_path = os.path.join(tmp, f"filled-{name}.csv")
            if not os.path.exists(csv_path):
                checks.equal(f"LibreOffice wrote {csv_path}", convert.stdout + convert.stderr, "")
                continue
            with open(csv_path, newline="", encoding="utf-8") as f:
                sheets[name] = list(csv.reader(f))
        if MAIN in sheets:
            total = b3 + b4 + b5
            checks.equal("LibreOffice SUM", round(Decimal(sheets[MAIN][5][1]), 4), total)
            checks.equal("LibreOffice figure", Decimal(sheets[MAIN][2][1]), b3)
            checks.equal("LibreOffice title", sheets[MAIN][0][0], "资产负债表")
        if NOTES in sheets:
            checks.equal("LibreOffice cross-sheet formula",
                         round(Decimal(sheets[NOTES][1][1]), 4), (b3 + b4 + b5) * 2)

    print(f"workbook round trip: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
