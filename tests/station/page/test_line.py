"""The line's view (/line) in a real browser, through the harness of test_page.py: the yield of a
record written before the station starts, counted by hand; the filters; a run of this station
seen without a reload; sign-in and token; the figures on a 1920×1080 screen.

Each test puts the station and the browser in a time zone where it is about noon, so that the
hours of the morning written below are in the local day the view shows by default.
"""

import datetime
import hashlib
import os
import sqlite3
import subprocess
import time
import unittest
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from test_page import STATION, PageTest, Station, wait_for

MARKUP = """<img src=x onerror="document.title='pwned'"><b>bold</b>"""

# The record: (serial, station, port, local time today, result, step, reason class, order).
RUNS = [
    ("A01", "bench-1", "1-1", "09:05", "passed", "", "", ""),
    ("A02", "bench-1", "1-2", "09:10", "failed", "Vrf", "the CRC did not match", ""),
    ("A02", "bench-1", "1-2", "09:20", "passed", "", "", ""),
    ("A03", "bench-1", "1-1", "09:30", "passed", "", "", ""),
    ("A04", "bench-2", "1-1", "10:05", "failed", "Upg", MARKUP, ""),
    ("A05", "bench-2", "1-1", "10:10", "failed", "Vrf", "the CRC did not match", ""),
    ("A05", "bench-2", "1-1", "10:20", "failed", "Vrf", "the CRC did not match", ""),
    ("A06", "bench-2", "1-3", "10:40", "passed", "", "", ""),
    ("A07", "bench-1", "1-1", "11:00", "passed", "", "", "order-7"),
    ("A08", "bench-1", "1-1", "11:10", "passed", "", "", "order-7"),
    ("A09", "bench-1", "1-2", "11:20", "passed", "", "", ""),
    ("A10", "bench-2", "1-3", "11:30", "passed", "", "", ""),
    ("A11", "bench-2", "1-3", "11:40", "failed", "Upg", "flashlink: Upg: block N of N failed", ""),
    ("A11", "bench-2", "1-3", "11:45", "failed", "Upg", "flashlink: Upg: block N of N failed", ""),
    # Neither passed nor failed: no part of the yield.
    ("A12", "bench-1", "1-2", "11:50", "stopped", "Upg", "", ""),
]
# Counted by hand from RUNS: 11 units in 14 runs; first runs passed: A01 A03 A06 A07 A08 A09 A10;
# latest passed: those and A02.
FIRST_PASS, FINAL = ("63.6 %", "7 of 11 units"), ("72.7 %", "8 of 11 units · 14 runs")
PER_HOUR = {9: 3, 10: 1, 11: 4}  # units passed, by local hour
PARETO = [("Vrf the CRC did not match", 3, "3 · 50.0 %"),
          ("Upg flashlink: Upg: block N of N failed", 2, "2 · 33.3 %"),
          ("Upg " + MARKUP, 1, "1 · 16.7 %")]
PORTS = [["1-1", "7", "6", "66.7 %", "66.7 %"],
         ["1-2", "3", "2", "50.0 %", "100.0 %"],
         ["1-3", "4", "3", "66.7 %", "66.7 %"]]
STATIONS = [("bench-1", "▶ Running", "6", "83.3 %"), ("bench-2", "■ Silent since", "2", "40.0 %")]

# What the view shows, read from the page.
READ_VIEW = """
const text = (id) => document.getElementById(id).textContent;
const rows = (id) => [...document.querySelectorAll(`#${id} tbody tr`)].map(
  (row) => [...row.cells].map((cell) => cell.textContent));
return {
  first_pass: [text('first-pass'), text('first-pass-units')],
  final: [text('final'), text('final-units')],
  empty: !document.getElementById('line-empty').hidden,
  bars: [...document.querySelectorAll('#per-hour svg rect')].map(
    (bar) => bar.getBoundingClientRect().height),
  pareto: [...document.querySelectorAll('#pareto .pareto-entry')].map((entry) => [
    entry.querySelector('.pareto-label').textContent,
    entry.querySelector('rect').getBoundingClientRect().width,
    entry.querySelector('.pareto-count').textContent]),
  stations: rows('stations'),
  ports: rows('ports'),
  answer: text('line-answer'),
  body: document.body.innerText,
};
"""


