"""The page's record line with audit entries waiting: a trail that refuses them (a trigger put
into the SQLite record behind the station's back) keeps them in memory, and the page says how
many until the trail takes them."""

import json
import os
import sqlite3
import unittest
import urllib.request

from test_page import PageTest, wait_for


class audit_entries_waiting(PageTest):
    def switch_auto(self, on):
        request = urllib.request.Request(
            self.station.url + "/api/auto", data=json.dumps({"on": on}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)

    def record(self, sql):
        db = sqlite3.connect(os.path.join(self.folder, "data", "record.sqlite"), timeout=10)
        try:
            db.executescript(sql)
        finally:
            db.close()

    def test_entries_the_trail_refuses_are_counted_on_the_page(self):
        self.start([], ["--firmware", self.firmware_file])
        wait_for("the record line", lambda: "Record: SQLite" in self.text("#database"))
        self.assertNotIn("audit", self.text("#database"))
        self.record("CREATE TRIGGER refuse_entries BEFORE INSERT ON audit BEGIN "
                    "SELECT RAISE(ABORT, 'entries refused by the test'); END;")
        self.switch_auto(True)
        self.switch_auto(False)
        wait_for("the entries kept", lambda: self.station.get_json("/api/status")["audit_waiting"] == 2)
        self.browser.refresh()
        wait_for("the entries shown", lambda: "2 audit entries waiting" in self.text("#database"))
        self.assertIn("waiting", self.element("#database").get_attribute("class").split())
        self.screenshot("audit_entries_waiting")

        self.record("DROP TRIGGER refuse_entries;")
        wait_for("the entries written", lambda: self.station.get_json("/api/status")["audit_waiting"] == 0,
                 timeout=10)
        self.browser.refresh()
        wait_for("the line without them", lambda: "Record: SQLite" in self.text("#database")
                 and "audit" not in self.text("#database"))
        self.assertNotIn("waiting", self.element("#database").get_attribute("class").split())
        self.check_console()


if __name__ == "__main__":
    unittest.main()
