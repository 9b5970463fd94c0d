"""The station's page in a real browser: Debian's headless Chromium driven by WebDriver, against
flashlink_station on the simulated bus (flashlink_sim --exec).

Paths come from the environment CTest sets: FLASHLINK_SIM, FLASHLINK_STATION, FLASHLINK_HEADER,
FLASHLINK_EXAMPLE_HEX, FLASHLINK_SOURCE_DIR and FLASHLINK_PAGE_SHOTS (where each test saves its
screenshot). With FLASHLINK_SCREENSHOTS set to a folder (e.g. docs/images), the four-unit test
also saves station-running.png and station-done.png there (the README's pictures).
"""

import calendar
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

SIM = os.environ.get("FLASHLINK_SIM", "build/flashlink_sim")
STATION = os.environ.get("FLASHLINK_STATION", "build/flashlink_station")
HEADER_TOOL = os.environ.get("FLASHLINK_HEADER", "build/flashlink_header")
EXAMPLE_HEX = os.environ.get("FLASHLINK_EXAMPLE_HEX", "examples/firmware.hex")
SHOTS = os.environ.get("FLASHLINK_PAGE_SHOTS", "")
# A relative folder is taken from the repository's top (CTest runs the test from its own folder).
README_SHOTS = os.path.join(os.environ.get("FLASHLINK_SOURCE_DIR", ""),
                            os.environ["FLASHLINK_SCREENSHOTS"]) if os.environ.get("FLASHLINK_SCREENSHOTS") else ""
CHROMEDRIVER = os.environ.get("FLASHLINK_CHROMEDRIVER", "/usr/bin/chromedriver")

# Runs the station again after it ends, as a service manager would, until the stop file exists;
# the station's pid is kept in the pid file. Extra arguments for the next start are read from a
# file, so a test can start it again with another job.
RESTART_LOOP = r"""
while :; do
    "$@" $(cat "$EXTRA_ARGS") &
    echo $! > "$STATION_PID"
    wait $!
    [ -e "$STOP_FILE" ] && exit 0
    sleep 3
done
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(what, condition, timeout=60, pause=0.1):
    """The condition's first true value, checked until `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(pause)