def zone_at_noon():
    """An Etc/GMT zone whose local hour is 12 now, and its offset from UTC in hours."""
    offset = 12 - datetime.datetime.now(datetime.timezone.utc).hour
    # Etc/GMT-5 is five hours ahead of UTC: the zone's sign is the other way round.
    return ("Etc/GMT" + (f"{-offset:+d}" if offset else "")), offset


class LineTest(PageTest):
    def setUp(self):
        super().setUp()
        zone, self.offset = zone_at_noon()
        before = os.environ.get("TZ")
        os.environ["TZ"] = zone
        self.addCleanup(lambda: os.environ.pop("TZ") if before is None
                        else os.environ.__setitem__("TZ", before))
        local = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=self.offset)
        self.local_day = local.date()

    def utc_of(self, local_time):
        """A local time of today as the record holds times (UTC)."""
        hour, minute = map(int, local_time.split(":"))
        local = datetime.datetime.combine(self.local_day, datetime.time(hour, minute))
        return (local - datetime.timedelta(hours=self.offset)).strftime("%Y-%m-%dT%H:%M:%SZ")

    def record(self):
        return sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10)

    def write_record(self, runs):
        """The record made by a first start of the station, then the runs (and a work order, and
        bench-2's last sign of life at 11:45) written into it while no station runs."""
        first = Station(self.folder, [])
        wait_for("the record", lambda: os.path.exists(os.path.join(self.folder, "data", "record.sqlite")))
        first.close()
        os.remove(first.stop_file)
        with self.record() as record:
            self.add_runs(record, runs)
            record.execute(
                "INSERT INTO work_orders (id, number, firmware_sha256, quantity, expect_version,"
                " data_sha256, readback, closed, created_at) VALUES (?, ?, ?, 10, ?, '', 0, 0, ?)",
                ("order-7", b"WO-7", "0" * 64, b"", self.utc_of("08:00")))
            record.execute("INSERT INTO stations (name, last_seen, started_at) VALUES (?, ?, ?)",
                           (b"bench-2", self.utc_of("11:45"), self.utc_of("08:00")))
        record.close()

    def add_runs(self, record, runs, prefix="run"):
        for n, (serial, station, port, at, result, step, reason, order) in enumerate(runs):
            record.execute(
                "INSERT INTO runs (id, station, port, serial, product_id, firmware_name,"
                " firmware_sha256, started_at, finished_at, result, step, reason, version,"
                " trace_kept, order_id, reason_class) VALUES (?, ?, ?, ?, 60, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                (f"{prefix}-{n:02d}", station.encode(), port.encode(), serial.encode(), b"app.hex",
                 "0" * 64, self.utc_of(at), self.utc_of(at), result, step.encode(), reason.encode(),
                 b"", order, reason.encode()))

    def open_line(self, every):
        self.browser.get(f"{self.station.url}/line?every={every}")

    def view(self):
        return self.browser.execute_script(READ_VIEW)

    def choose(self, css, value):
        Select(self.element(css)).select_by_value(value)

    def check_chart(self, view, per_hour):
        """24 bars for the local day, their heights in the proportion of the hours' counts."""
        self.assertEqual(len(view["bars"]), 24)
        tallest = max(view["bars"])
        self.assertGreater(tallest, 100, "the tallest bar, in pixels")
        most = max(per_hour.values())
        for hour, height in enumerate(view["bars"]):
            self.assertAlmostEqual(height / tallest, per_hour.get(hour, 0) / most, delta=0.01,
                                   msg=f"the bar of {hour}:00")

    def check_own_host_only(self):
        urls = self.browser.execute_script(
            "return [location.href, ...performance.getEntriesByType('resource').map((e) => e.name)]")
        self.assertTrue(any("/api/yield" in url for url in urls))
        self.assertEqual([url for url in urls if not url.startswith(self.station.url + "/")], [])


