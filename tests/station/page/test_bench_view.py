"""The bench view in a real browser, with the harness of test_page: 16 and 32 units on one
1920×1080 screen, a unit's history from its tile, and the record's station column and filter."""

import os
import sqlite3
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from test_page import PageTest, wait_for

# Every tile's box against the window, and what it shows; the page's height against the window's.
FIT = """
const tiles = [...document.querySelectorAll('#tiles > li')];
const shown = (element) => element && !element.hidden && element.getClientRects().length > 0
    && element.getBoundingClientRect().width > 0;
return {
  inner: [innerWidth, innerHeight],
  scroll_height: document.documentElement.scrollHeight,
  layout: document.getElementById('tiles').dataset.layout,
  outside: tiles.filter((tile) => {
    const box = tile.getBoundingClientRect();
    return box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth;
  }).map((tile) => tile.dataset.port),
  tiles: tiles.map((tile) => ({
    port: tile.dataset.port,
    state: tile.dataset.state,
    port_shown: shown(tile.querySelector('.port')) && tile.querySelector('.port').textContent,
    port_whole: tile.querySelector('.tile-head').scrollWidth <= tile.querySelector('.tile-head').clientWidth,
    serial_shown: shown(tile.querySelector('.serial')) && tile.querySelector('.serial').textContent,
    state_shown: shown(tile.querySelector('.state-word')) && tile.querySelector('.state-word').textContent,
    step_shown: shown(tile.querySelector('.step')) && tile.querySelector('.step').textContent,
    bar_shown: shown(tile.querySelector('.bar')),
    reason_shown: shown(tile.querySelector('.reason')) && tile.querySelector('.reason').textContent,
    reason_title: tile.querySelector('.reason').title,
    failed_step_cut: tile.querySelector('.failed-step').scrollWidth > tile.querySelector('.failed-step').clientWidth,
    failed_step_title: tile.querySelector('.failed-step').title,
    failed_step: tile.querySelector('.failed-step').textContent,
  })),
};
"""


