"""The front-end kit (examples/frontend) end to end against flashlink_sim's simulated device.

Paths come from the environment CTest sets: FLASHLINK_SIM, FLASHLINK_HEADER (flashlink_header)
and FLASHLINK_EXAMPLE_HEX; PYTHONPATH holds examples/frontend.
"""

import os
import subprocess
import sys
import tempfile
import unittest

import flash
from flashlink_client import FlashlinkClient, FlashlinkError, FlashlinkTimeout, undo_text_mode

SIM = os.environ.get("FLASHLINK_SIM", "build/flashlink_sim")
HEADER_TOOL = os.environ.get("FLASHLINK_HEADER", "build/flashlink_header")
EXAMPLE_HEX = os.environ.get("FLASHLINK_EXAMPLE_HEX", "examples/firmware.hex")
FLASH_SCRIPT = flash.__file__

# The first data record of examples/firmware.hex, at the start of the device's flash.
FIRST_RECORD = bytes.fromhex("00070E151C232A31383F464D545B6269")


def sim_client(sim_options=(), mode="b", **kwargs):
    return FlashlinkClient.simulated(SIM, sim_options, [mode], timeout=60, **kwargs)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def firmware(self):
        """The example firmware with a header, as flashlink_header writes it."""
        path = self.path("app-firmware.hex")
        subprocess.run(
            [HEADER_TOOL, "--product", "BRX-200", "--firmware", "1.4.2", "--date", "2026-12-01",
             "--comment", "release", EXAMPLE_HEX, path],
            check=True,
        )
        return path


class program_and_verify(Workspace):
    def test_header_program_verify_with_progress(self):
        firmware = self.firmware()
        dump = self.path("flash.bin")
        events = []
        client = sim_client(["--flash-dump", dump], progress=lambda *event: events.append(event))
        with client:
            rdf = client.command(f"Rdf {firmware}")
            upg = client.command(f"Upg {firmware}")
            vrf = client.command(f"Vrf {firmware}")
            self.assertEqual(client.mode, "boot")
        self.assertEqual(client.process.returncode, 0)

        self.assertTrue(rdf.ok)
        self.assertEqual(rdf.header, {"l": "1027", "p": "BRX-200", "f": "1.4.2", "d": "2026-12-01", "c": "release"})
        self.assertEqual(rdf.line_count, 1027)
        self.assertTrue(upg.erased and upg.programmed and upg.ok)
        self.assertEqual((vrf.verified, vrf.ok), (True, True))
        self.assertEqual((upg.transport, vrf.transport, upg.link_lost), ([], [], False))
        with open(dump, "rb") as flash_image:
            self.assertEqual(flash_image.read(len(FIRST_RECORD)), FIRST_RECORD)

        # Upg's progress: from 0 to all of the file's bytes, never backwards.
        upg_events = [event for event in events if event[0] == "Upg"]
        total = os.path.getsize(firmware)
        self.assertEqual(upg_events[0], ("Upg", 0, total))
        self.assertEqual(upg_events[-1], ("Upg", total, total))
        done = [event[1] for event in upg_events]
        self.assertEqual(done, sorted(done))

    def test_flash_script(self):
        firmware = self.firmware()
        plain = self.path("plain.hex")
        with open(EXAMPLE_HEX, "rb") as source, open(plain, "wb") as target:
            target.write(source.read())
        cases = [
            (firmware, 0, "programmed and verified"),
            (plain, 1, "no firmware header"),
            (self.path("missing.hex"), 1, "no firmware header"),
        ]
        for path, status, text in cases:
            with self.subTest(path=os.path.basename(path)):
                run = subprocess.run(
                    [sys.executable, FLASH_SCRIPT, "--sim", SIM, path],
                    capture_output=True, text=True, timeout=120,
                )
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(text, run.stderr)
                self.assertEqual(run.stdout, "")
                if status == 0:
                    self.assertIn("Upg [" + "#" * 30 + "] 100%", run.stderr)


