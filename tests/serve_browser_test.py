"""The report page of `tallyweave serve` in a real headless Chromium: a token asked for once, the
balance sheet filled for months 1 to 12 and balanced, a figure's lines adding up to the cell
(a 摘要 that is markup shown as text), its twelve months drawn, the workbook downloaded, and the
page at phone width. Keeps a screenshot under the build folder.

Run as: serve_browser_test.py TALLYWEAVE BUILD_DIR. Exits 77 (skipped) only when Chromium and its
driver cannot start.
"""
import glob
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, make_books  # noqa: E402

SKIP = 77
TALLYWEAVE = BUILD_DIR = None
MARKUP = "<script>alert(1)</script>"
TOKEN = "page-token-1"


def start_browser(download_dir):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        print("skipped: selenium cannot be imported (%s)" % e)
        sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,1000"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
    })
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    try:
        return webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # no Chromium, no driver, or no way to start them here
        print("skipped: Chromium cannot start (%s)" % str(e).splitlines()[0])
        sys.exit(SKIP)


def units(text):
    """Money text as ten-thousandths."""
    negative = text.startswith("-")
    whole, _, fraction = text.lstrip("-").partition(".")
    n = int(whole) * 10000 + int((fraction + "0000")[:4])
    return -n if negative else n


class Page(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.downloads = os.path.join(cls.work, "downloads")
        os.mkdir(cls.downloads)
        books = make_books(TALLYWEAVE, cls.work)
        # The first voucher of the year on cash gets a 摘要 that is markup.
        with sqlite3.connect(books) as db:
            db.execute("UPDATE D2024Credence SET 摘要 = ? WHERE credence_id = (SELECT MIN(c.credence_id)"
                       " FROM D2024Credence c JOIN D2024CredenceItem i ON i.credence_id = c.credence_id"
                       " WHERE i.subject_id LIKE '1001%' AND c.credence_no > 0)", (MARKUP,))
            assert db.total_changes == 1
        cls.server = Server(TALLYWEAVE, books, 2024, "--token", TOKEN).__enter__()
        cls.browser = start_browser(cls.downloads)
        cls.browser.implicitly_wait(0)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.quit()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.work, ignore_errors=True)

    def wait(self, condition, timeout=60, what="the page"):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.browser, timeout).until(lambda d: condition(d),
                                                          "waiting for " + what)

    def fill_balance_sheet(self):
        """Opens the page, gives the token from the keyboard (asked for once) and fills the
        balance sheet for months 1 to 12."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select
        b = self.browser
        b.get(self.server.url.split()[-1])
        token = self.wait(lambda d: d.find_element(By.ID, "token").is_displayed() and
                          d.find_element(By.ID, "token"), what="the token form")
        token.send_keys(TOKEN, Keys.ENTER)
        self.wait(lambda d: "balance_sheet.csv" in
                  [o.get_attribute("value") for o in d.find_elements(By.CSS_SELECTOR, "#template option")],
                  what="the templates")
        Select(b.find_element(By.ID, "template")).select_by_value("balance_sheet.csv")
        for field, value in (("m1", "1"), ("m2", "12")):
            element = b.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        b.find_element(By.ID, "fill").click()
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#report button.figure"),
                  what="the filled report")
        self.assertFalse(b.find_element(By.ID, "token-form").is_displayed())

    def figure(self, label, label_column, column):
        """The figure button of the report's row `label` in `column`."""
        from selenium.webdriver.common.by import By
        for row in self.browser.find_elements(By.CSS_SELECTOR, "#report tr"):
            cells = row.find_elements(By.CSS_SELECTOR, "td, th")
            if len(cells) > column and cells[label_column].text == label:
                return cells[column].find_element(By.CSS_SELECTOR, "button.figure")
        self.fail("no row " + label)

    def test_the_page(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.common.exceptions import NoAlertPresentException
        b = self.browser
        self.fill_balance_sheet()
        figure = self.figure

        year_end = figure("资产总计", 0, 2).get_attribute("data-value")
        for column in (2, 3):  # the year-end and the year-start columns
            assets = figure("资产总计", 0, column)
            other = figure("负债和所有者权益（或股东权益）总计", 4, column + 4)
            self.assertNotEqual(units(assets.get_attribute("data-value")), 0)
            self.assertEqual(assets.get_attribute("data-value"), other.get_attribute("data-value"))
            self.assertEqual(assets.text, other.text)
            # Right-aligned and shown with grouping and two decimals.
            self.assertEqual(assets.find_element(By.XPATH, "..").value_of_css_property("text-align"),
                             "right")
            self.assertRegex(assets.text, r"^-?\d{1,3}(,\d{3})*\.\d{2}$")

        # A figure's lines, opened from the keyboard: their total is the cell.
        cash = figure("货币资金", 0, 2)
        cash.send_keys(Keys.ENTER)
        total = self.wait(lambda d: d.find_elements(By.ID, "lines-total") and
                          d.find_element(By.ID, "lines-total"), what="the lines")
        self.assertEqual(units(total.get_attribute("data-value")),
                         units(cash.get_attribute("data-value")))
        self.assertIn("equals the cell", b.find_element(By.ID, "lines-status").text)
        summaries = b.execute_script(
            "return [...document.querySelectorAll('#lines tbody td:nth-child(3)')]"
            ".map((td) => td.textContent)")
        self.assertIn(MARKUP, summaries)
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#lines script"), [])
        try:
            b.switch_to.alert
            self.fail("an alert was shown")
        except NoAlertPresentException:
            pass
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#chart svg rect")) == 12,
                  what="the chart of twelve months")
        b.save_screenshot(os.path.join(BUILD_DIR, "serve_page.png"))

        # The workbook, downloaded through the page (the token goes with it).
        b.find_element(By.ID, "download-xlsx").click()
        self.wait(lambda d: glob.glob(os.path.join(self.downloads, "*.xlsx")),
                  what="the downloaded workbook")
        path = glob.glob(os.path.join(self.downloads, "*.xlsx"))[0]
        time.sleep(0.5)  # the download is renamed into place when complete
        try:
            import openpyxl
        except ImportError:
            openpyxl = None
        if openpyxl:
            sheet = openpyxl.load_workbook(path).active
            values = {sheet.cell(row=r, column=1).value: sheet.cell(row=r, column=3).value
                      for r in range(1, sheet.max_row + 1)}
            self.assertAlmostEqual(values["资产总计"], units(year_end) / 10000,
                                   places=2)

        # At phone width the page itself does not scroll sideways; the report's table does.
        b.set_window_size(390, 844)
        time.sleep(0.3)
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"),
                             b.execute_script("return window.innerWidth"))
        b.save_screenshot(os.path.join(BUILD_DIR, "serve_page_phone.png"))


