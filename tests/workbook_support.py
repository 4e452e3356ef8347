"""What the workbook tests share: skipping when openpyxl or LibreOffice is missing, counted
checks, and LibreOffice reading a workbook into CSV files."""
import os
import shutil
import subprocess

SKIP = 77  # the exit status ctest takes for a skipped test


def find_soffice():
    """LibreOffice's program when openpyxl and LibreOffice are both installed; otherwise None,
    after printing the SKIP line that names what is missing."""
    try:
        import openpyxl  # noqa: F401
    except ImportError:
        print("SKIP: openpyxl is missing (Debian's python3-openpyxl; scripts/install-deps)")
        return None
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None:
        print("SKIP: LibreOffice is missing (Debian's libreoffice-calc-nogui; scripts/install-deps)")
    return soffice


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def equal(self, what, got, expected):
        if got == expected:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {what}: got {got!r}, expected {expected!r}")


def convert_to_csv(soffice, tmp, path, all_sheets=True):
    """LibreOffice opens PATH, recomputes its formulas and writes it into the folder TMP as CSV
    (UTF-8, values as stored): every sheet to NAME-SHEET.csv when ALL_SHEETS, else the first sheet
    to NAME.csv. Its profile is kept in TMP/profile. Returns the finished process."""
    profile = os.path.join(tmp, "profile")
    sheets = ",-1" if all_sheets else ""
    return subprocess.run(
        [soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{profile}",
         "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,"
         "false,false" + sheets, "--outdir", tmp, path],
        capture_output=True, text=True, timeout=240)