class failed_verify(Workspace):
    def test_verify_of_a_file_the_device_does_not_hold(self):
        with sim_client() as client:
            vrf = client.command(f"Vrf {EXAMPLE_HEX}")
            missing = client.command(f"Vrf {self.path('missing.hex')}")
        self.assertEqual((vrf.verified, vrf.ok), (False, False))
        self.assertIn(b"Vrf|CRC Failed", vrf.lines)
        self.assertEqual((missing.verified, missing.ok, missing.lines), (None, False, []))


class lost_link(Workspace):
    def test_device_vanishes_in_the_middle_of_dow(self):
        download = self.path("data.bin")
        with open(download, "wb") as data:
            data.write(bytes(range(256)) * 2)  # 512 bytes: 19 blocks
        notices = []
        # The device takes the first 3 blocks and vanishes; it is back half a second later.
        with sim_client(["--mode", "main", "--vanish-after", "3"], mode="m",
                        notice=notices.append) as client:
            dow = client.command(f"Dow {download}")
            red = client.command("Red")
        self.assertTrue(dow.link_lost)
        self.assertFalse(dow.ok)
        self.assertEqual(dow.blocks_ok, 2)
        self.assertIn("Unable to write()", dow.transport)
        self.assertTrue(any(text.startswith("Error: ") for text in dow.transport), dow.transport)
        self.assertIn("Connected in Main mode ", notices)
        # The console is back: the next command works as usual.
        self.assertEqual((red.answer, red.link_lost), (b"FW v2.31", False))


class binary_answers(Workspace):
    def test_answer_bytes_with_zero_bytes_and_newlines(self):
        cases = [
            b"A\x00\nB\n\x00CD",
            b"err\n\x00->\n",  # looks like "Red|err" at first
            b"\n\n\n\n\n\n\n\n",
        ]
        # "Red" in bootloader mode prints answer bytes 3 to 10.
        options = []
        for answer in cases:
            options += ["--answer", (b"\x00\x00\x00" + answer).hex()]
        # A unit that stays after Rbt, for the command after it.
        with sim_client(["--device", "reboot-ms=off"] + options) as client:
            for answer in cases:
                with self.subTest(answer=answer):
                    self.assertEqual(client.command("Red").answer, answer)
            # The model answers again, and the following lines still parse.
            self.assertEqual(client.command("Red").answer, b"BL v1.04")
            self.assertEqual(client.command("Rbt").answer, b"Rebooting")
            self.assertEqual(client.command("Wrd 12345678").answer, b"12345678")


# Runs the command in its arguments with its standard output in text mode as on Windows: every
# "\n" leaves as "\r\n". Standard input and error pass straight through.
TEXT_MODE_FILTER = (
    "import subprocess, sys\n"
    "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)\n"
    "while chunk := child.stdout.read1(65536):\n"
    "    sys.stdout.buffer.write(chunk.replace(b'\\n', b'\\r\\n'))\n"
    "    sys.stdout.buffer.flush()\n"
    "sys.exit(child.wait())\n"
)


class text_mode(unittest.TestCase):
    def test_undo_text_mode_at_every_chunk_boundary(self):
        written_cases = [
            b"Red|A\x00\nBC\r\nD\n->",  # a 0x0A and a 0x0D 0x0A among answer bytes
            b"Rbt|\r\r\n\n\r\n\r\r\r\n->",
            b"\r",
            b"\n",
            b"",
        ]
        for written in written_cases:
            sent = written.replace(b"\n", b"\r\n")
            for cut in range(len(sent) + 1):
                with self.subTest(written=written, cut=cut):
                    first, held = undo_text_mode(sent[:cut], final=False)
                    second, held = undo_text_mode(held + sent[cut:], final=False)
                    last, held = undo_text_mode(held, final=True)
                    self.assertEqual((first + second + last, held), (written, b""))

    def test_answer_bytes_through_a_text_mode_program(self):
        cases = [b"A\x00\nBC\r\nD", b"\r\n\r\n\r\n\r\n", b"err\n\x00->\n"]
        options = []
        for answer in cases:
            options += ["--answer", (b"\x00\x00\x00" + answer).hex()]
        client = FlashlinkClient(
            [sys.executable, "-c", TEXT_MODE_FILTER, SIM, *options, "--", "b"],
            timeout=60,
            text_mode=True,
        )
        with client:
            for answer in cases:
                with self.subTest(answer=answer):
                    self.assertEqual(client.command("Red").answer, answer)
            self.assertEqual(client.command("Red").answer, b"BL v1.04")
            self.assertEqual(client.command("Wrd 12345678").answer, b"12345678")
            self.assertEqual(client.mode, "boot")
        self.assertEqual(client.process.returncode, 0)