class PageOnBooksOfMoreDecimals(Page):
    """Books whose cash debits carry a fifth decimal: a figure's lines, the rounding rows of its
    statements among them, add up exactly to the cell."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        books = make_books(TALLYWEAVE, cls.work)
        with sqlite3.connect(books) as db:
            db.execute("UPDATE D2024CredenceItem SET lender_money = lender_money + 0.00006"
                       " WHERE subject_id LIKE '100%' AND lender_money <> 0")
        cls.server = Server(TALLYWEAVE, books, 2024, "--token", TOKEN).__enter__()
        cls.browser = start_browser(cls.work)
        cls.browser.implicitly_wait(0)

    def test_the_page(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        self.fill_balance_sheet()
        cash = self.figure("货币资金", 0, 2)
        cash.send_keys(Keys.ENTER)
        total = self.wait(lambda d: d.find_elements(By.ID, "lines-total") and
                          d.find_element(By.ID, "lines-total"), what="the lines")
        self.assertEqual(total.get_attribute("data-value"), cash.get_attribute("data-value"))
        self.assertIn("equals the cell", self.browser.find_element(By.ID, "lines-status").text)
        summaries = self.browser.execute_script(
            "return [...document.querySelectorAll('#lines tbody td:nth-child(3)')]"
            ".map((td) => td.textContent)")
        self.assertIn("rounding of the sum above", summaries)


def main():
    global TALLYWEAVE, BUILD_DIR
    TALLYWEAVE, BUILD_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
