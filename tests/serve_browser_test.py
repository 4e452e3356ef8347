"""The report page of `tallyweave serve` in a real headless Chromium, as an accountant uses it: a
token asked for in words, the page in Chinese with an English switch that is remembered, the
balance sheet with its heading and totals (every figure's panel titled with its own row and
column), the workbook template in its own layout with drill-down, the lines of a figure of more
than 10,000 lines a page at a time (paging, filter, running balance), months refused before they
are asked for, the page at phone width, markup from the books and templates shown as text, and a
group's consolidation worksheet with its company columns and the lines of its cells, each line
named with its book. Keeps screenshots at desktop and phone width under the build folder.

Run as: serve_browser_test.py TALLYWEAVE BUILD_DIR. Exits 77 (skipped) only when Chromium and its
driver cannot start.
"""
import csv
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
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
MARKUP = "<img src=x onerror=alert(1)>"
TOKEN = "page-token-1"
COMPANY = "测试贸易有限公司"


def start_browser(download_dir, profile_dir):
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
    for arg in ("--headless=new", "--disable-dev-shm-usage", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--window-size=1280,1000", "--user-data-dir=" + profile_dir):
        options.add_argument(arg)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium does not start as root without it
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


class PageTest(unittest.TestCase):
    """A server and a browser for the tests of a class; `make_books`, `books_option` and
    `server_args` say which."""

    books_option = "--db"

    def server_args(cls):
        return ()

    @classmethod
    def make_books(cls, work):
        return make_books(TALLYWEAVE, work)

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.downloads = os.path.join(cls.work, "downloads")
        os.mkdir(cls.downloads)
        books = cls.make_books(cls.work)
        cls.server = Server(TALLYWEAVE, books, 2024, *cls.server_args(cls),
                            books=cls.books_option).__enter__()
        try:
            cls.browser = start_browser(cls.downloads, os.path.join(cls.work, "profile"))
        except BaseException:
            cls.server.__exit__(None, None, None)
            raise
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

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def by_id(self, element_id):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.ID, element_id)

    def open_page(self):
        from selenium.webdriver.common.by import By
        self.browser.get(self.server.url.split()[-1])
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#template option"),
                  what="the templates")

    def fill(self, template, m1="1", m2="12"):
        """Fills `template` for months m1 to m2 (empty: not given) and waits for the statement."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        before = self.js("return window.performance.getEntriesByType('resource')"
                         ".filter((e) => e.name.includes('/api/fill')).length")
        Select(self.by_id("template")).select_by_value(template)
        for field, value in (("m1", m1), ("m2", m2)):
            element = self.by_id(field)
            element.clear()
            if value:
                element.send_keys(value)
        self.by_id("fill").click()
        self.wait(lambda d: self.js(
            "return window.performance.getEntriesByType('resource')"
            ".filter((e) => e.name.includes('/api/fill')).length") > before and
            d.find_elements(By.CSS_SELECTOR, "#statement td[data-value]") and
            "…" not in d.find_element(By.ID, "status").text, what="the filled report")

    def figure_cell(self, row_label, column_header):
        """The figure cell of the statement whose row and column are these, found by the page's
        own title of it."""
        for cell in self.browser.find_elements("css selector", "#statement td[data-value]"):
            buttons = cell.find_elements("css selector", "button.figure")
            if buttons and buttons[0].get_attribute("data-title") == row_label + " · " + column_header:
                return cell, buttons[0]
        self.fail("no figure %s · %s" % (row_label, column_header))

    def open_lines(self, button):
        """Opens a figure's panel from the keyboard and waits for its lines."""
        from selenium.webdriver.common.keys import Keys
        button.send_keys(Keys.ENTER)
        return self.wait(lambda d: d.find_elements("id", "lines-total") and
                         "…" not in d.find_element("id", "lines-status").text and
                         d.find_element("id", "lines-total"), what="the lines")

    def close_panel(self):
        from selenium.webdriver.common.keys import Keys
        self.by_id("figure").send_keys(Keys.ESCAPE)
        self.wait(lambda d: not d.find_element("id", "figure").is_displayed(), what="the panel to close")

    PHONE_WIDTH = 390

    def phone(self, on):
        if on:
            self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": self.PHONE_WIDTH, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        else:
            self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        time.sleep(0.3)

    def no_sideways_scrolling(self, what):
        """The document is as wide as the viewport, and at phone width the viewport is the
        phone's (a page too wide for a phone widens its viewport instead of scrolling)."""
        width, viewport, phone = self.js(
            "return [document.documentElement.scrollWidth, window.innerWidth,"
            " window.matchMedia('(max-width: 48rem)').matches]")
        self.assertEqual(width, viewport, what)
        if phone:
            self.assertEqual(viewport, self.PHONE_WIDTH, what)

    def screenshot(self, name):
        self.browser.save_screenshot(os.path.join(BUILD_DIR, name))