class BenchViewTest(PageTest):
    def screen(self, width=1920, height=1080):
        """The window's inside exactly `width`×`height`, as on the bench's screen."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def fit(self):
        return self.browser.execute_script(FIT)

    def assert_on_one_screen(self, fit):
        self.assertEqual(fit["inner"], [1920, 1080])
        self.assertEqual(fit["outside"], [], "tiles outside the window")
        self.assertLessEqual(fit["scroll_height"], fit["inner"][1], "the page scrolls")
        for tile in fit["tiles"]:
            self.assertEqual(tile["port_shown"], tile["port"])
            self.assertTrue(tile["port_whole"], tile)
            self.assertTrue(tile["serial_shown"], tile)
            self.assertTrue(tile["state_shown"], tile)
            if tile["state"] == "running":
                self.assertTrue(tile["step_shown"] and tile["bar_shown"], tile)
            if tile["state"] == "failed":
                self.assertTrue(tile["reason_shown"], tile)
                self.assertEqual(tile["reason_title"], tile["reason_shown"])
                # A step cut to its line has its whole text as its title, as the reason does.
                if tile["failed_step_cut"]:
                    self.assertEqual(tile["failed_step_title"], tile["failed_step"])


class bench_on_one_screen(BenchViewTest):
    def bench_of(self, count):
        # The first unit vanishes mid-Upg: its failure's reason must show too.
        self.start(["--devices", str(count), "--vanish-after", "300", "--answer-delay", "2"],
                   ["--firmware", self.firmware_file])
        self.screen()
        wait_for(f"{count} tiles", lambda: len(self.tiles()) == count)
        self.assertEqual(self.fit()["layout"], "compact")
        self.assert_on_one_screen(self.fit())
        self.press("#program-all", Keys.ENTER)
        # Mid-run: the progress lines shown, every tile still on the screen.
        fit = wait_for("the units running", lambda: (lambda f: f if sum(
            tile["state"] == "running" and bool(tile["step_shown"]) for tile in f["tiles"]) >= count // 2
            else None)(self.fit()), timeout=120, pause=0.05)
        self.assert_on_one_screen(fit)
        self.screenshot(f"bench_of_{count}_running")
        fit = wait_for("every run's end", lambda: (lambda f: f if all(
            tile["state"] in ("passed", "failed") for tile in f["tiles"]) else None)(self.fit()),
            timeout=300, pause=0.2)
        self.assertEqual(sorted(tile["state"] for tile in fit["tiles"]).count("failed"), 1)
        self.assert_on_one_screen(fit)
        return fit

    def test_32_units_on_one_screen(self):
        self.bench_of(32)
        # The operator's choice of large tiles: the bench scrolls, and the choice is kept.
        Select(self.element("#layout")).select_by_value("large")
        wait_for("large tiles", lambda: self.fit()["layout"] == "large")
        self.assertGreater(self.fit()["scroll_height"], 1080)
        self.browser.refresh()
        wait_for("32 tiles again", lambda: len(self.tiles()) == 32)
        self.assertEqual(self.element("#layout").get_attribute("value"), "large")
        self.assertEqual(self.fit()["layout"], "large")
        Select(self.element("#layout")).select_by_value("auto")
        wait_for("compact tiles again", lambda: self.fit()["layout"] == "compact")
        self.assert_on_one_screen(self.fit())
        self.check_console()

    def test_32_units_under_an_order_on_one_screen(self):
        # The order's facts and bar above the bench take their line too.
        self.start(["--devices", "32"], ["--firmware", self.firmware_file])
        self.screen()
        wait_for("32 tiles", lambda: len(self.tiles()) == 32)
        firmware = self.station.get_json("/api/firmware")["sha256"]
        order = self.station.post_json("/api/orders", {"number": "WO-32", "firmware": firmware, "quantity": 32})
        self.station.post_json(f"/api/orders/{order['id']}/activate", {})
        wait_for("the order bar", lambda: self.element("#order-fields").is_displayed())
        self.press("#program-all", Keys.ENTER)
        fit = wait_for("every run's end", lambda: (lambda f: f if all(
            tile["state"] == "passed" for tile in f["tiles"]) else None)(self.fit()),
            timeout=300, pause=0.2)
        wait_for("32 of 32", lambda: "32" in self.text("#order-count"))
        self.assert_on_one_screen(self.fit())
        self.check_console()

    def test_16_units_on_one_screen(self):
        self.bench_of(16)
        self.check_console()

    def test_a_bench_larger_than_the_screen_scrolls(self):
        # 32 units on 1280×800: compact tiles, more than the window holds, so the page scrolls to
        # every one of them.
        self.start(["--devices", "32"])
        self.screen(1280, 800)
        wait_for("32 tiles", lambda: len(self.tiles()) == 32)
        fit = wait_for("compact tiles", lambda: (lambda f: f if f["layout"] == "compact" else None)(self.fit()))
        self.assertGreater(fit["scroll_height"], 800)
        # Scrolled as a person does, from the keyboard (a page that can't scroll stays put).
        self.browser.execute_script("document.activeElement.blur()")
        self.element("body").send_keys(Keys.END)
        wait_for("the last tile in the window", lambda: self.browser.execute_script(
            "const box = document.querySelector('#tiles > li:last-child').getBoundingClientRect();"
            "return scrollY > 0 && box.top >= 0 && box.bottom <= innerHeight"))
        self.check_console()

    def test_a_few_units_keep_large_tiles(self):
        self.start(["--devices", "4"])
        self.screen()
        wait_for("four tiles", lambda: len(self.tiles()) == 4)
        self.assertEqual(self.fit()["layout"], "large")
        self.assertEqual(self.fit()["outside"], [])
        self.check_console()


class unit_history(BenchViewTest):
    SERIAL = """<img src=x onerror="document.title='pwned'">"'&amp;<script>document.title='pwned'</script>"""

    def history(self):
        return self.browser.execute_script(
            "const dialog = document.getElementById('history-dialog');"
            "return {open: dialog.open, title: document.getElementById('history-title').textContent,"
            " note: document.getElementById('history-note').textContent,"
            " rows: [...document.querySelectorAll('#history-body tr')].map((row) =>"
            "   [...row.cells].map((cell) => cell.textContent))}")

    def run_once(self, index, runs_before):
        self.browser.execute_script(
            "document.querySelectorAll('#tiles .run-again')[arguments[0]].click()", index)
        wait_for("the run's end", lambda: len(self.station.get_json("/api/runs")) == runs_before + 1
                 and self.station.get_json("/api/runs")[0]["result"] == "passed", timeout=120)

    def test_history_of_a_unit_programmed_twice(self):
        self.start(["--device", f"port=1-1,serial={self.SERIAL}", "--device", "port=1-2,serial=OTHER"],
                   ["--firmware", self.firmware_file])
        wait_for("two tiles", lambda: len(self.tiles()) == 2)
        self.run_once(0, 0)
        self.run_once(0, 1)
        self.run_once(1, 2)
        runs = [run for run in self.station.get_json("/api/runs") if run["serial"] == self.SERIAL]
        self.assertEqual(len(runs), 2)

        # A click on the tile opens its history: its two runs, newest first, the other unit's not.
        self.element("#tiles > li[data-port='1-1'] .serial").click()
        shown = wait_for("the history", lambda: (lambda h: h if h["open"] and len(h["rows"]) == 2
                                                 else None)(self.history()))
        self.assertEqual(shown["title"], f"History of {self.SERIAL}")
        self.assertEqual([row[1] for row in shown["rows"]], ["✔ Passed", "✔ Passed"])
        self.assertEqual([row[6] for row in shown["rows"]], ["1-1", "1-1"])
        ids = self.browser.execute_script(
            "return [...document.querySelectorAll('#history-body tr')].map((row) => row.dataset.id)")
        self.assertEqual(ids, [run["id"] for run in runs])
        # The serial number stayed text: no element made from it, none of its script ran.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "img, main script, dialog script"), [])
        self.assertEqual(self.browser.title, "flashlink station")
        self.screenshot("unit_history")

        # Esc closes it; the keyboard opens the other unit's, with its one run, and Close ends it.
        self.browser.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for("the history closed", lambda: not self.history()["open"])
        self.press("#tiles > li[data-port='1-2'] .history-button", Keys.ENTER)
        shown = wait_for("the other history", lambda: (lambda h: h if h["open"] and len(h["rows"]) == 1
                                                       else None)(self.history()))
        self.assertEqual(shown["title"], "History of OTHER")
        self.press("#history-close", Keys.ENTER)
        wait_for("the history closed", lambda: not self.history()["open"])
        # The focus is back on the button that opened it.
        self.assertEqual(self.browser.execute_script(
            "const at = document.activeElement;"
            "return [at.className, at.closest('.tile') && at.closest('.tile').dataset.port]"),
            ["history-button", "1-2"])
        self.check_console()

    def test_a_unit_without_a_serial_number_says_so(self):
        # The simulated bus gives every unit a serial number; the page's own history is asked for
        # a unit the station reported without one.
        self.start(["--devices", "1"])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.browser.execute_script(
            "import('/history.js').then((m) => m.history_view().open({port: '1-9', serial: ''}))")
        shown = wait_for("the history", lambda: (lambda h: h if h["open"] else None)(self.history()))
        self.assertIn("no serial number yet", shown["note"])
        self.assertEqual(shown["title"], "History of the unit on port 1-9")
        self.assertEqual(shown["rows"], [])
        self.browser.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for("the history closed", lambda: not self.history()["open"])
        self.check_console()


