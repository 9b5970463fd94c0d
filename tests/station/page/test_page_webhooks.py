"""The page beside the record's line: the webhook deliveries that wait, shown while a receiver is
down and gone once it takes them. Uses test_page's harness (its environment, station and browser).
"""

import http.server
import os
import threading
import unittest

from selenium.webdriver.common.keys import Keys

from test_page import PageTest, free_port, wait_for


class Receiver(http.server.BaseHTTPRequestHandler):
    """Takes every delivery (200)."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *arguments):
        pass


class webhook_deliveries_waiting(PageTest):
    def test_waiting_deliveries_shown_until_the_receiver_takes_them(self):
        port = free_port()
        secret = os.path.join(self.folder, "webhook.secret")
        with open(secret, "w") as out:
            out.write("secret\n")
        self.start([], ["--firmware", self.firmware_file,
                        "--webhook", f"http://127.0.0.1:{port}/hooks",
                        "--webhook-secret-file", secret])
        wait_for("the tile", lambda: len(self.tiles()) == 1)
        self.assertNotIn("webhook", self.text("#database"))
        self.press("#program-all", Keys.ENTER)
        wait_for("the delivery waiting",
                 lambda: "1 webhook delivery waiting since" in self.text("#database"), timeout=120)
        self.assertIn("waiting", self.element("#database").get_attribute("class").split())

        receiver = http.server.HTTPServer(("127.0.0.1", port), Receiver)
        self.addCleanup(receiver.server_close)
        threading.Thread(target=receiver.serve_forever, daemon=True).start()
        self.addCleanup(receiver.shutdown)
        # The page asks for the status as the record changes (or when loaded), as for the spool.
        wait_for("the delivery taken",
                 lambda: self.station.get_json("/api/status")["webhooks"]["waiting"] == 0)
        self.browser.refresh()
        wait_for("the page again", lambda: self.text("#database").startswith("Record: SQLite"))
        self.assertNotIn("webhook", self.text("#database"))
        self.assertNotIn("waiting", self.element("#database").get_attribute("class").split())
        self.check_console()


if __name__ == "__main__":
    unittest.main()