class Page(PageTest):
    """The demo books behind a token, on a server that names the company; a voucher's 摘要 and a
    subject's name are markup, and so is a row label of a template of its own."""

    def server_args(cls):
        templates = os.path.join(cls.work, "templates")
        os.mkdir(templates)
        for name in ("balance_sheet.csv", "balance_sheet.xlsx", "income_statement.csv"):
            shutil.copy(os.path.join(EXAMPLES, name), templates)
        with open(os.path.join(templates, "markup.csv"), "w", encoding="utf-8") as f:
            f.write('项目,行次,期末余额\n%s,1,"=期末(""1001"")"\n' % MARKUP)
        with open(os.path.join(templates, "checks.csv"), "w", encoding="utf-8") as f:
            f.write('项目,行次,期末余额\n库存现金,1,"=期末(""1001"")"\n'
                    '审核,,"=审核(C2 = 0, ""库存现金应为零"")"\n')
        return ("--token", TOKEN, "--templates", templates, "--company", COMPANY)

    @classmethod
    def make_books(cls, work):
        books = make_books(TALLYWEAVE, work)
        with sqlite3.connect(books) as db:
            db.execute("UPDATE D2024Credence SET 摘要 = ? WHERE credence_id = (SELECT MIN(c.credence_id)"
                       " FROM D2024Credence c JOIN D2024CredenceItem i ON i.credence_id = c.credence_id"
                       " WHERE i.subject_id LIKE '1001%' AND c.credence_no > 0)", (MARKUP,))
            assert db.total_changes == 1
            db.execute("UPDATE D2024Subject SET 科目名称 = ? WHERE 科目代码 = '1131'", (MARKUP,))
        return books

    def setUp(self):
        # Each test starts from the page as a new visitor finds it, token given.
        from selenium.webdriver.common.keys import Keys
        self.browser.get(self.server.url.split()[-1])
        token = self.wait(lambda d: (d.find_element("id", "token").is_displayed() or
                                     d.find_elements("css selector", "#template option")) and
                          d.find_element("id", "token"), what="the token form or the templates")
        if token.is_displayed():
            token.send_keys(TOKEN, Keys.ENTER)
        self.wait(lambda d: d.find_elements("css selector", "#template option"), what="the templates")

    def test_the_token_is_asked_for_in_words_and_the_language_is_remembered(self):
        from selenium.webdriver.common.keys import Keys
        self.js("sessionStorage.clear(); localStorage.clear()")
        self.browser.get(self.server.url.split()[-1])
        token = self.wait(lambda d: d.find_element("id", "token").is_displayed() and
                          d.find_element("id", "token"), what="the token form")
        prompt = self.by_id("token-prompt").text
        self.assertIn("令牌", prompt)
        self.assertNotIn("Bearer", prompt)
        self.assertEqual(self.js("return document.documentElement.lang"), "zh-CN")
        self.assertNotIn("Bearer", self.by_id("status").text)
        token.send_keys("not-the-token", Keys.ENTER)
        self.wait(lambda d: "令牌不对" in self.by_id("status").text, what="the wrong token refused")
        token = self.wait(lambda d: d.find_element("id", "token").is_displayed() and
                          d.find_element("id", "token"), what="the token form again")
        token.send_keys(TOKEN, Keys.ENTER)
        self.wait(lambda d: d.find_elements("css selector", "#template option"), what="the templates")
        self.assertEqual(self.by_id("fill").text, "生成报表")
        self.by_id("language").click()
        self.assertEqual(self.by_id("fill").text, "Fill")
        # Remembered: a new visit opens in English, the token asked for once per tab.
        self.browser.get(self.server.url.split()[-1])
        self.wait(lambda d: d.find_elements("css selector", "#template option"), what="the templates")
        self.assertEqual(self.js("return document.documentElement.lang"), "en")
        self.assertEqual(self.by_id("fill").text, "Fill")
        self.assertFalse(self.by_id("token-form").is_displayed())
        self.by_id("language").click()
        self.assertEqual(self.by_id("fill").text, "生成报表")

    def test_every_figure_is_titled_with_its_own_row_and_column(self):
        """On both halves of the balance sheet: the panel and the button name the figure's own
        row label and column header, as the template has them."""
        self.fill("balance_sheet.csv")
        with open(os.path.join(EXAMPLES, "balance_sheet.csv"), encoding="utf-8", newline="") as f:
            grid = list(csv.reader(f))
        cells = self.js("""
            const out = [];
            for (const td of document.querySelectorAll('#statement td[data-value]')) {
              const button = td.querySelector('button.figure');
              if (button) button.click();
              out.push({row: Number(td.dataset.row), column: Number(td.dataset.column),
                        value: td.dataset.value, button: Boolean(button),
                        title: button ? document.getElementById('figure-title').textContent : '',
                        label: button ? button.getAttribute('aria-label') : ''});
            }
            document.getElementById('close-figure').click();
            return out;""")
        figures = [(r, c) for r, row in enumerate(grid) for c, text in enumerate(row)
                   if text.startswith("=") and not text.startswith("=审核")]
        self.assertEqual(sorted((c["row"], c["column"]) for c in cells), sorted(figures))
        clickable = [c for c in cells if c["button"]]
        self.assertTrue(any(c["column"] >= 4 for c in clickable))  # the right half has some
        for cell in cells:
            if not cell["button"]:
                self.assertEqual(units(cell["value"]), 0, cell)  # only zero is plain text
                continue
            label = grid[cell["row"]][0 if cell["column"] < 4 else 4]
            expected = label + " · " + grid[0][cell["column"]]
            self.assertEqual(cell["title"], expected, cell)
            self.assertTrue(cell["label"].startswith(expected + ": "), cell)

    def test_the_statement_reads_as_a_statement(self):
        from selenium.webdriver.common.keys import Keys
        from selenium.common.exceptions import NoAlertPresentException
        self.fill("balance_sheet.csv")
        self.assertEqual(self.by_id("report-title").text, "balance_sheet")
        self.assertEqual(self.by_id("report-company").text, "编制单位：" + COMPANY)
        self.assertEqual(self.by_id("report-period").text, "2024年1月至12月")
        self.assertEqual(self.by_id("report-unit").text, "单位：元")
        # Totals are set apart; the two totals balance.
        assets, assets_button = self.figure_cell("资产总计", "期末余额")
        other, _ = self.figure_cell("负债和所有者权益（或股东权益）总计", "期末余额")
        self.assertEqual(assets.get_attribute("data-value"), other.get_attribute("data-value"))
        self.assertIn("total", assets.get_attribute("class"))
        self.assertEqual(assets.value_of_css_property("font-weight"), "700")
        self.assertEqual(assets.value_of_css_property("text-align"), "right")
        self.assertRegex(assets_button.text, r"^-?\d{1,3}(,\d{3})*\.\d{2}$")
        plain, _ = self.figure_cell("货币资金", "期末余额")
        self.assertNotIn("total", plain.get_attribute("class"))
        # A zero is plain text, or blank when asked for (remembered).
        zeros = self.js("return [...document.querySelectorAll('#statement span.zero')]"
                        ".map((s) => s.textContent)")
        self.assertTrue(zeros and set(zeros) == {"0.00"}, zeros)
        self.by_id("zero-blank").click()
        self.assertEqual(set(self.js("return [...document.querySelectorAll('#statement span.zero')]"
                                     ".map((s) => s.textContent)")), {""})
        self.by_id("zero-blank").click()

        # A figure's lines, opened from the keyboard: their total is the cell, a 摘要 that is
        # markup is text, the twelve months are drawn with their axes, the request in words.
        cash, button = self.figure_cell("货币资金", "期末余额")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"), cash.get_attribute("data-value"))
        self.assertIn("明细合计等于单元格数字", self.by_id("lines-status").text)
        summaries = self.js("return [...document.querySelectorAll('#lines tbody td.summary')]"
                            ".map((td) => td.textContent)")
        self.assertIn(MARKUP, summaries)
        request = self.by_id("figure-request").text
        self.assertIn("1001 库存现金", request)
        self.assertIn("期末余额", request)
        self.assertIn("2024年1月至12月", request)
        self.assertNotIn("{", request)
        self.wait(lambda d: len(d.find_elements("css selector", "#chart svg rect.bar")) == 12,
                  what="the chart of twelve months")
        ticks = self.js("return [...document.querySelectorAll('#chart text.tick')]"
                        ".map((t) => t.textContent)")
        self.assertIn("1月", ticks)
        self.assertTrue(any("万" in t for t in ticks), ticks)
        self.assertEqual(len(self.browser.find_elements("css selector", "#chart circle title")), 12)
        self.screenshot("serve_page_lines.png")
        # The lines' workbook, downloaded through the page (the token goes with it).
        self.by_id("lines-xlsx").click()
        self.wait(lambda d: glob.glob(os.path.join(self.downloads, "lines-*.xlsx")),
                  what="the downloaded lines")
        self.close_panel()
        self.assertEqual(self.js("return document.activeElement.dataset.value"),
                         cash.get_attribute("data-value"))
        self.screenshot("serve_page.png")
        try:
            self.browser.switch_to.alert
            self.fail("an alert was shown")
        except NoAlertPresentException:
            pass

    def test_failed_checks_stand_at_the_top(self):
        self.fill("checks.csv")
        box = self.by_id("checks")
        self.assertTrue(box.is_displayed())
        cash = self.browser.find_element("css selector", "#statement td[data-value]")
        failed = self.by_id("checks-list").text
        self.assertIn("C3：库存现金应为零", failed)
        self.assertIn("C2 = 0 不成立", failed)
        self.assertIn("差额 " + cash.text, failed)
        self.assertNotIn("does not hold", failed)
        self.assertEqual(box.location["y"] < self.by_id("statement").location["y"], True)
        marked = self.browser.find_elements("css selector", "#statement td.check-failed")
        self.assertEqual(len(marked), 1)
        # The balance sheet's own checks hold: nothing at the top, the cells marked as holding.
        self.fill("balance_sheet.csv")
        self.assertFalse(self.by_id("checks").is_displayed())
        self.assertIn("2 项核对均通过", self.by_id("report-note").text)
        self.assertEqual(len(self.browser.find_elements("css selector", "#statement td.check-ok")), 2)

    def test_months_refused_and_months_defaulted(self):
        """A reversed range is refused before it is asked for; months left out are the current
        month, and the heading says so."""
        self.fill("balance_sheet.csv")
        asked = self.js("return window.performance.getEntriesByType('resource')"
                        ".filter((e) => e.name.includes('/api/fill')).length")
        from selenium.webdriver.support.ui import Select
        Select(self.by_id("template")).select_by_value("income_statement.csv")
        for field, value in (("m1", "5"), ("m2", "3")):
            self.by_id(field).clear()
            self.by_id(field).send_keys(value)
        self.by_id("fill").click()
        self.assertIn("起始月 5 在终止月 3 之后", self.by_id("status").text)
        self.assertEqual(self.by_id("m1").get_attribute("aria-invalid"), "true")
        time.sleep(0.3)
        self.assertEqual(self.js("return window.performance.getEntriesByType('resource')"
                                 ".filter((e) => e.name.includes('/api/fill')).length"), asked)
        self.assertEqual(self.by_id("report-title").text, "balance_sheet")  # nothing replaced
        self.fill("income_statement.csv", "", "")
        month = time.localtime().tm_mon
        self.assertEqual(self.by_id("report-period").text,
                         "2024年%d月（未指定月份，按当前月份）" % month)

    def test_the_workbook_in_its_own_layout(self):
        self.fill("balance_sheet.xlsx")
        # The title is the workbook's title cell, not repeated in the table; so is the unit.
        self.assertEqual(self.by_id("report-title").text, "资产负债表")
        texts = self.js("return [...document.querySelectorAll('#statement td, #statement th')]"
                        ".map((c) => c.textContent)")
        self.assertNotIn("资产负债表", texts)
        self.assertNotIn("单位：元", texts)
        # The header's shading and bold, the column widths, the totals in bold.
        header = self.browser.find_element("css selector", "#statement thead th")
        self.assertEqual(header.value_of_css_property("background-color"), "rgba(217, 225, 242, 1)")
        self.assertEqual(header.value_of_css_property("font-weight"), "700")
        widths = self.js("return [...document.querySelectorAll('#statement col')]"
                         ".map((c) => c.getBoundingClientRect().width)")
        self.assertGreater(widths[0], 3 * widths[1])  # 26 characters against 6
        # The workbook's totals are its own SUMs, shown in bold: their panel names the formula
        # and the cells it adds, which add up to it, each opening its own lines (and Back
        # returning to the total).
        total, button = self.figure_cell("流动资产合计", "期末余额")
        self.assertEqual(total.value_of_css_property("font-weight"), "700")
        button.click()
        self.wait(lambda d: d.find_element("id", "composition").is_displayed(), what="the sum")
        self.assertEqual(self.by_id("composition-formula").text, "=SUM(C5:C14)")
        parts = self.js("return [...document.querySelectorAll('#composition-parts tbody tr')]"
                        ".map((tr) => [tr.cells[0].textContent, tr.cells[1].dataset.value])")
        self.assertEqual(parts[0][0], "货币资金 · 期末余额")
        self.assertEqual(len(parts), 10)
        self.assertEqual(sum(units(v) for _, v in parts), units(total.get_attribute("data-value")))
        self.browser.find_element("css selector", "#composition-parts button.figure").click()
        lines = self.wait(lambda d: d.find_elements("id", "lines-total") and
                          d.find_element("id", "lines-total"), what="the part's lines")
        self.assertEqual(lines.get_attribute("data-value"), parts[0][1])
        self.by_id("figure-back").click()
        self.wait(lambda d: d.find_element("id", "composition").is_displayed(), what="back")
        self.close_panel()
        # A figure cell drills down like a CSV template's, its lines adding up to the cell.
        cash, button = self.figure_cell("货币资金", "期末余额")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"), cash.get_attribute("data-value"))
        self.assertIn("明细合计等于单元格数字", self.by_id("lines-status").text)
        self.close_panel()
        self.screenshot("serve_page_workbook.png")

    def test_markup_is_text_everywhere(self):
        from selenium.common.exceptions import NoAlertPresentException
        self.fill("markup.csv")
        labels = self.js("return [...document.querySelectorAll('#statement td.label')]"
                         ".map((td) => td.textContent)")
        self.assertIn(MARKUP, labels)
        _, button = self.figure_cell(MARKUP, "期末余额")
        self.assertEqual(self.open_lines(button).get_attribute("data-value"),
                         button.get_attribute("data-value"))
        self.assertIn(MARKUP, self.js("return [...document.querySelectorAll('#lines td.summary')]"
                                      ".map((td) => td.textContent)"))
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)
        try:
            self.browser.switch_to.alert
            self.fail("an alert was shown")
        except NoAlertPresentException:
            pass

    def test_the_trial_balance(self):
        """From the menu: the subjects as a tree whose children sum to their parent, totals that
        tie, a search by name, and a row's lines."""
        from selenium.common.exceptions import NoAlertPresentException
        self.by_id("tab-trial").click()
        self.wait(lambda d: d.find_elements("css selector", "#trial tbody tr"),
                  what="the trial balance")
        self.assertIn("借贷平衡", self.by_id("tb-ties").text)
        self.assertEqual(self.by_id("tb-period").text, "2024年1月至12月")
        top = self.js("return [...document.querySelectorAll('#trial tbody tr')]"
                      ".map((tr) => tr.dataset.level)")
        self.assertEqual(set(top), {"1"})  # collapsed: the top-level subjects
        toggle = self.browser.find_element(
            "css selector", '#trial tr[data-code="1002"] button.toggle')
        self.assertEqual(toggle.get_attribute("aria-expanded"), "false")
        toggle.click()
        self.wait(lambda d: d.find_elements("css selector", '#trial tr[data-level="2"]'),
                  what="the children of 1002")

        def figures(code):
            return self.js("""return Object.fromEntries([...document.querySelectorAll(
                '#trial tr[data-code="' + arguments[0] + '"] td[data-key]')].map(
                (td) => [td.dataset.key, td.dataset.value]))""", code)

        children = self.js("return [...document.querySelectorAll('#trial tbody tr')]"
                           ".filter((tr) => tr.dataset.level === '2' && "
                           "tr.dataset.code.startsWith('1002')).map((tr) => tr.dataset.code)")
        self.assertTrue(children)
        parent = figures("1002")
        for key in ("debit", "credit"):
            self.assertEqual(sum(units(figures(c)[key]) for c in children), units(parent[key]), key)
        for side in ("opening", "closing"):
            net = lambda f: units(f[side + "_debit"]) - units(f[side + "_credit"])  # noqa: E731
            self.assertEqual(sum(net(figures(c)) for c in children), net(parent), side)
        # A row's lines add up to its figure.
        button = self.browser.find_element(
            "css selector", '#trial tr[data-code="1002"] td[data-key="debit"] button.figure')
        total = self.open_lines(button)
        self.assertEqual(units(total.get_attribute("data-value")), units(parent["debit"]))
        self.close_panel()
        # A search by name finds 1122 (and shows it under nothing collapsed).
        self.by_id("tb-search").send_keys("应收账款")
        self.wait(lambda d: d.find_elements("css selector", '#trial tr.found[data-code="1122"]'),
                  what="1122 found")
        self.assertIn("找到", self.by_id("tb-status").text)
        self.js("document.getElementById('tb-search').value = ''")
        self.by_id("tb-search").send_keys("1131")
        names = self.js("return [...document.querySelectorAll('#trial td.name')]"
                        ".map((td) => td.textContent)")
        self.assertIn(MARKUP, names)
        self.assertEqual(self.js("return document.querySelectorAll('img').length"), 0)
        try:
            self.browser.switch_to.alert
            self.fail("an alert was shown")
        except NoAlertPresentException:
            pass
        self.js("const s = document.getElementById('tb-search'); s.value = '';"
                "s.dispatchEvent(new Event('input'))")
        self.browser.find_element("css selector", '#trial tr[data-code="2221"] button.toggle').click()
        self.assertEqual(self.by_id("tb-company").text, "编制单位：" + COMPANY)
        self.js("window.scrollTo(0, 0)")
        self.screenshot("serve_trial_balance.png")
        self.by_id("tab-report").click()

    def test_phone_width(self):
        """A two-sided statement stacks its halves, the lines become cards, and the page never
        scrolls sideways."""
        self.phone(True)
        try:
            self.fill("balance_sheet.csv")
            self.assertEqual(len(self.browser.find_elements("css selector", "#statement table")), 2)
            self.no_sideways_scrolling("the balance sheet")
            self.screenshot("serve_page_phone.png")
            _, button = self.figure_cell("货币资金", "期末余额")
            self.open_lines(button)
            self.no_sideways_scrolling("the lines")
            panel = self.js("const p = document.getElementById('figure');"
                            "return [p.scrollWidth, p.clientWidth]")
            self.assertLessEqual(panel[0], panel[1])
            self.assertEqual(self.browser.find_element("css selector", "#lines tbody tr")
                             .value_of_css_property("display"), "grid")
            self.screenshot("serve_page_phone_lines.png")
            self.close_panel()
            self.fill("balance_sheet.xlsx")
            self.no_sideways_scrolling("the workbook")
        finally:
            self.phone(False)