class line_figures(LineTest):
    expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 401 \(Unauthorized\)",
                               r"/api/yield\?\S+ - Failed to load resource: .* 400 \(Bad Request\)")

    def test_figures_filters_and_screen(self):
        self.write_record(RUNS)
        token = "a-line-token"
        token_file = os.path.join(self.folder, "tokens")
        with open(token_file, "w") as file:
            file.write(hashlib.sha256(token.encode()).hexdigest() + "\n")
        self.start(["--devices", "1"], ["--token-file", token_file])
        # The view's files need no token and come with the bench view's headers.
        with urllib.request.urlopen(self.station.url + "/", timeout=10) as answer:
            bench_headers = {name: answer.headers[name] for name in
                             ("Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy")}
        for path, kind in (("/line", "text/html"), ("/line.html", "text/html"), ("/line.js", "text/javascript")):
            with urllib.request.urlopen(self.station.url + path, timeout=10) as answer:
                self.assertEqual({name: answer.headers[name] for name in bench_headers}, bench_headers, path)
                self.assertTrue(answer.headers["Content-Type"].startswith(kind), path)
        # The line's view asks for the token itself.
        self.open_line(2)
        wait_for("the token dialog", lambda: self.element("#token-dialog").is_displayed())
        self.element("#token").send_keys(token, Keys.ENTER)
        view = wait_for("the figures", lambda: (v := self.view())["first_pass"][0] != "–"
                        and len(v["stations"]) == 2 and v)
        self.assertEqual(tuple(view["first_pass"]), FIRST_PASS)
        self.assertEqual(tuple(view["final"]), FINAL)
        self.assertFalse(view["empty"])
        self.check_chart(view, PER_HOUR)
        self.assertEqual([(label, text) for label, _, text in view["pareto"]],
                         [(label, text) for label, _, text in PARETO])
        widths = [width for _, width, _ in view["pareto"]]
        self.assertAlmostEqual(widths[1] / widths[0], 2 / 3, delta=0.01)
        self.assertAlmostEqual(widths[2] / widths[0], 1 / 3, delta=0.01)
        self.assertEqual(view["ports"], PORTS)
        self.assertEqual([(row[0], row[2], row[3]) for row in view["stations"]],
                         [(name, passed, rate) for name, _, passed, rate in STATIONS])
        for row, (_, state, _, _) in zip(view["stations"], STATIONS):
            self.assertTrue(row[1].startswith(state), row[1])
        self.assertIn("11:45", view["stations"][1][1])
        # The reason's markup is text: no element made of it, none of its script run.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main img, main b, main script"), [])
        self.assertEqual(self.browser.title, "flashlink station · line")

        # On the line's screen every figure is in sight, without scrolling.
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1920, "height": 1080, "deviceScaleFactor": 1, "mobile": False})
        size = wait_for("the screen's size", lambda: (s := self.browser.execute_script(
            "return [innerWidth, innerHeight]")) == [1920, 1080] and s)
        self.top_of_page()
        fit = self.browser.execute_script(
            "const e = document.documentElement;"
            "return [e.scrollWidth, e.scrollHeight, ...[...document.querySelectorAll("
            "'.figure, .line-chart, #pareto, #stations, #ports')].map((s) => s.getBoundingClientRect().bottom)]")
        self.assertLessEqual(fit[0], size[0])
        self.assertLessEqual(max(fit[1:]), size[1])
        self.readme_screenshot("station-line.png")
        self.screenshot("line_1920")

        # A filter goes into the query: bench-2 alone, then its port 1-3.
        self.choose("#line-station", "bench-2")
        view = wait_for("bench-2's figures", lambda: (v := self.view())["first_pass"][1] == "2 of 5 units" and v)
        self.assertEqual(view["first_pass"][0], "40.0 %")
        self.assertEqual(view["final"], ["40.0 %", "2 of 5 units · 7 runs"])
        self.assertEqual(view["ports"], [["1-1", "3", "2", "0.0 %", "0.0 %"], PORTS[2]])
        self.assertEqual(sorted(count for _, _, count in view["pareto"]), ["1 · 20.0 %", "2 · 40.0 %", "2 · 40.0 %"])
        self.assertIn("station=bench-2", self.browser.current_url)
        self.assertTrue(self.text("#line-range").endswith(" · station bench-2"))
        self.element("#line-port").send_keys("1-3", Keys.ENTER)
        wait_for("port 1-3's figures", lambda: self.view()["final"] == ["66.7 %", "2 of 3 units · 4 runs"])
        self.element("#line-port").clear()
        self.choose("#line-station", "")
        self.choose("#line-order", "order-7")
        wait_for("the order's figures", lambda: self.view()["final"] == ["100.0 %", "2 of 2 units · 2 runs"])
        self.assertEqual(self.text("#line-order option:checked"), "WO-7")
        self.assertTrue(self.text("#line-range").endswith(" · order WO-7"))
        self.assertEqual(self.view()["ports"], [["1-1", "2", "2", "100.0 %", "100.0 %"]])

        # The figures follow the record every few seconds, with no event: a run of bench-2.
        self.choose("#line-order", "")
        wait_for("all the figures again", lambda: self.view()["final"] == list(FINAL))
        with self.record() as record:
            self.add_runs(record, [("A13", "bench-2", "1-3", "11:50", "passed", "", "", "")], "late")
        record.close()
        wait_for("the run of bench-2", lambda: self.view()["final"] == ["75.0 %", "9 of 12 units · 15 runs"],
                 timeout=20)

        # Three days are charted by the day: the two before hold no runs.
        first_day = (self.local_day - datetime.timedelta(days=2)).isoformat()
        self.set_range(first_day, self.local_day.isoformat())
        view = wait_for("the days' chart", lambda: (v := self.view())["final"][1].endswith("15 runs")
                        and len(v["bars"]) == 3 and v)
        self.assertEqual(view["bars"][:2], [0, 0])
        self.assertGreater(view["bars"][2], 100)
        self.assertEqual(self.text("#per-hour-title"), "Units passed per day")
        self.assertIn(f"from={first_day}", self.browser.current_url)
        self.set_range(self.local_day.isoformat(), self.local_day.isoformat())
        wait_for("the day's chart", lambda: len(self.view()["bars"]) == 24)

        # Left on the local day, the view moves on to the next day when the clock gets there: here
        # the browser's clock is moved to a zone where the date is another.
        other = self.offset - 13 if self.offset >= 1 else self.offset + 12
        self.browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {
            "timezoneId": "Etc/GMT" + (f"{-other:+d}" if other else "")})
        other_day = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=other)).date()
        self.assertNotEqual(other_day, self.local_day)
        wait_for("the other day", lambda: self.element("#line-from").get_attribute("value")
                 == other_day.isoformat() == self.element("#line-to").get_attribute("value"), timeout=20)
        self.assertNotIn("from=", self.browser.current_url)

        # A range without runs, and one the station refuses.
        self.set_range("2026-01-01", "2026-01-01")
        view = wait_for("the empty range", lambda: (v := self.view())["empty"] and v)
        self.assertEqual((view["first_pass"], view["final"]), (["–", ""], ["–", ""]))
        self.assertEqual(view["bars"], [0] * 24)
        self.assertEqual((view["pareto"], view["ports"]), ([], []))
        self.assertIn("No runs in this range.", view["body"])
        self.assertNotIn("NaN", view["body"])
        self.assertNotIn("Infinity", view["body"])
        self.set_range("2026-01-02", "2026-01-01")
        wait_for("the range's mistake", lambda: self.view()["answer"] == "The range ends before it starts.")
        self.set_range("2024-01-01", "2026-01-01")
        wait_for("the refusal", lambda: self.view()["answer"] ==
                 "Refused: until must come after since, by at most 366 days")
        self.check_own_host_only()

        # The line's view links to the bench, and the bench back.
        self.element('.views a[href="/"]').click()
        wait_for("the bench", lambda: self.browser.find_elements(By.CSS_SELECTOR, "#tiles > li"))
        self.element('.views a[href="/line"]').click()
        wait_for("the line's view", lambda: self.browser.current_url == self.station.url + "/line"
                 and self.element('.views a[aria-current="page"]').text == "Line")
        self.check_console()

    def set_range(self, first, last):
        self.browser.execute_script(
            "const [from, to] = [document.getElementById('line-from'), document.getElementById('line-to')];"
            "from.value = arguments[0]; to.value = arguments[1];"
            "to.dispatchEvent(new Event('change', {bubbles: true}))", first, last)


