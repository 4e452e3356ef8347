#!/usr/bin/env python3
"""Peak memory of filling a large workbook: 12 sheets of 5,000 figure cells each.

Makes the workbook (the standard library's zipfile, no spreadsheet program), fills it with the
test build's workbook_fill_driver under /usr/bin/time, and prints the peak resident size and the
time. Fails when the peak reaches 64 MB.

Usage: bench/workbook_memory.py BUILD/tests/workbook_fill_driver [SHEETS] [CELLS]
"""
import os
import subprocess
import sys
import tempfile
import zipfile

LIMIT_KB = 64 * 1024
MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"


def sheet_xml(cells):
    # Column A a number, column B a figure formula that adds it, column C a text figure formula
    # on every tenth row (a shared string), row by row.
    rows = []
    for r in range(1, cells + 1):
        text = f'<c r="C{r}" t="s"><v>0</v></c>' if r % 10 == 0 else ""
        rows.append(f'<row r="{r}"><c r="A{r}"><v>{r}.25</v></c>'
                    f'<c r="B{r}" s="1"><f>_xludf.期末("1001")*2+A{r}</f><v>0</v></c>{text}</row>')
    return (f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{MAIN_NS}"><sheetData>'
            + "".join(rows) + "</sheetData></worksheet>")


def make(path, sheets, cells):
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
            z.writestr(f"xl/worksheets/sheet{i}.xml", sheet_xml(cells))


def main():
    driver = sys.argv[1]
    sheets = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    cells = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    with tempfile.TemporaryDirectory() as tmp:
        template = os.path.join(tmp, "large.xlsx")
        make(template, sheets, cells)
        out = os.path.join(tmp, "filled.xlsx")
        run = subprocess.run(["/usr/bin/time", "-f", "%M %e", driver, template, out,
                              '期末("1001")=1234.5678', '期末("1002")=10'],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout, run.stderr, file=sys.stderr)
            return 1
        peak_kb, seconds = run.stderr.strip().splitlines()[-1].split()
        filled = run.stdout.split()[0]
        size = os.path.getsize(template)
        print(f"{sheets} sheets x {cells} rows ({filled} cells filled, template {size} bytes): "
              f"peak {int(peak_kb) / 1024:.1f} MB, {float(seconds):.2f} s")
        return 0 if int(peak_kb) < LIMIT_KB else 1


if __name__ == "__main__":
    sys.exit(main())