class PageOnAFigureOfManyLines(PageTest):
    """Books of 10^5 lines: 应收账款's closing balance has more than 10,000 lines."""

    @classmethod
    def make_books(cls, work):
        return make_books(TALLYWEAVE, work, lines=100000)

    def test_paging_filter_and_running_balance(self):
        self.open_page()
        self.fill("balance_sheet.csv")
        cell, button = self.figure_cell("应收账款", "期末余额")
        value = cell.get_attribute("data-value")
        # How long the first page takes to show, from the click (measured, not a limit here).
        elapsed = self.browser.execute_async_script("""
            const [button, done] = arguments;
            const start = performance.now();
            button.click();
            (function poll() {
              if (document.querySelectorAll('#lines tbody tr').length &&
                  document.getElementById('lines-total')) done(performance.now() - start);
              else requestAnimationFrame(poll);
            })();""", button)
        print("the first page of the lines of 应收账款 showed %.0f ms after the click" % elapsed)
        status = self.by_id("lines-status").text
        count = int(status.split("共 ")[1].split(" 行")[0])
        self.assertGreater(count, 10000)
        self.assertEqual(len(self.browser.find_elements("css selector", "#lines tbody tr")), 200)
        self.assertEqual(self.by_id("lines-total").get_attribute("data-value"), value)
        first_page = self.js("return document.querySelector('#lines tbody tr').textContent")

        def page_text():
            return self.by_id("lines-page").text

        self.by_id("lines-next").click()
        self.wait(lambda d: page_text().startswith("第 2 /"), what="page 2")
        self.assertIn("显示第 201–400 行", self.by_id("lines-status").text)
        self.assertNotEqual(self.js("return document.querySelector('#lines tbody tr').textContent"),
                            first_page)
        # The last page in date order: the running balance ends at the figure.
        self.by_id("lines-last").click()
        self.wait(lambda d: page_text().split("/ ")[1].startswith(page_text().split(" ")[1]),
                  what="the last page")
        running = self.js("const cells = document.querySelectorAll('#lines tbody td.running');"
                          "return cells[cells.length - 1].dataset.value")
        self.assertEqual(units(running), units(value))
        # The filter: every line shown has it in its 摘要, fewer lines are found, and the total
        # stays the figure.
        self.by_id("lines-filter").send_keys("收回")
        self.wait(lambda d: "筛出" in self.by_id("lines-status").text, what="the filtered lines")
        summaries = self.js("return [...document.querySelectorAll('#lines tbody td.summary')]"
                            ".map((td) => td.textContent)")
        self.assertTrue(summaries)
        self.assertTrue(all("收回" in s for s in summaries), summaries[:5])
        found = int(self.by_id("lines-status").text.split("筛出 ")[1].split(" 行")[0])
        self.assertLess(found, count)
        self.assertEqual(self.by_id("lines-total").get_attribute("data-value"), value)
        # Largest amounts first, whatever their sign: no running balance, amounts in order.
        from selenium.webdriver.support.ui import Select
        Select(self.by_id("lines-sort")).select_by_value("-amount")
        self.wait(lambda d: "no-running" in self.by_id("lines").get_attribute("class") and
                  "读取" not in self.by_id("lines-status").text, what="the lines by amount")
        amounts = self.js("return [...document.querySelectorAll('#lines tbody td.amount')]"
                          ".map((td) => td.dataset.value)")
        sizes = [abs(units(a)) for a in amounts]
        self.assertEqual(sizes, sorted(sizes, reverse=True))
        self.screenshot("serve_page_many_lines.png")