class line_follows_runs(LineTest):
    expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 401 \(Unauthorized\)",)

    def hash_of(self, password):
        made = subprocess.run([STATION, "hash-password"], input=password + "\n", capture_output=True,
                              text=True, check=True, timeout=60)
        return made.stdout.strip()

    def test_a_run_here_is_shown_without_a_reload(self):
        users = os.path.join(self.folder, "users")
        with open(users, "w") as file:
            file.write(f"ana operator {self.hash_of('ana pass')}\n")
        self.start(["--devices", "1"], ["--firmware", self.firmware_file, "--users", users])
        # Asked an hour apart: only the run's end can bring its figures in time.
        self.open_line(3600)
        wait_for("the sign-in form", lambda: self.element("#sign-in-dialog").is_displayed())
        self.element("#sign-in-user").send_keys("ana")
        self.element("#sign-in-password").send_keys("ana pass", Keys.ENTER)
        wait_for("the name", lambda: self.text("#who-name") == "ana")
        view = wait_for("the empty record", lambda: (v := self.view())["empty"] and len(v["stations"]) == 1 and v)
        self.assertEqual(view["first_pass"], ["–", ""])
        self.assertEqual(view["stations"], [["bench-1", "▶ Running", "0", "–"]])
        self.assertNotIn("NaN", view["body"])
        self.browser.execute_script("window.marked = true")

        # The operator starts the unit's run from the bench view's API, with the session.
        self.browser.execute_async_script(
            "const done = arguments[0];"
            "import('/api.js').then((api) => api.post('/api/program', {})).then(done)")
        view = wait_for("the run's figures", lambda: (v := self.view())["final"][0] == "100.0 %" and v,
                        timeout=120)
        self.assertTrue(self.browser.execute_script("return window.marked === true"), "the page was reloaded")
        self.assertEqual(view["first_pass"], ["100.0 %", "1 of 1 units"])
        self.assertEqual(view["ports"], [["1-1", "1", "1", "100.0 %", "100.0 %"]])
        wait_for("the station's row", lambda: self.view()["stations"] == [["bench-1", "▶ Running", "1", "100.0 %"]])
        started = self.browser.execute_async_script(
            "const done = arguments[0];"
            "import('/api.js').then((api) => api.get_json('/api/runs')).then((runs) => done(runs[0].started_at))")
        run_hour = (datetime.datetime.strptime(started, "%Y-%m-%dT%H:%M:%SZ")
                    + datetime.timedelta(hours=self.offset)).hour
        self.check_chart(view, {run_hour: 1})
        self.check_own_host_only()
        self.check_console()