class fake_console(unittest.TestCase):
    """The parser against canned output (a stand-in program), for lines the simulated device
    cannot produce."""

    def run_fake(self, output, commands):
        script = (
            "import sys\n"
            "out = sys.stdout.buffer\n"
            "out.write(b'Brantix App \\nHID Terminal Started \\n->'); out.flush()\n"
            f"answers = {output!r}\n"
            "for reply in answers:\n"
            "    sys.stdin.readline()\n"
            "    out.write(reply); out.flush()\n"
        )
        client = FlashlinkClient([sys.executable, "-c", script], timeout=10)
        client.start()
        try:
            return [client.command(command) for command in commands]
        finally:
            client.close(timeout=5)

    def test_red_err_and_transport_lines(self):
        red_err, rbt, upl = self.run_fake(
            [b"Red|err\n->",
             b"Unable to write()\nError: gone\nRbt|ABC\x00\nEFGH\n->",
             b"waiting...\nUnable to read()\nUpl|OK\n->"],
            ["Red", "Rbt", "Upl out.bin"],
        )
        self.assertEqual((red_err.answer, red_err.ok, red_err.lines), (None, False, [b"Red|err"]))
        self.assertEqual(rbt.answer, b"ABC\x00\nEFGH")
        self.assertEqual(rbt.transport, ["Unable to write()", "Error: gone"])
        self.assertEqual((upl.ok, upl.transport), (True, ["waiting...", "Unable to read()"]))

    def test_write_failed_lines_are_kept_apart_from_progress_and_diagnostics(self):
        # Standard error first, and a moment for the client's reader to take it, then the
        # answers and the prompt.
        script = (
            "import sys, time\n"
            "out = sys.stdout.buffer\n"
            "out.write(b'Brantix App \\nHID Terminal Started \\n->'); out.flush()\n"
            "sys.stdin.readline()\n"
            "sys.stderr.write('progress Upg 0 100\\nwrite-failed Upg 0 100\\n'\n"
            "                 'flashlink: a note\\nprogress Upg 100 100\\n'); sys.stderr.flush()\n"
            "time.sleep(0.3)\n"
            "out.write(b'Unable to write()\\nError: gone\\nErs|Flash Erased\\n'\n"
            "          b'Upg|Flash Programmed\\n->'); out.flush()\n"
            "sys.stdin.readline()\n"
        )
        seen = []
        client = FlashlinkClient([sys.executable, "-c", script], timeout=10,
                                 progress=lambda *line: seen.append(line))
        client.start()
        try:
            upg = client.command("Upg app.hex")
        finally:
            client.close(timeout=5)
        self.assertEqual(upg.write_failures, [(0, 100)])
        self.assertEqual(seen, [("Upg", 0, 100), ("Upg", 100, 100)])
        self.assertEqual(upg.diagnostics, ["flashlink: a note"])
        self.assertEqual((upg.ok, upg.transport), (True, ["Unable to write()", "Error: gone"]))

    def test_program_that_ends_in_a_command(self):
        with self.assertRaises(FlashlinkError):
            self.run_fake([b"Ers|Flash Erased\n"], ["Ers"])


class time_limit(unittest.TestCase):
    def test_command_past_its_time_limit(self):
        client = FlashlinkClient([SIM, "--answer-delay", "2000", "--", "b"], timeout=10)
        client.start()
        with self.assertRaises(FlashlinkTimeout):
            client.command("Red", timeout=0.5)
        self.assertEqual(client.close(), 0)


if __name__ == "__main__":
    unittest.main()