class PageOnBooksOfMoreDecimals(PageTest):
    """Books whose cash debits carry a fifth decimal: a figure's lines, the rounding rows of its
    statements among them, add up exactly to the cell."""

    @classmethod
    def make_books(cls, work):
        books = make_books(TALLYWEAVE, work)
        with sqlite3.connect(books) as db:
            db.execute("UPDATE D2024CredenceItem SET lender_money = lender_money + 0.00006"
                       " WHERE subject_id LIKE '100%' AND lender_money <> 0")
        return books

    def test_the_lines_total_the_cell(self):
        self.open_page()
        self.fill("balance_sheet.csv")
        cash, button = self.figure_cell("货币资金", "期末余额")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"), cash.get_attribute("data-value"))
        self.assertIn("明细合计等于单元格数字", self.by_id("lines-status").text)
        # Every page's rows, the rounding rows among them, end at the figure in their balance.
        self.by_id("lines-last").click()
        self.wait(lambda d: self.by_id("lines-page").text.split("/ ")[1] ==
                  self.by_id("lines-page").text.split(" ")[1] + " 页", what="the last page")
        summaries = self.js("return [...document.querySelectorAll('#lines tbody td.summary')]"
                            ".map((td) => td.textContent)")
        self.assertIn("上列合计的舍入", summaries)
        running = self.js("const cells = document.querySelectorAll('#lines tbody td.running');"
                          "return cells[cells.length - 1].dataset.value")
        self.assertEqual(units(running), units(cash.get_attribute("data-value")))


