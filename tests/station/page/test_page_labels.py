"""A run's page and its label in a real browser, with test_page's harness: /runs/ID shows that
run's record with its label, an unknown id says so as text, and a passed unit's tile prints its
label from a window of its own."""

import hashlib
import os
import sqlite3
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_page import PageTest, wait_for

# Records the window the page prints, in place of the browser's print dialog: window.open's
# window, seen through a proxy whose print() notes the document it holds.
PRINT_RECORDER = """
window.printed = [];
const open = window.open.bind(window);
window.open = (...args) => {
  const view = open(...args);
  return view && new Proxy(view, {
    get(target, key) {
      if (key === 'print') return () => window.printed.push(
        [target.location.href, target.document.documentElement.tagName]);
      const value = target[key];
      return typeof value === 'function' ? value.bind(target) : value;
    },
    set(target, key, value) { target[key] = value; return true; },
  });
};
"""


class run_page(PageTest):
    # The page asks for a run the record does not hold, on purpose.
    expected_console_errors = (r"/api/runs/\S+ - Failed to load resource: .* 404 \(Not Found\)",)

    def run_facts(self):
        return self.browser.execute_script(
            "const list = document.getElementById('run-fields');"
            "return list.hidden ? null : Object.fromEntries([...list.querySelectorAll('dt')]"
            ".map((dt) => [dt.textContent, dt.nextElementSibling.textContent]))")

    def test_the_runs_page_shows_its_record_and_label_and_an_unknown_one_says_so(self):
        self.start(["--devices", "1"], ["--firmware", self.firmware_file, "--auto"])
        wait_for("the pass", lambda: self.tile_states() == ["passed"], timeout=120)
        run = self.station.get_json("/api/runs")[0]

        # The run's page is the page, with the same headers as /.
        with urllib.request.urlopen(self.station.url + "/", timeout=10) as top:
            with urllib.request.urlopen(self.station.url + f"/runs/{run['id']}", timeout=10) as page:
                self.assertEqual(page.read(), top.read())
                for header in ("Content-Type", "Content-Security-Policy", "X-Content-Type-Options",
                               "Referrer-Policy", "Cache-Control", "ETag"):
                    self.assertEqual(page.headers[header], top.headers[header], header)
        with self.assertRaises(urllib.error.HTTPError) as deeper:
            self.station.get(f"/runs/{run['id']}/more")
        self.assertEqual(deeper.exception.code, 404)

        self.browser.get(self.station.url + f"/runs/{run['id']}")
        facts = wait_for("the run's record", self.run_facts)
        self.assertTrue(self.element("#run").is_displayed())
        self.assertEqual(self.text("#run-id"), run["id"])
        self.assertEqual(facts["Serial"], "SIM0001")
        self.assertEqual(facts["Result"], "✔ Passed")
        self.assertEqual(facts["Version"], run["version"])
        self.assertEqual(facts["Port"], "1-1")
        self.assertEqual(facts["Product"], f"0x{run['product_id']:04X}")
        self.assertFalse(self.element("#run-trace").is_displayed())  # a passed run keeps none
        self.assertTrue(self.element("#run-label").get_attribute("href").endswith(
            f"/api/runs/{run['id']}/label.svg"))
        self.assertTrue(self.element("#run-label-png").get_attribute("href").endswith(
            f"/api/runs/{run['id']}/label.png"))
        self.assertTrue(self.element("#run-print").is_enabled())
        # The bench goes on below it.
        wait_for("the tile", lambda: self.tile_states() == ["passed"])

        # An id the record does not hold, with markup in it: said as text, nothing made of it.
        self.browser.get(self.station.url + "/runs/%3Cimg%20src%3Dx%20id%3Dmade%3E%22%26")
        wait_for("the refusal", lambda: self.element("#run-missing").is_displayed())
        self.assertEqual(self.text("#run-missing"), "No run <img src=x id=made>\"& is in the record.")
        self.assertEqual(self.text("#run-id"), "<img src=x id=made>\"&")
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#made, img"), [])
        self.assertFalse(self.element("#run-fields").is_displayed())
        self.check_console()


class printed_label(PageTest):
    # The label's own window, an SVG document, asks for the site's icon.
    expected_console_errors = (r"/favicon\.ico - Failed to load resource: .* 404 \(Not Found\)",)

    def print_button(self):
        return self.browser.execute_script(
            "const button = document.querySelector('#tiles > li .print-label');"
            "return button && {hidden: button.hidden, disabled: button.disabled,"
            " run: button.dataset.run || ''}")

    def test_a_passed_units_tile_prints_its_label(self):
        self.start(["--devices", "1"], ["--firmware", self.firmware_file])
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        self.assertTrue(self.print_button()["hidden"])
        self.press("#program-all", Keys.ENTER)
        wait_for("the pass", lambda: self.tile_states() == ["passed"], timeout=120)
        run = self.station.get_json("/api/runs")[0]
        button = wait_for("the print button", lambda: not self.print_button()["hidden"]
                          and self.print_button())
        self.assertEqual(button, {"hidden": False, "disabled": False, "run": run["id"]})

        self.browser.execute_script(PRINT_RECORDER)
        page = self.browser.current_window_handle
        self.press("#tiles .print-label", Keys.ENTER)
        label = f"{self.station.url}/api/runs/{run['id']}/label.svg"
        printed = wait_for("the print", lambda: self.browser.execute_script("return window.printed"))
        self.assertEqual(printed, [[label, "svg"]])
        # The label's own window holds the SVG the station serves.
        other = wait_for("the label's window",
                         lambda: [h for h in self.browser.window_handles if h != page])
        self.browser.switch_to.window(other[0])
        self.assertEqual(self.browser.current_url, label)
        self.assertIn("SIM0001", self.browser.find_element(By.TAG_NAME, "svg").get_attribute("outerHTML"))
        self.browser.close()
        self.browser.switch_to.window(page)

        # The record's row of the passed run links its label too. The row is listed from the
        # run's start; the pass reaches the record's table at its next reload, which a page in a
        # window behind the label's may make late.
        wait_for("the row", lambda: len(self.record_rows()) == 1)
        link = wait_for("the row's label link",
                        lambda: self.browser.find_elements(By.CSS_SELECTOR, "#runs-body .label-link"))[0]
        self.assertEqual(link.get_attribute("href"), label)
        self.check_console()