class Station:
    """flashlink_station on a simulated bus, in a folder of its own."""

    def __init__(self, folder, sim_options, station_options=()):
        self.folder = folder
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.pid_file = os.path.join(folder, "station.pid")
        self.stop_file = os.path.join(folder, "stop")
        self.extra = os.path.join(folder, "extra-args")
        open(self.extra, "w").close()
        environment = dict(os.environ, STATION_PID=self.pid_file, STOP_FILE=self.stop_file,
                           EXTRA_ARGS=self.extra)
        command = [SIM, *sim_options, "--exec", "sh", "-c", RESTART_LOOP, "sh", STATION,
                   "--listen", f"127.0.0.1:{self.port}", "--data", os.path.join(folder, "data"),
                   "--station", "bench-1", *station_options]
        self.log = open(os.path.join(folder, "station.log"), "wb")
        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_until_up()

    def headers(self, token):
        return {"Authorization": f"Bearer {token}"} if token else {}

    def get(self, path, token=None):
        request = urllib.request.Request(self.url + path, headers=self.headers(token))
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def get_json(self, path, token=None):
        return json.loads(self.get(path, token))

    def post_json(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def up(self):
        try:
            self.get("/")
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def wait_until_up(self):
        wait_for("the station to answer", self.up, timeout=30)

    def station_pid(self):
        with open(self.pid_file) as pid:
            return int(pid.read())

    def stop_station(self):
        """Ends the station (the loop starts it again three seconds later)."""
        os.kill(self.station_pid(), signal.SIGTERM)
        wait_for("the station to stop", lambda: not self.up(), timeout=30)

    def close(self):
        open(self.stop_file, "w").close()
        try:
            os.kill(self.station_pid(), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class PageTest(unittest.TestCase):
    """A station on the simulated bus and a browser on its page; the console checked at the end."""

    # Console errors a test provokes on purpose (regular expressions); nothing else may appear.
    expected_console_errors = ()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flashlink-page-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.downloads = os.path.join(self.folder, "downloads")
        os.mkdir(self.downloads)
        self.firmware_file = os.path.join(self.folder, "app-1.4.2.hex")
        subprocess.run(
            [HEADER_TOOL, "--product", "BRX-200", "--firmware", "1.4.2", "--date", "2026-12-01",
             "--comment", "release", EXAMPLE_HEX, self.firmware_file],
            check=True,
        )
        self.station = None
        self.browser = None

    def start(self, sim_options, station_options=()):
        self.station = Station(self.folder, sim_options, station_options)
        self.addCleanup(self.station.close)
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--window-size=1280,800",
                         "--disable-dev-shm-usage", "--force-device-scale-factor=1"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.addCleanup(self.browser.quit)
        self.addCleanup(self.screenshot)
        self.browser.get(self.station.url + "/")

    def top_of_page(self):
        self.browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")

    def screenshot(self, name=None):
        if SHOTS and self.browser:
            self.top_of_page()
            os.makedirs(SHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(SHOTS, (name or self.id().split(".")[-1]) + ".png"))

    def readme_screenshot(self, name):
        if README_SHOTS:
            self.top_of_page()
            os.makedirs(README_SHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(README_SHOTS, name))

    def check_console(self):
        entries = self.browser.get_log("browser")
        errors = [entry["message"] for entry in entries if entry["level"] == "SEVERE"
                  and not any(re.search(pattern, entry["message"])
                              for pattern in self.expected_console_errors)]
        self.assertEqual(errors, [], "errors in the browser's console")

    # What the page shows.
    def element(self, css):
        return self.browser.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.element(css).text

    def tiles(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#tiles > li')].map((tile) => ({"
            " port: tile.dataset.port, state: tile.dataset.state, gone: tile.classList.contains('gone'),"
            " serial: tile.querySelector('.serial').textContent,"
            " progress: tile.querySelector('.progress').hidden ? null"
            "   : Number(tile.querySelector('.bar').getAttribute('aria-valuenow')),"
            " step: tile.querySelector('.step').textContent,"
            " failed_step: tile.querySelector('.failed-step').textContent,"
            " reason: tile.querySelector('.reason').textContent,"
            " trace: tile.querySelector('.trace').hidden ? null : tile.querySelector('.trace').href}))")

    def tile_states(self):
        return [tile["state"] for tile in self.tiles()]

    def record_rows(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#runs-body tr')].map((row) =>"
            " [...row.cells].map((cell) => cell.textContent))")

    def upload(self, path):
        self.element("#firmware-file").send_keys(path)
        self.element("#upload-button").click()

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        wait_for(f"{name} to be downloaded", lambda: os.path.exists(path) and os.path.getsize(path) > 0
                 and not os.path.exists(path + ".crdownload"), timeout=20)
        with open(path, "rb") as file:
            return file.read()

    def press(self, css, key=Keys.SPACE):
        """Works a control from the keyboard: focus, then the key."""
        control = self.element(css)
        self.browser.execute_script("arguments[0].focus()", control)
        control.send_keys(key)


class bench_of_four(PageTest):
    def test_four_units_programmed_through_the_page(self):
        # A slow answer keeps each run long enough to watch its progress.
        self.start(["--devices", "4", "--answer-delay", "3"])
        wait_for("four tiles", lambda: self.tile_states() == ["idle"] * 4)
        self.assertEqual([tile["port"] for tile in self.tiles()], ["1-1", "1-2", "1-3", "1-4"])
        self.assertEqual([tile["serial"] for tile in self.tiles()],
                         ["SIM0001", "SIM0002", "SIM0003", "SIM0004"])

        self.upload(self.firmware_file)
        wait_for("the firmware", lambda: self.text("#firmware-name") == "app-1.4.2.hex")
        with open(self.firmware_file, "rb") as file:
            sha256 = hashlib.sha256(file.read()).hexdigest()
        self.assertEqual(self.text("#firmware-sha256"), sha256[:16] + "…")
        header = self.text("#firmware-header")
        for shown in ("BRX-200", "1.4.2", "2026-12-01", "release"):
            self.assertIn(shown, header)
        self.assertIn("took app-1.4.2.hex", self.text("#upload-answer"))

        self.press("#auto")
        wait_for("auto mode on", lambda: self.station.get_json("/api/status")["auto"])
        seen = {}  # port -> progress values seen
        running_shot = False

        def all_passed():
            nonlocal running_shot
            tiles = self.tiles()
            for tile in tiles:
                if tile["progress"] is not None:
                    seen.setdefault(tile["port"], set()).add(tile["progress"])
            if not running_shot and all(tile["state"] == "running" and (tile["progress"] or 0) > 0
                                        for tile in tiles):
                running_shot = True
                self.readme_screenshot("station-running.png")
                self.screenshot("bench_running")
            return [tile["state"] for tile in tiles] == ["passed"] * 4

        wait_for("every unit to pass", all_passed, timeout=240, pause=0.05)
        for port in ("1-1", "1-2", "1-3", "1-4"):
            moved = [value for value in seen.get(port, ()) if 0 < value < 100]
            self.assertTrue(moved, f"the progress bar of {port} never stood between 0 and 100")

        wait_for("four passed rows", lambda: len(self.record_rows()) == 4
                 and all(row[4].endswith("Passed") for row in self.record_rows()))
        rows = self.record_rows()
        self.assertEqual(sorted(row[1] for row in rows), ["1-1", "1-2", "1-3", "1-4"])
        self.assertEqual({row[3] for row in rows}, {"app-1.4.2.hex"})
        self.readme_screenshot("station-done.png")

        # The CSV link downloads exactly what the API gives for the rows shown.
        self.element("#csv").click()
        query = self.element("#csv").get_attribute("href").split("?", 1)[1]
        self.assertEqual(self.downloaded("runs.csv"), self.station.get(f"/api/runs.csv?{query}"))

        # Filters, from the keyboard: a serial number, then a result no run has.
        self.element("#filter-serial").send_keys("SIM0002", Keys.ENTER)
        wait_for("one row", lambda: [row[2] for row in self.record_rows()] == ["SIM0002"])
        self.assertIn("serial=SIM0002", self.element("#csv").get_attribute("href"))
        self.element("#filter-serial").clear()
        Select(self.element("#filter-result")).select_by_value("failed")
        self.press("#record-filter button", Keys.ENTER)
        wait_for("no row", lambda: self.record_rows() == [])
        self.check_console()


class vanished_unit(PageTest):
    def test_unit_that_vanishes_mid_upg(self):
        self.start(["--devices", "1", "--vanish-after", "300", "--answer-delay", "1"],
                   ["--firmware", self.firmware_file])
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        self.press("#program-all", Keys.ENTER)
        tile = wait_for("the failure", lambda: self.tiles()[0]["state"] == "failed" and self.tiles()[0],
                        timeout=120)
        self.assertEqual(tile["failed_step"], "Failed step: Programming (Upg)")
        self.assertTrue(tile["reason"].strip())
        run = self.station.get_json("/api/runs")[0]
        self.assertEqual((run["result"], run["step"], run["reason"]), ("failed", "Upg", tile["reason"]))
        self.assertTrue(tile["trace"].endswith(f"/api/runs/{run['id']}/trace"))

        self.element("#tiles .trace").click()
        trace = self.downloaded(f"{run['id']}.trace")
        self.assertEqual(trace, self.station.get(f"/api/runs/{run['id']}/trace"))
        self.check_console()


class serial_with_markup(PageTest):
    SERIAL = """<img src=x onerror="document.title='pwned'">"'&amp;<script>document.title='pwned'</script>"""

    def test_serial_number_shows_as_text(self):
        self.start(["--device", f"serial={self.SERIAL}"], ["--firmware", self.firmware_file])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.assertEqual(self.tiles()[0]["serial"], self.SERIAL)
        self.press("#program-all", Keys.ENTER)
        wait_for("the run in the record", lambda: len(self.record_rows()) == 1
                 and self.tiles()[0]["state"] == "passed", timeout=120)
        self.assertEqual(self.record_rows()[0][2], self.SERIAL)
        # Nothing of the serial number became markup, and none of its script ran.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "img, main script"), [])
        self.assertEqual(self.browser.title, "flashlink station")
        self.check_console()


class record_server_unreachable(PageTest):
    def test_outage_and_waiting_runs_shown(self):
        # A socket folder where no server listens: the station starts and spools.
        nowhere = f"postgresql:///postgres?host={self.folder}/no-server&user=postgres"
        self.start([], ["--db", nowhere, "--firmware", self.firmware_file])
        wait_for("the outage", lambda: "server unreachable since" in self.text("#database"))
        self.assertIn("0 runs waiting", self.text("#database"))
        self.assertIn("waiting", self.element("#database").get_attribute("class").split())
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.press("#program-all", Keys.ENTER)
        wait_for("the run in the record", lambda: len(self.record_rows()) == 1
                 and self.tiles()[0]["state"] == "passed", timeout=120)
        wait_for("the run waiting", lambda: "1 run waiting" in self.text("#database"))
        self.assertIn("waiting", self.record_rows()[0][4])
        self.check_console()


class bad_firmware(PageTest):
    expected_console_errors = (r"/api/firmware\?name=.* 400 \(Bad Request\)",)

    def test_station_error_shown(self):
        self.start(["--devices", "1"])
        bad = os.path.join(self.folder, "notes.hex")
        with open(bad, "w") as file:
            file.write("these are notes, not an Intel HEX file\n")
        with open(bad, "rb") as file:
            request = urllib.request.Request(self.station.url + "/api/firmware?name=notes.hex",
                                             data=file.read(), method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        error = json.loads(refused.exception.read())["error"]
        self.assertTrue(error)

        self.upload(bad)
        wait_for("the refusal", lambda: "Refused" in self.text("#upload-answer"))
        self.assertEqual(self.text("#upload-answer"), f"Refused: {error}")
        self.assertTrue(self.element("#firmware-fields").get_attribute("hidden"))
        self.check_console()


class station_restart(PageTest):
    expected_console_errors = (r"/api/\S+ - Failed to load resource: net::ERR_CONNECTION_REFUSED",
                               r"/api/events .*net::ERR_")

    def test_banner_comes_and_goes_and_tiles_catch_up(self):
        self.start(["--devices", "2"])
        wait_for("two tiles", lambda: self.tile_states() == ["idle", "idle"])
        self.assertFalse(self.element("#banner").is_displayed())

        # Started again with a job and auto mode: both units run while the page was blind.
        with open(self.station.extra, "w") as extra:
            extra.write(f"--firmware {self.firmware_file} --auto")
        self.station.stop_station()
        wait_for("the banner", lambda: self.element("#banner").is_displayed(), timeout=15)
        self.screenshot("station_restart_banner")
        self.station.wait_until_up()
        wait_for("the banner to go", lambda: not self.element("#banner").is_displayed(), timeout=15)
        wait_for("the tiles to catch up", lambda: self.tile_states() == ["passed", "passed"], timeout=120)
        self.assertEqual(self.text("#firmware-name"), "app-1.4.2.hex")
        self.assertTrue(self.element("#auto").is_selected())
        wait_for("the record to catch up", lambda: len(self.record_rows()) == 2)
        self.check_console()


class page_files(PageTest):
    def test_headers_and_token(self):
        token = "a-station-token"
        token_file = os.path.join(self.folder, "tokens")
        with open(token_file, "w") as file:
            file.write(hashlib.sha256(token.encode()).hexdigest() + "\n")
        self.expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 401 \(Unauthorized\)",)
        self.start(["--devices", "1"], ["--token-file", token_file])

        # The page's files need no token; each comes with the page's policy.
        for path in ("/", "/index.html", "/app.js", "/style.css", "/icon.svg"):
            with urllib.request.urlopen(self.station.url + path, timeout=10) as answer:
                self.assertEqual(answer.headers["Content-Security-Policy"].split(";")[0], "default-src 'self'")
                self.assertIn("script-src 'self'", answer.headers["Content-Security-Policy"])
                self.assertEqual(answer.headers["X-Content-Type-Options"], "nosniff")
                etag = answer.headers["ETag"]
        # A browser that has the file gets no second copy.
        with self.assertRaises(urllib.error.HTTPError) as unchanged:
            urllib.request.urlopen(urllib.request.Request(self.station.url + "/icon.svg",
                                                          headers={"If-None-Match": etag}), timeout=10)
        self.assertEqual(unchanged.exception.code, 304)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.station.get("/api/units")
        self.assertEqual(refused.exception.code, 401)

        # The page asks once; a wrong token is asked again.
        dialog = wait_for("the token dialog", lambda: self.element("#token-dialog").is_displayed() and
                          self.element("#token-dialog"))
        self.element("#token").send_keys("wrong", Keys.ENTER)
        wait_for("the second question", lambda: "did not take" in self.text("#token-hint"))
        self.element("#token").send_keys(token, Keys.ENTER)
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        self.assertFalse(dialog.is_displayed())
        self.assertEqual(self.browser.execute_script(
            "return sessionStorage.getItem('flashlink-station-token')"), token)
        # The token goes in a header, never in a URL.
        urls = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map((entry) => entry.name)")
        self.assertTrue(any("/api/units" in url for url in urls))
        self.assertFalse([url for url in urls if token in url])
        self.check_console()


class signed_in_roles(PageTest):
    """A station with --users: the page asks for a sign-in, shows who is signed in and what the
    role may not do, and gives admins the audit trail."""

    expected_console_errors = (r"/api/\S+ - Failed to load resource: .* 401 \(Unauthorized\)",)

    def hash_of(self, password):
        made = subprocess.run([STATION, "hash-password"], input=password + "\n", capture_output=True,
                              text=True, check=True, timeout=60)
        return made.stdout.strip()

    def sign_in(self, user, password):
        wait_for("the sign-in form", lambda: self.element("#sign-in-dialog").is_displayed())
        self.element("#sign-in-user").clear()
        self.element("#sign-in-user").send_keys(user)
        self.element("#sign-in-password").send_keys(password, Keys.ENTER)

    def test_sign_in_shows_the_role_and_disables_what_it_may_not(self):
        users = os.path.join(self.folder, "users")
        with open(users, "w") as file:
            file.write(f"ana operator {self.hash_of('ana pass')}\n"
                       f"ada admin {self.hash_of('ada pass')}\n")
        self.start(["--devices", "1"], ["--users", users])

        self.sign_in("ana", "not it")
        wait_for("the refusal", lambda: "wrong" in self.text("#sign-in-hint"))
        self.sign_in("ana", "ana pass")
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        wait_for("the name", lambda: self.text("#who-name") == "ana")
        self.assertEqual(self.text("#who-role"), "operator")
        upload = self.element("#upload-button")
        self.assertFalse(upload.is_enabled())
        self.assertEqual(upload.get_attribute("title"), "This needs the engineer role.")
        self.assertEqual(self.text("#upload-needs"), "This needs the engineer role.")
        self.assertFalse(self.element("#order-button").is_enabled())
        self.assertTrue(self.element("#program-all").is_enabled())
        self.assertFalse(self.element("#audit").is_displayed())
        # Every POST of the page carries the session's CSRF token: the station takes auto mode
        # (its entry in the trail below).
        self.press("#auto")
        wait_for("auto mode's answer", lambda: self.text("#control-answer") != "" or
                 self.element("#auto").is_selected())

        self.element("#sign-out").click()
        self.sign_in("ada", "ada pass")
        wait_for("the admin's name", lambda: self.text("#who-name") == "ada")
        self.assertTrue(self.element("#upload-button").is_enabled())
        wait_for("the audit trail", lambda: self.element("#audit").is_displayed() and
                 "auto_mode" in self.text("#audit-body"))
        self.assertIn("sign_in", self.text("#audit-body"))
        self.assertNotIn("ana pass", self.text("#audit-body"))
        self.check_console()


class idle_session(PageTest):
    """A bench left alone past the session's 30 idle minutes asks for a sign-in by itself, and
    the signed-in name goes from its header: the units are not shown to no one."""

    expected_console_errors = signed_in_roles.expected_console_errors
    hash_of = signed_in_roles.hash_of
    sign_in = signed_in_roles.sign_in

    def test_an_idle_bench_asks_for_a_sign_in_again(self):
        users = os.path.join(self.folder, "users")
        with open(users, "w") as file:
            file.write(f"ana operator {self.hash_of('ana pass')}\n")
        shift = os.path.join(self.folder, "clock-shift")
        with open(shift, "w") as file:
            file.write("0\n")
        os.environ["FLASHLINK_STATION_CLOCK_SHIFT_FILE"] = shift
        self.addCleanup(os.environ.pop, "FLASHLINK_STATION_CLOCK_SHIFT_FILE")
        self.start(["--devices", "2"], ["--users", users])
        self.sign_in("ana", "ana pass")
        wait_for("the name", lambda: self.text("#who-name") == "ana")
        wait_for("two tiles", lambda: len(self.tiles()) == 2)
        # Nothing happens on the bench; the session's 30 minutes pass.
        with open(shift, "w") as file:
            file.write("1860\n")
        wait_for("the sign-in form again", lambda: self.element("#sign-in-dialog").is_displayed(), timeout=30)
        self.assertTrue(self.element("#who").get_attribute("hidden") is not None)
        self.sign_in("ana", "ana pass")
        wait_for("the name again", lambda: self.text("#who-name") == "ana")
        self.check_console()


class record_history(PageTest):
    """A station whose record already holds 45 earlier runs: paging, filters and the counters."""

    def add_history(self, count):
        """Earlier runs of this station, one a minute back from a minute ago, every third failed;
        written into its record beside it, as another process of the bench would."""
        now = time.time()
        record = sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10)
        with record:
            for n in range(count):
                started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 60 * (count - n)))
                failed = n % 3 == 2
                record.execute(
                    "INSERT INTO runs (id, station, port, serial, product_id, firmware_name,"
                    " firmware_sha256, started_at, finished_at, result, step, reason, version,"
                    " trace_kept) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                    (f"old-{n:02d}", b"bench-1", b"1-1", f"OLD{n:02d}".encode(), 0x3C, b"app-1.4.1.hex",
                     "0" * 64, started, started, "failed" if failed else "passed",
                     b"Vrf" if failed else b"", b"the CRC did not match" if failed else b"", b""))
        record.close()

    def caption_and_serials(self):
        return (self.text("#runs-caption"), [row[2] for row in self.record_rows()],
                self.element("#page-newer").is_enabled(), self.element("#page-older").is_enabled())

    def counters(self, prefix):
        return [self.text(f"#{prefix}-{what}") for what in ("passed", "failed", "rate")]

    def test_pages_filters_and_counters(self):
        self.start(["--devices", "1"], ["--firmware", self.firmware_file])
        wait_for("the tile", lambda: self.tile_states() == ["idle"])
        self.add_history(45)
        self.browser.refresh()
        newest = [f"OLD{n:02d}" for n in range(44, -1, -1)]

        # Twenty rows a page, newest first; the last page holds the rest, and no page beyond.
        wait_for("the first page", lambda: self.caption_and_serials() ==
                 ("Runs 1–20, newest first", newest[:20], False, True))
        self.press("#page-older")
        wait_for("the second page", lambda: self.caption_and_serials() ==
                 ("Runs 21–40, newest first", newest[20:40], True, True))
        self.assertEqual(self.text("#page-label"), "Page 2")
        # The CSV link gives the page shown, as the API gives it.
        self.element("#csv").click()
        self.assertEqual(self.downloaded("runs.csv"), self.station.get("/api/runs.csv?limit=20&offset=20"))
        self.press("#page-older")
        wait_for("the last page", lambda: self.caption_and_serials() ==
                 ("Runs 41–45, newest first", newest[40:], True, False))
        self.press("#page-newer")
        wait_for("the second page again", lambda: self.caption_and_serials()[1] == newest[20:40])

        # A filter starts again at the first page of what it keeps.
        Select(self.element("#filter-result")).select_by_value("failed")
        self.press("#record-filter button", Keys.ENTER)
        failed = [serial for serial in newest if int(serial[3:]) % 3 == 2]
        wait_for("the failed runs", lambda: self.caption_and_serials() ==
                 ("Runs 1–15, newest first (result failed)", failed, False, False))

        # The history is no part of this session; the day's counters are the station's own.
        def shown_as_the_station_counts():
            status = self.station.get_json("/api/status")
            return (self.counters("session")[:2] == [str(status["session"]["passed"]),
                                                     str(status["session"]["failed"])]
                    and self.counters("day")[:2] == [str(status["day"]["passed"]),
                                                     str(status["day"]["failed"])]
                    and status)
        self.browser.refresh()
        status = wait_for("the counters", shown_as_the_station_counts)
        self.assertEqual((status["session"]["passed"], status["session"]["failed"]), (0, 0))
        self.assertEqual((status["passed"], status["failed"]), (30, 15))
        self.assertEqual(self.text("#session-label"), "This session")
        # Units per hour count from the day's first run; the history spans 45 minutes of it.
        if status["day"]["first"]:
            rate = float(self.counters("day")[2].replace(",", ""))
            first = calendar.timegm(time.strptime(status["day"]["first"], "%Y-%m-%dT%H:%M:%SZ"))
            hours = (time.time() - first) / 3600
            done = status["day"]["passed"] + status["day"]["failed"]
            self.assertAlmostEqual(rate, done / hours, delta=0.1 * done / hours + 0.1)

        # A run of this session counts in the session and the day.
        self.press("#program-all", Keys.ENTER)
        wait_for("the unit to pass", lambda: self.tile_states() == ["passed"], timeout=120)
        wait_for("the session's count", lambda: self.counters("session")[:2] == ["1", "0"])
        self.check_console()