# Failures whose classes are longer than the Pareto's line, two of them told apart only near
# their ends, on more ports than the tables have room for side by side on a laptop's screen.
LONG_CLASS = ("flashlink: Vrf: the file's data covers only N bytes from N, a check needs at least N;"
              " give a file that covers the whole flash window")
LONG_RUNS = [(f"L{n:02d}", "bench-1", f"1-{n % 6 + 1}.{n % 4 + 1}", f"10:{n:02d}", "failed", "Vrf",
              LONG_CLASS + (" of the first bank" if n % 2 else " of the second bank"), "")
             for n in range(12)] + [
    (f"P{n:02d}", "bench-2-of-the-east-line", f"2-{n % 5 + 1}", f"11:{n:02d}", "passed", "", "", "")
    for n in range(10)]

# Each section of the view's lower row against the next, and each Pareto label against its chart.
READ_LAYOUT = """
const sections = [...document.querySelectorAll('.line-bottom > section')];
const overlaps = [];
sections.forEach((section, at) => {
  const right = Math.max(...[...section.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right));
  const next = sections[at + 1];
  if (next && next.getBoundingClientRect().top < section.getBoundingClientRect().bottom
      && right > next.getBoundingClientRect().left + 1) overlaps.push(section.getAttribute('aria-labelledby'));
});
const chart = document.querySelector('#pareto svg');
const width = chart.viewBox.baseVal.width;
return {
  overlaps,
  scroll_width: document.documentElement.scrollWidth,
  inner_width: innerWidth,
  labels: [...document.querySelectorAll('#pareto .pareto-entry')].map((entry) => ({
    right: Math.max(...[...entry.querySelectorAll('.pareto-label')].map((l) => l.getBBox().x + l.getBBox().width)),
    text: [...entry.querySelectorAll('.pareto-label')].map((l) => l.textContent).join(' '),
    title: entry.querySelector('title').textContent,
  })),
  width,
  wrapped_ports: [...document.querySelectorAll('#ports-body td.name')].filter(
    (cell) => cell.getClientRects().length > 1 || cell.getBoundingClientRect().height > 1.6 * parseFloat(getComputedStyle(cell).lineHeight)).length,
};
"""