class PageOnAGroup(PageTest):
    """The demo group's books (a parent and two subsidiaries) and the consolidation worksheet:
    its company columns, and the lines of a company's cell and of a 合计 over every company, each
    line named with its book."""

    books_option = "--books-file"
    BOOKS = ["总公司", "华东子公司", "华南子公司"]

    @classmethod
    def make_books(cls, work):
        import subprocess
        folder = os.path.join(work, "group")
        subprocess.run([TALLYWEAVE, "demo-db", "--group", folder], check=True,
                       stdout=subprocess.DEVNULL)
        return os.path.join(folder, "books.json")

    def server_args(cls):
        templates = os.path.join(cls.work, "templates")
        os.mkdir(templates)
        for name in ("group_balance_sheet.xlsx", "balance_sheet.csv"):
            shutil.copy(os.path.join(EXAMPLES, name), templates)
        return ("--templates", templates, "--company", "示范集团")

    def lines(self):
        return self.js("return [...document.querySelectorAll('#lines tbody tr')].map((tr) => ({"
                       "book: tr.querySelector('td.book').textContent,"
                       "amount: tr.querySelector('td.amount').dataset.value}))")

    def request_text(self):
        return self.js("return [...document.querySelectorAll('#figure-request dt')]"
                       ".map((dt) => dt.textContent + '：' + dt.nextElementSibling.textContent)")

    def test_the_worksheet_and_its_lines_across_books(self):
        self.open_page()
        self.fill("group_balance_sheet.xlsx", "12", "12")
        self.assertEqual(self.by_id("report-company").text, "编制单位：示范集团")
        self.assertEqual(self.by_id("report-books").text, "账套：总公司、华东子公司、华南子公司")
        headers = self.js("return [...document.querySelectorAll('#statement thead th')]"
                          ".map((th) => th.textContent)")
        self.assertEqual(headers[2:6], self.BOOKS + ["合计"])
        self.assertIn("核对均通过", self.by_id("report-note").text)
        self.screenshot("serve_page_group.png")
        # A company's cell: every line is that book's (one page holds them), named in a column of
        # its own, and they add up to the cell; the request names the book.
        company = {}
        for book in self.BOOKS:
            company[book], _ = self.figure_cell("固定资产", book)
        _, button = self.figure_cell("固定资产", "华东子公司")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"),
                         company["华东子公司"].get_attribute("data-value"))
        self.assertIn("明细合计等于单元格数字", self.by_id("lines-status").text)
        lines = self.lines()
        self.assertTrue(lines)
        self.assertEqual({line["book"] for line in lines}, {"华东子公司"})
        self.assertTrue(self.browser.find_element("css selector", "#lines thead th.book")
                        .is_displayed())
        self.assertIn("账套：华东子公司", self.request_text())
        self.close_panel()
        # The 合计 of every company: each book's lines, named, in date order across the books,
        # add up to that company's cell, and all of them to the 合计.
        cell, button = self.figure_cell("固定资产", "合计")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"), cell.get_attribute("data-value"))
        self.assertIn("明细合计等于单元格数字", self.by_id("lines-status").text)
        lines = self.lines()
        self.assertEqual({line["book"] for line in lines}, set(self.BOOKS))
        for book in self.BOOKS:
            self.assertEqual(sum(units(l["amount"]) for l in lines if l["book"] == book),
                             units(company[book].get_attribute("data-value")), book)
        request = self.request_text()
        self.assertIn("账套：总公司 + 华东子公司 + 华南子公司", request)
        self.assertIn("公式：=SUM(C19:E19)", request)
        self.screenshot("serve_page_group_lines.png")
        # Its formula opens what it adds, the company cells; Back returns to its lines.
        self.by_id("figure-formula").click()
        self.wait(lambda d: d.find_element("id", "composition").is_displayed(), what="the sum")
        parts = self.js("return [...document.querySelectorAll('#composition-parts tbody tr')]"
                        ".map((tr) => [tr.cells[0].textContent, tr.cells[1].dataset.value])")
        self.assertEqual(parts, [["固定资产 · " + book, company[book].get_attribute("data-value")]
                                 for book in self.BOOKS])
        self.by_id("figure-back").click()
        total = self.wait(lambda d: d.find_elements("id", "lines-total") and
                          d.find_element("id", "figure-detail").is_displayed() and
                          d.find_element("id", "lines-total"), what="back to the lines")
        self.assertEqual(total.get_attribute("data-value"), cell.get_attribute("data-value"))
        self.close_panel()
        # The consolidated figure subtracts the eliminations: its parts, its 合计 among them,
        # open their own lines.
        _, button = self.figure_cell("固定资产", "合并数")
        button.click()
        self.wait(lambda d: d.find_element("id", "composition").is_displayed(), what="the sum")
        part = self.browser.find_element(
            "css selector", '#composition-parts button.figure[aria-label^="固定资产 · 合计"]')
        part.click()
        total = self.wait(lambda d: d.find_elements("id", "lines-total") and
                          d.find_element("id", "lines-total"), what="the 合计's lines")
        self.assertEqual(total.get_attribute("data-value"), cell.get_attribute("data-value"))
        self.close_panel()

    def test_a_call_without_books_is_every_book(self):
        """A one-book template on the group: its figures are every book's, and their lines are
        named, page after page, in date order across the books; at phone width each card names
        its book."""
        self.open_page()
        self.fill("balance_sheet.csv")
        cell, button = self.figure_cell("货币资金", "期末余额")
        total = self.open_lines(button)
        self.assertEqual(total.get_attribute("data-value"), cell.get_attribute("data-value"))
        self.assertIn("账套：全部账套（总公司、华东子公司、华南子公司）", self.request_text())
        self.assertIn("1001 库存现金", self.by_id("figure-request").text)
        first = {line["book"] for line in self.lines()}
        self.assertLessEqual(first, set(self.BOOKS))
        self.assertGreater(len(first), 1)  # the books' lines of the same days side by side
        self.by_id("lines-last").click()
        self.wait(lambda d: self.by_id("lines-page").text.split("/ ")[1] ==
                  self.by_id("lines-page").text.split(" ")[1] + " 页", what="the last page")
        last = {line["book"] for line in self.lines()}
        self.assertTrue(last)
        self.assertLessEqual(last, set(self.BOOKS))
        running = self.js("const cells = document.querySelectorAll('#lines tbody td.running');"
                          "return cells[cells.length - 1].dataset.value")
        self.assertEqual(units(running), units(cell.get_attribute("data-value")))
        self.close_panel()
        # The trial balance of every book names them in its heading.
        self.by_id("tab-trial").click()
        self.wait(lambda d: d.find_elements("css selector", "#trial tbody tr"),
                  what="the trial balance")
        self.assertEqual(self.by_id("tb-books").text, "账套：总公司、华东子公司、华南子公司")
        self.by_id("tab-report").click()
        self.phone(True)
        try:
            self.fill("group_balance_sheet.xlsx", "12", "12")
            self.no_sideways_scrolling("the worksheet")
            self.screenshot("serve_page_group_phone.png")
            _, button = self.figure_cell("其他应收款", "合计")
            self.open_lines(button)
            self.no_sideways_scrolling("the lines")
            cards = self.js("return [...document.querySelectorAll('#lines tbody td.book')].map("
                            "(td) => [td.textContent, getComputedStyle(td).display,"
                            " getComputedStyle(td, '::before').content])")
            self.assertEqual([c[0] for c in cards], self.BOOKS)
            self.assertTrue(all(c[1] != "none" and c[2] == '"账套"' for c in cards), cards)
            self.screenshot("serve_page_group_phone_lines.png")
            self.close_panel()
        finally:
            self.phone(False)


def main():
    global TALLYWEAVE, BUILD_DIR
    TALLYWEAVE, BUILD_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