class work_order_page(PageTest):
    """An order made and activated through the page's form; a run under it watched on a tile."""

    def tile_at(self, port):
        return self.browser.execute_script(
            "const tile = document.querySelector(`#tiles > li[data-port='${arguments[0]}']`);"
            "return tile && {state: tile.dataset.state,"
            " word: tile.querySelector('.state-word').textContent,"
            " step: tile.querySelector('.progress').hidden ? '' : tile.querySelector('.step').textContent,"
            " came_up: tile.querySelector('.came-up').hidden ? '' : tile.querySelector('.came-up').textContent,"
            " elsewhere: tile.querySelector('.elsewhere').hidden ? '' : tile.querySelector('.elsewhere').textContent,"
            " again: !!tile.querySelector('button.run-again')}", port)

    def test_order_bar_after_programming_steps_and_already_done(self):
        # Two units with one serial number (one unit, as the guard sees it), the first slow to
        # restart so that its Rbt step can be watched; a third already in its main firmware.
        self.start(["--device", "port=1-1,serial=SN-A,reboot-ms=2000",
                    "--device", "port=1-2,serial=SN-A,reboot-ms=100",
                    "--device", "port=1-3,mode=main"],
                   ["--firmware", self.firmware_file, "--come-back", "10"])
        wait_for("three tiles", lambda: len(self.tiles()) == 3)
        self.assertEqual(self.tile_at("1-3")["state"], "main")
        self.assertEqual(self.tile_at("1-3")["word"], "Main firmware, left alone")
        self.assertEqual(self.tile_at("1-1")["word"], "Ready")

        data = os.path.join(self.folder, "calibration.bin")
        with open(data, "wb") as file:
            file.write(bytes(range(100)))
        self.element("#order-new summary").click()
        self.element("#order-number-input").send_keys("WO-2027-0042")
        quantity = self.element("#order-quantity")
        quantity.clear()
        quantity.send_keys("2")
        self.element("#order-version-input").send_keys("FW v2.31")
        self.element("#order-data-file").send_keys(data)
        self.element("#order-readback-input").click()
        self.element("#order-button").click()
        wait_for("the active order", lambda: self.text("#order-number") == "WO-2027-0042")
        self.assertEqual(self.text("#order-count"), "0 of 2 passed")
        self.assertEqual(self.text("#order-version"), "FW v2.31")
        self.assertEqual(self.text("#order-readback"), "yes")
        order = self.station.get_json("/api/status")["order"]
        self.assertIsNotNone(order)
        self.assertEqual(self.station.get_json(f"/api/orders/{order}")["data"],
                         hashlib.sha256(bytes(range(100))).hexdigest())

        self.station.post_json("/api/program", {"ports": ["1-1"]})
        wait_for("the tile rebooting", lambda: self.tile_at("1-1")["step"] == "Rebooting (Rbt)", timeout=60)
        wait_for("the pass", lambda: self.tile_at("1-1")["state"] == "passed", timeout=60)
        self.assertEqual(self.tile_at("1-1")["came_up"], "FW v2.31")
        self.assertEqual(self.tile_at("1-1")["elsewhere"], "")
        wait_for("the bar", lambda: self.text("#order-count") == "1 of 2 passed")
        self.assertEqual(self.element("#order-bar").get_attribute("aria-valuenow"), "50")
        self.assertEqual(self.text("#order-yield"), "100 % first-pass yield")

        # The same serial number on another port: left alone, and the tile says why.
        self.assertEqual(self.station.post_json("/api/program", {"ports": ["1-2"]})["skipped"], ["1-2"])
        wait_for("already done", lambda: self.tile_at("1-2")["state"] == "done")
        self.assertEqual(self.tile_at("1-2")["word"], "Already done in WO-2027-0042")
        self.assertTrue(all(self.tile_at(port)["again"] for port in ("1-1", "1-2", "1-3")))
        self.check_console()

    def test_a_unit_left_for_a_done_order_reads_not_run(self):
        # An order of one on two units: once the first passed, the second is not run, and its
        # tile says so in its heading, never "Ready".
        self.start(["--devices", "2"], ["--firmware", self.firmware_file])
        wait_for("two tiles", lambda: len(self.tiles()) == 2)
        firmware = self.station.get_json("/api/firmware")["sha256"]
        order = self.station.post_json("/api/orders", {"number": "WO-1", "firmware": firmware,
                                               "quantity": 1})
        self.station.post_json(f"/api/orders/{order['id']}/activate", {})
        self.station.post_json("/api/program", {"ports": ["1-1"]})
        wait_for("the pass", lambda: self.tile_at("1-1")["state"] == "passed", timeout=60)
        self.station.post_json("/api/auto", {"on": True})
        wait_for("not run", lambda: self.tile_at("1-2")["word"] == "Not run")
        reason = self.browser.execute_script(
            "return document.querySelector(`#tiles > li[data-port='1-2'] .reason`).textContent")
        self.assertIn("WO-1", reason)
        self.check_console()


if __name__ == "__main__":
    unittest.main()
