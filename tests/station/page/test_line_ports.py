"""The line's view with many ports, in a real browser through the harness of test_page.py: a
record of 32 ports, the whole view inside one 1920×1080 screen, and every port's row there to be
read, scrolled to from the keyboard, at the size the view's tables are read at from two metres.
"""

import unittest

from selenium.webdriver.common.keys import Keys

from test_line import LineTest
from test_page import wait_for

# 32 ports, each with one unit: every fourth failed once before it passed.
PORT_COUNT = 32
PORT_RUNS = []
EXPECTED_PORTS = {}
for n in range(PORT_COUNT):
    port = f"3-{n // 8 + 1}.{n % 8 + 1}"
    serial = f"M{n:02d}"
    if n % 4 == 0:
        PORT_RUNS.append((serial, "bench-1", port, f"09:{n:02d}", "failed", "Vrf", "the CRC did not match", ""))
        PORT_RUNS.append((serial, "bench-1", port, f"10:{n:02d}", "passed", "", "", ""))
        EXPECTED_PORTS[port] = ["2", "1", "0.0 %", "100.0 %"]
    else:
        PORT_RUNS.append((serial, "bench-1", port, f"09:{n:02d}", "passed", "", "", ""))
        EXPECTED_PORTS[port] = ["1", "1", "100.0 %", "100.0 %"]

# The page against the screen, and each section of the view against it.
READ_FIT = """
const e = document.documentElement;
return {
  scroll: [e.scrollWidth, e.scrollHeight],
  sections: [...document.querySelectorAll('main section')].map((s) => {
    const r = s.getBoundingClientRect();
    return [s.getAttribute('aria-labelledby'), r.left, r.top, r.right, r.bottom];
  }),
  port_font: parseFloat(getComputedStyle(document.querySelector('#ports-body td')).fontSize),
};
"""

# Whether a port's row is in sight: inside the box that clips it and inside the screen.
ROW_IN_SIGHT = """
const row = [...document.querySelectorAll('#ports-body tr')].find((r) => r.cells[0].textContent === arguments[0]);
if (!row) return null;
const r = row.getBoundingClientRect();
let clip = {top: 0, bottom: innerHeight, left: 0, right: innerWidth};
for (let e = row.parentElement; e; e = e.parentElement) {
  const style = getComputedStyle(e);
  if (style.overflowY !== 'visible' || style.overflowX !== 'visible') {
    const b = e.getBoundingClientRect();
    clip = {top: Math.max(clip.top, b.top), bottom: Math.min(clip.bottom, b.bottom),
            left: Math.max(clip.left, b.left), right: Math.min(clip.right, b.right)};
  }
}
// A row under the table's head (which may stay put in its pane) is not in sight either.
const top = Math.max(clip.top, document.querySelector('#ports thead').getBoundingClientRect().bottom - 1);
return {
  seen: r.top >= top && r.bottom <= clip.bottom + 1 && r.left >= clip.left - 1 && r.right <= clip.right + 1,
  cells: [...row.cells].map((c) => c.textContent),
};
"""


class line_many_ports(LineTest):
    def test_32_ports_fit_one_screen_and_every_row_is_reachable(self):
        self.write_record(PORT_RUNS)
        self.start(["--devices", "1"])
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1920, "height": 1080, "deviceScaleFactor": 1, "mobile": False})
        self.open_line(30)
        wait_for("the 32 ports", lambda: self.browser.execute_script(
            "return document.querySelectorAll('#ports-body tr').length") == PORT_COUNT)
        self.assertEqual(self.browser.execute_script("return [innerWidth, innerHeight]"), [1920, 1080])
        self.top_of_page()
        self.screenshot("line_32_ports")

        # The whole view on one screen: nothing below it or beside it, no section past its edge.
        fit = self.browser.execute_script(READ_FIT)
        self.assertLessEqual(fit["scroll"][0], 1920, "the page scrolls sideways")
        self.assertLessEqual(fit["scroll"][1], 1080, "the page runs below the screen")
        for name, left, top, right, bottom in fit["sections"]:
            self.assertTrue(0 <= left and right <= 1920 and 0 <= top and bottom <= 1080,
                            (name, left, top, right, bottom))
        # Read from two metres: the ports are not made smaller to fit.
        self.assertGreaterEqual(fit["port_font"], 20)

        # Every port's figures are in the table, each row brought into sight where it stands.
        ports = self.view()["ports"]
        self.assertEqual({row[0]: row[1:] for row in ports}, EXPECTED_PORTS)
        for port in EXPECTED_PORTS:
            self.browser.execute_script(
                "[...document.querySelectorAll('#ports-body tr')].find("
                "(r) => r.cells[0].textContent === arguments[0]).scrollIntoView({block: 'nearest'})", port)
            row = self.browser.execute_script(ROW_IN_SIGHT, port)
            self.assertTrue(row["seen"], f"port {port}'s row cannot be brought into sight")
            self.assertEqual(row["cells"], [port] + EXPECTED_PORTS[port])
            self.assertLessEqual(self.browser.execute_script(
                "return document.documentElement.scrollHeight"), 1080)

        # From the keyboard: the ports' pane takes the focus, End shows the last row, Home the first.
        last, first = ports[-1][0], ports[0][0]
        self.top_of_page()
        self.browser.execute_script(
            "document.querySelector('#ports').closest('[tabindex]').scrollTop = 0")
        pane = self.browser.execute_script("return document.querySelector('#ports').closest('[tabindex]')")
        self.assertIsNotNone(pane, "the ports' pane takes no focus")
        pane.send_keys(Keys.END)
        wait_for("the last port in sight", lambda: self.browser.execute_script(ROW_IN_SIGHT, last)["seen"])
        pane.send_keys(Keys.HOME)
        wait_for("the first port in sight", lambda: self.browser.execute_script(ROW_IN_SIGHT, first)["seen"])
        self.check_console()


if __name__ == "__main__":
    unittest.main()