class long_history_on_a_compact_bench(BenchViewTest):
    REASON = "flashlink: Vrf: the CRC of the flash did not match the file's " * 6

    def test_a_unit_with_many_runs_and_long_reasons(self):
        self.start(["--devices", "2"])
        self.screen(1366, 768)
        wait_for("two tiles", lambda: len(self.tiles()) == 2)
        Select(self.element("#layout")).select_by_value("compact")
        wait_for("compact tiles", lambda: self.fit()["layout"] == "compact")
        # 130 failed runs of the first unit in the record: more than the dialog asks for.
        with sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10) as record:
            for n in range(130):
                at = f"2027-01-01T{8 + n // 60:02d}:{n % 60:02d}:00Z"
                record.execute(
                    "INSERT INTO runs (id, station, port, serial, product_id, firmware_name,"
                    " firmware_sha256, started_at, finished_at, result, step, reason, version,"
                    " trace_kept, order_id, reason_class) VALUES (?, ?, ?, ?, 60, ?, ?, ?, ?, 'failed',"
                    " ?, ?, ?, 0, '', ?)",
                    (f"old-{n:03d}", b"bench-1", b"1-1", b"SIM0001", b"app.hex", "0" * 64, at, at,
                     b"Vrf", self.REASON.encode(), b"", b"x"))
        record.close()
        self.press("#tiles > li[data-port='1-1'] .history-button", Keys.ENTER)
        shown = wait_for("the history", lambda: self.browser.execute_script(
            "const dialog = document.getElementById('history-dialog');"
            "const reason = document.querySelector('#history-body td.reason');"
            "return dialog.open && reason && {width: [dialog.scrollWidth, dialog.clientWidth],"
            " reason_lines: reason.getBoundingClientRect().height / parseFloat(getComputedStyle(reason).lineHeight),"
            " port_right: document.querySelector('#history-body td:last-child').getBoundingClientRect().right,"
            " dialog_right: dialog.getBoundingClientRect().right,"
            " rows: document.querySelectorAll('#history-body tr').length,"
            " caption: document.getElementById('history-caption').textContent}"))
        self.screenshot("long_history_compact")
        # The compact tiles' one-line reasons are the tiles' own: in the dialog a reason wraps and
        # every column is in sight, without scrolling sideways.
        self.assertLessEqual(shown["width"][0], shown["width"][1], "the dialog scrolls sideways")
        self.assertGreater(shown["reason_lines"], 1.5, "the reason is not wrapped")
        self.assertLessEqual(shown["port_right"], shown["dialog_right"])
        # The latest 100, said as the latest: the record holds more.
        self.assertEqual(shown["rows"], 100)
        self.assertEqual(shown["caption"], "The latest 100 runs, newest first; the record holds older ones")
        self.check_console()


