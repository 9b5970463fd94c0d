"""The front-end kit's copies of the console's lines against the back end's own table
(console_protocol_table, built from src/console_protocol), and its parsers of the --progress
lines against the encoder's lines."""

import os
import re
import subprocess
import unittest

import flashlink_client as kit


def protocol_table():
    """NAME -> bytes (a text) or int (a count), as the table program prints them."""
    output = subprocess.run([os.environ["FLASHLINK_PROTOCOL_TABLE"]], check=True,
                            capture_output=True, text=True).stdout
    table = {}
    for line in output.splitlines():
        name, value = line.split("\t")
        table[name] = int(value[1:]) if value.startswith("=") else bytes.fromhex(value)
    return table


class protocol_table_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = protocol_table()

    def test_every_name_of_the_unit_is_in_the_table(self):
        # A name added to the unit and left out of the table program would go unchecked.
        with open(os.environ["FLASHLINK_PROTOCOL_HEADER"], encoding="utf-8") as header:
            names = re.findall(r"inline constexpr std::(?:string_view|size_t) (\w+)\s*=", header.read())
        self.assertGreater(len(names), 30)
        for name in names:
            self.assertIn(name, self.table, f"{name} is not printed by console_protocol_table")

    def test_the_kit_copies_every_line_and_count_it_decides_on(self):
        # Lines the kit never decides on: the banner and the waiting lines come before the
        # console starts; "No header available" gives no field, which the kit reads as such.
        not_in_kit = {"banner", "waiting_for_bootloader", "waiting_for_main", "no_header",
                      "progress_example", "write_failed_example"}
        for name, value in self.table.items():
            if name in not_in_kit:
                continue
            with self.subTest(name=name):
                copy = getattr(kit, name.upper(), None)
                self.assertIsNotNone(copy, f"the kit has no {name.upper()}")
                if isinstance(copy, str):
                    copy = copy.encode()
                self.assertEqual(copy, value)

    def test_the_kit_groups_the_lines_as_the_unit_does(self):
        t = self.table
        self.assertEqual(set(kit.CONNECT_LINES), {t["please_connect"], t["connected_bootloader"],
                                                  t["connected_main"], t["unable_to_open"],
                                                  t["no_product_string"]})
        self.assertEqual(set(kit.TRANSPORT_LINES), {t["read_empty"], t["write_failed"], t["read_failed"]})
        self.assertEqual(kit.BINARY_ANSWERS, {
            "Red": (t["version_tag"], t["version_answer_bytes"]),
            "Rbt": (t["reboot_tag"], t["reboot_answer_bytes"]),
            "Wrd": (t["write_word_tag"], t["write_word_answer_bytes"]),
        })

    def test_the_kit_reads_the_encoders_progress_lines(self):
        progress = self.table["progress_example"].decode()
        failed = self.table["write_failed_example"].decode()
        match = kit.PROGRESS_LINE.match(progress)
        self.assertIsNotNone(match, progress)
        self.assertEqual(match.groups(), ("Upg", "276480", "655360"))
        self.assertIsNone(kit.WRITE_FAILED_LINE.match(progress))
        match = kit.WRITE_FAILED_LINE.match(failed)
        self.assertIsNotNone(match, failed)
        self.assertEqual(match.groups(), ("Upg", "440", "45104"))
        self.assertIsNone(kit.PROGRESS_LINE.match(failed))


if __name__ == "__main__":
    unittest.main()