class printed_label_with_a_token(PageTest):
    # The page's first requests, before it has the token.
    expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 401 \(Unauthorized\)",)

    def test_the_label_is_fetched_with_the_token_and_printed(self):
        token = "a-label-token"
        token_file = os.path.join(self.folder, "tokens")
        with open(token_file, "w") as file:
            file.write(hashlib.sha256(token.encode()).hexdigest() + "\n")
        self.start(["--devices", "1"], ["--token-file", token_file, "--firmware", self.firmware_file])
        wait_for("the token dialog", lambda: self.element("#token-dialog").is_displayed())
        self.element("#token").send_keys(token, Keys.ENTER)
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        self.press("#program-all", Keys.ENTER)
        wait_for("the pass", lambda: self.tile_states() == ["passed"], timeout=120)

        self.browser.execute_script(PRINT_RECORDER)
        page = self.browser.current_window_handle
        self.press("#tiles .print-label", Keys.ENTER)
        printed = wait_for("the print", lambda: self.browser.execute_script("return window.printed"))
        # The label came with the token, from the answer: no URL of the station carries it.
        self.assertEqual(len(printed), 1)
        self.assertTrue(printed[0][0].startswith(f"blob:{self.station.url}/"), printed)
        self.assertEqual(printed[0][1], "svg")
        other = [h for h in self.browser.window_handles if h != page]
        self.browser.switch_to.window(other[0])
        self.assertIn("SIM0001", self.browser.find_element(By.TAG_NAME, "svg").get_attribute("outerHTML"))
        self.browser.close()
        self.browser.switch_to.window(page)
        self.check_console()


class run_of_another_station(PageTest):
    """Stations sharing a record each keep their runs' traces in their own data folder: a run's
    page at another station links no trace, which could only answer 404 there."""

    def test_a_run_of_another_station_links_no_trace(self):
        self.start(["--devices", "1"], ["--firmware", self.firmware_file])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        record = sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10)
        # As the record holds them: a failed run of this station and one of another, traces kept.
        runs = {"bench-1": "1" * 32, "bench-2": "2" * 32}
        with record:
            for station, run in runs.items():
                record.execute(
                    "INSERT INTO runs (id, station, port, serial, product_id, firmware_name,"
                    " firmware_sha256, started_at, finished_at, result, step, reason, version,"
                    " trace_kept) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                    (run, station.encode(), b"1-1", b"SER-" + station.encode(), 0xF373,
                     b"app.hex", "0" * 64, started, started, "failed", b"Vrf",
                     b"the CRC did not match", b"BL v1.04"))
        record.close()
        for station, linked in (("bench-1", True), ("bench-2", False)):
            self.browser.get(self.station.url + f"/runs/{runs[station]}")
            wait_for(f"the run of {station}",
                     lambda: f"SER-{station}" in self.text("#run-fields"))
            self.assertEqual(self.element("#run-trace").is_displayed(), linked, station)
        self.check_console()


class main_firmware_trace(PageTest):
    """A run under a work order that failed in its main firmware: its page links both traces."""

    def test_a_run_failed_after_rbt_links_the_main_firmwares_trace(self):
        self.start(["--device", "port=1-1,app-version=FW v2.30,reboot-ms=100"],
                   ["--firmware", self.firmware_file, "--come-back", "10"])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        firmware = self.station.get_json("/api/firmware")["sha256"]
        order = self.station.post_json("/api/orders", {"number": "WO-9", "firmware": firmware,
                                               "quantity": 1, "expect_version": "FW v2.31"})
        self.station.post_json(f"/api/orders/{order['id']}/activate", {})
        self.station.post_json("/api/program", {"ports": ["1-1"]})
        wait_for("the failure", lambda: self.tile_states() == ["failed"], timeout=60)
        run = self.station.get_json("/api/runs")[0]
        self.assertEqual(run["step"], "Red")

        self.browser.get(self.station.url + f"/runs/{run['id']}")
        wait_for("the main firmware's trace link",
                 lambda: self.element("#run-main-trace").is_displayed())
        self.assertTrue(self.element("#run-trace").is_displayed())
        href = self.element("#run-main-trace").get_attribute("href")
        self.assertTrue(href.endswith(f"/api/runs/{run['id']}/main-trace"), href)
        self.assertEqual(self.element("#run-main-trace").get_attribute("download"),
                         f"{run['id']}.main.trace")
        with urllib.request.urlopen(href, timeout=10) as answer:
            self.assertIn(b"Red", answer.read())
        self.check_console()


if __name__ == "__main__":
    unittest.main()