class line_long_reasons(LineTest):
    def test_long_classes_and_many_ports_fit_their_places(self):
        self.write_record(LONG_RUNS)
        self.start(["--devices", "1"])
        for width, height in ((1920, 1080), (1366, 768)):
            self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
            self.open_line(30)
            layout = wait_for("the figures", lambda: self.browser.execute_script(
                "return document.querySelectorAll('#pareto .pareto-entry').length == 2"
                " && document.querySelectorAll('#ports-body tr').length == 17")
                and self.browser.execute_script(READ_LAYOUT))
            self.screenshot(f"line_long_reasons_{width}")
            self.assertEqual(layout["overlaps"], [], f"sections over each other at {width}")
            self.assertLessEqual(layout["scroll_width"], layout["inner_width"], f"the page scrolls sideways at {width}")
            self.assertEqual(layout["wrapped_ports"], 0, f"ports broken over lines at {width}")
            for label in layout["labels"]:
                # The whole class is the entry's title; the label stays inside the chart, its start
                # and its end kept around an ellipsis, so the two classes are told apart.
                self.assertTrue(label["title"].startswith("Vrf " + LONG_CLASS), label)
                self.assertLessEqual(label["right"], layout["width"], label)
                start, _, end = label["text"].partition("…")
                self.assertTrue(label["title"].startswith(start.rstrip()) and label["title"].endswith(end), label)
                self.assertTrue(end.endswith(" bank"), label)
            self.assertNotEqual(layout["labels"][0]["text"], layout["labels"][1]["text"])
        # A range of 200 days, by the day: the first day's label whole inside the chart.
        first_day = (self.local_day - datetime.timedelta(days=199)).isoformat()
        self.browser.get(f"{self.station.url}/line?every=30&from={first_day}&to={self.local_day.isoformat()}")
        labels = wait_for("the days' chart", lambda: (b := self.browser.execute_script(
            "return [...document.querySelectorAll('#per-hour .bar-label')].map((l) => {"
            " const box = l.getBBox(); return [l.textContent, box.x, box.x + box.width,"
            " l.ownerSVGElement.viewBox.baseVal.width]; })")) and len(b) > 10 and b)
        self.assertEqual(labels[0][0], (self.local_day - datetime.timedelta(days=199)).strftime("%d.%m"))
        for text, left, right, width in labels:
            self.assertTrue(0 <= left and right <= width, (text, left, right, width))
        self.check_console()



class line_record_away(LineTest):
    # The record's answers while its server is away.
    expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 503 \(Service Unavailable\)",)

    def test_a_record_server_away_is_told_not_taken_for_the_station(self):
        nowhere = f"postgresql:///postgres?host={self.folder}/no-server&user=postgres"
        self.start([], ["--db", nowhere])
        self.open_line(30)
        wait_for("the refusal", lambda: self.text("#line-answer").startswith(
            "Refused: the record cannot be read: "))
        # The station itself answers: the page must not say it can't be reached.
        self.assertFalse(self.element("#banner").is_displayed())
        self.check_console()

if __name__ == "__main__":
    unittest.main()