class record_of_stations(BenchViewTest):
    def add_runs(self, stations):
        """Earlier runs written into the station's record beside it, one per station named."""
        now = time.time()
        record = sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10)
        with record:
            for n, station in enumerate(stations):
                started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 60 * (len(stations) - n)))
                record.execute(
                    "INSERT INTO runs (id, station, port, serial, product_id, firmware_name,"
                    " firmware_sha256, started_at, finished_at, result, step, reason, version,"
                    " trace_kept) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                    (f"old-{n:02d}", station.encode(), b"1-1", f"OLD{n:02d}".encode(), 0x3C,
                     b"app-1.4.1.hex", "0" * 64, started, started, "passed", b"", b"", b""))
        record.close()

    def station_view(self):
        return self.browser.execute_script(
            "const visible = (element) => element.getClientRects().length > 0;"
            "return {column: visible(document.querySelector('#runs thead .station-cell')),"
            " filter: visible(document.getElementById('filter-station')),"
            " options: [...document.querySelectorAll('#filter-station option')].map((o) => o.value),"
            " rows: [...document.querySelectorAll('#runs-body tr')].map((row) =>"
            "   [row.cells[2].textContent, row.querySelector('.station-cell').textContent,"
            "    visible(row.querySelector('.station-cell'))])}")

    def test_station_column_and_filter_with_two_stations(self):
        self.start(["--devices", "1"])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.add_runs(["bench-1", "bench-2", "bench-1", "<b>bench-3</b>"])
        self.browser.refresh()
        view = wait_for("the station column", lambda: (lambda v: v if len(v["rows"]) == 4 and v["column"]
                                                       else None)(self.station_view()))
        self.assertTrue(view["filter"])
        self.assertEqual(view["options"], ["", "<b>bench-3</b>", "bench-1", "bench-2"])
        self.assertEqual(view["rows"], [["OLD03", "<b>bench-3</b>", True], ["OLD02", "bench-1", True],
                                        ["OLD01", "bench-2", True], ["OLD00", "bench-1", True]])
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#runs-body b"), [])

        Select(self.element("#filter-station")).select_by_value("bench-1")
        self.press("#record-filter button", Keys.ENTER)
        wait_for("bench-1's rows", lambda: [row[:2] for row in self.station_view()["rows"]]
                 == [["OLD02", "bench-1"], ["OLD00", "bench-1"]])
        self.assertIn("station=bench-1", self.element("#csv").get_attribute("href"))
        self.assertIn("station bench-1", self.text("#runs-caption"))
        # A name with markup is bound in the query as it is.
        Select(self.element("#filter-station")).select_by_value("<b>bench-3</b>")
        self.press("#record-filter button", Keys.ENTER)
        wait_for("bench-3's row", lambda: [row[:2] for row in self.station_view()["rows"]]
                 == [["OLD03", "<b>bench-3</b>"]])
        self.check_console()

    def test_no_station_column_with_one_station(self):
        self.start(["--devices", "1"])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.add_runs(["bench-1", "bench-1"])
        self.browser.refresh()
        view = wait_for("the rows", lambda: (lambda v: v if len(v["rows"]) == 2 else None)(self.station_view()))
        self.assertFalse(view["column"])
        self.assertFalse(view["filter"])
        self.assertEqual([row[2] for row in view["rows"]], [False, False])
        self.check_console()
