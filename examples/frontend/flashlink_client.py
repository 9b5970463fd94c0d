"""Drive flashlink from Python: start it, send one command at a time, get plain values back.

A starting point for front ends (Python 3, standard library only):

    from flashlink_client import FlashlinkClient

    with FlashlinkClient.simulated("build/flashlink_sim", program_args=["b"],
                                   progress=lambda cmd, done, total: print(cmd, done, total)) as fl:
        header = fl.command("Rdf app-firmware.hex")
        if not header.ok:
            raise SystemExit("bad firmware file")
        upg = fl.command("Upg app-firmware.hex", timeout=300)
        vrf = fl.command("Vrf app-firmware.hex")
        print("programmed" if upg.ok and vrf.ok else "failed", fl.command("Red").answer)

Standard output is read as bytes: the answers of "Red", "Rbt" and "Wrd" carry device bytes as
they are (zero bytes and newlines included), in lines of known length. On Windows the client
first turns the "\r\n" of the program's text-mode output back into "\n" (text_mode). Standard
error carries the "progress CMD DONE TOTAL" lines of --progress (handed to the progress
callback) and lines for people (handed to the diagnostic callback and kept in the result).
"""

import os
import re
import subprocess
import threading
import time
from dataclasses import dataclass, field

# The console's lines, as docs/console.md gives them (without their "\n"); the names are those
# of the back end's own table, which tests/frontend checks these copies against.
CONSOLE_STARTED = b"HID Terminal Started "
PROMPT = b"->"
PLEASE_CONNECT = b"Please connect a Brantix device"
PRODUCT_CONNECTED_SUFFIX = b" Connected"
CONNECTED_BOOTLOADER = b"Connected in Bootloader mode "
CONNECTED_MAIN = b"Connected in Main mode "
UNABLE_TO_OPEN = b"unable to open device"
NO_PRODUCT_STRING = b"Problemo"
FLASH_ERASED = b"Ers|Flash Erased"
FLASH_PROGRAMMED = b"Upg|Flash Programmed"
CRC_SUCCESSFUL = b"Vrf|CRC Successful"
CRC_FAILED = b"Vrf|CRC Failed"
DATA_SIZE_MATCH = b"Data size match"
DATA_SIZE_MISMATCH = b"Data size missmatch"  # spelled as the program prints it
DOWNLOAD_OK = b"Dow|OK"
DOWNLOAD_ERROR = b"Dow|error"
DOWNLOAD_FILE_ERROR = b"Error opening the file "
UPLOAD_OK = b"Upl|OK"
CLOSING = b"Closing Device"
VERSION_TAG = b"Red|"
VERSION_ANSWER_BYTES = 8
REBOOT_TAG = b"Rbt|"
REBOOT_ANSWER_BYTES = 9
WRITE_WORD_TAG = b"Wrd|"
WRITE_WORD_ANSWER_BYTES = 8
VERSION_FAILED = b"Red|err"
WRITE_FAILED = b"Unable to write()"
WRITE_ERROR_PREFIX = b"Error: "
READ_EMPTY = b"waiting..."
READ_FAILED = b"Unable to read()"
STARTED = CONSOLE_STARTED

# Lines that announce the device (again): after a lost link the program searches and prints
# them anew before "HID Terminal Started ".
CONNECT_LINES = (PLEASE_CONNECT, CONNECTED_BOOTLOADER, CONNECTED_MAIN, UNABLE_TO_OPEN, NO_PRODUCT_STRING)

# Lines the transport may print in the middle of any command.
TRANSPORT_LINES = (READ_EMPTY, WRITE_FAILED, READ_FAILED)

# Binary answers: the tag, then exactly this many device bytes, then "\n".
BINARY_ANSWERS = {
    "Red": (VERSION_TAG, VERSION_ANSWER_BYTES),
    "Rbt": (REBOOT_TAG, REBOOT_ANSWER_BYTES),
    "Wrd": (WRITE_WORD_TAG, WRITE_WORD_ANSWER_BYTES),
}

# The lines of --progress on standard error: progress, and a report written in no attempt.
PROGRESS_WORD = "progress"
WRITE_FAILED_WORD = "write-failed"
PROGRESS_LINE = re.compile(r"^progress (\S+) (\d+) (\d+)$")
WRITE_FAILED_LINE = re.compile(r"^write-failed (\S+) (\d+) (\d+)$")


def undo_text_mode(data, final):
    """Turns a text-mode stream's "\r\n" back into the "\n" the program wrote; gives (bytes,
    held). Every "\n" written leaves as "\r\n" and a "\r" as it is, so each "\r\n" read is
    exactly one "\n" written (a "\r" written before a "\n" arrives as "\r\r\n"). A "\r" at
    the end is held back for the next chunk, whose first byte may be its "\n", unless the
    stream has ended (final)."""
    held = b""
    if data.endswith(b"\r") and not final:
        data, held = data[:-1], b"\r"
    return data.replace(b"\r\n", b"\n"), held


class FlashlinkError(Exception):
    """The program ended, or did not start as a console."""


class FlashlinkTimeout(FlashlinkError):
    """A command (or the start) took longer than its time limit. The program is still running."""


@dataclass
class Result:
    """What one command printed, and what it means.

    ok:         the command did what it was asked (see FlashlinkClient.command for each command)
    lines:      every answer line (bytes, without "\\n"), transport and connect lines included
    transport:  the transport's lines ("waiting...", "Unable to write()", "Error: ...",
                "Unable to read()"), as text
    link_lost:  the link was lost during the command; the client waited until the device was
                back (the console is ready again)
    diagnostics: lines for people on standard error during the command
    answer:     the device bytes of "Red" / "Rbt" / "Wrd" (None for "Red|err" or none at all),
                the answer text of a raw message
    header:     "Rdf": the fields by letter ("l", "p", "f", "d", "c"); None without a header
    line_count: "Rdf": the number of lines the program counted after the header
    size_match: "Rdf": True / False, None when it did not say
    erased, programmed: "Ers" / "Upg"
    verified:   "Vrf": True / False, None when the file could not be opened
    blocks_ok, block_errors: "Dow": the "Dow|OK" and "Dow|error" lines
    file_error: "Dow": "Error opening the file "
    write_failures: with progress, (done, total) of each report written in no attempt ("Upg")
    """

    command: str
    ok: bool = False
    lines: list = field(default_factory=list)
    transport: list = field(default_factory=list)
    link_lost: bool = False
    diagnostics: list = field(default_factory=list)
    answer: object = None
    header: object = None
    line_count: object = None
    size_match: object = None
    erased: bool = False
    programmed: bool = False
    verified: object = None
    blocks_ok: int = 0
    block_errors: int = 0
    file_error: bool = False
    write_failures: list = field(default_factory=list)


class FlashlinkClient:
    """One running flashlink (or flashlink_sim) and its console.

    program:    the command line, e.g. ["flashlink", "b"] or ["build/flashlink_sim", "--", "b"]
    progress:   callback(command, done, total) for the "progress" lines; the client then adds
                --progress to the program's options (after "--" for flashlink_sim)
    diagnostic: callback(text) for every other line on standard error
    notice:     callback(text) for every transport or connect line as it comes
    timeout:    default time limit of one command, in seconds
    text_mode:  the program writes its standard output in text mode, every "\n" as "\r\n" (the
                Windows programs do): the client turns them back, so that lines and answer
                bytes read as on Linux. Default: on Windows.
    Callbacks run on the thread that called start() or command().
    """

    def __init__(self, program, progress=None, diagnostic=None, notice=None, timeout=60.0,
                 text_mode=None):
        self.program = list(program)
        if progress is not None:
            self.program.append("--progress")
        self.progress = progress
        self.diagnostic = diagnostic
        self.notice = notice
        self.timeout = timeout
        self.text_mode = os.name == "nt" if text_mode is None else text_mode
        self.process = None
        self.product = None  # "<product string>" of the "... Connected" line, when printed
        self.mode = None  # "boot" or "main" once a connect line said so
        self._out = bytearray()
        self._out_closed = False
        self._errors = []  # standard error lines not handed on yet
        self._readers = []
        self._wake = threading.Condition()
        self._pending_result = Result(command="")

    @classmethod
    def simulated(cls, sim_path, sim_options=(), program_args=(), **kwargs):
        """flashlink against flashlink_sim's simulated device: sim_options are the launcher's."""
        return cls([sim_path, *sim_options, "--", *program_args], **kwargs)

    # ---- life cycle -------------------------------------------------------------------------

    def start(self, timeout=None):
        """Starts the program and waits for the console ("HID Terminal Started " and "->")."""
        self.process = subprocess.Popen(
            self.program, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        result = Result(command="")
        self._wait_ready(result, self._deadline(timeout), started=False)
        return result

    def close(self, timeout=10.0):
        """Sends "666" and waits for the program to end; gives its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            try:
                self._send("666")
                self.process.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        status = self.process.returncode
        for reader in self._readers:  # the last lines of standard error
            reader.join(timeout)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        self._dispatch_errors(Result(command="666"))
        return status

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- commands ---------------------------------------------------------------------------

    def command(self, line, timeout=None):
        """Sends one command line and returns its Result once the prompt is back.

        ok means: "Ers" erased; "Upg" erased and programmed; "Vrf" CRC successful; "Rdf" a
        header whose count matches; "Dow" every block sent (no file error, no lost link);
        "Upl" "Upl|OK"; "Red"/"Rbt"/"Wrd" answer bytes came; "RCo" no transport line; a raw
        seven-character message an answer came. After a lost link the result has link_lost
        set and ok false, and the client has waited until the console was ready again.
        Raises FlashlinkTimeout after `timeout` seconds (default: the client's), FlashlinkError
        when the program ends. After a timeout the command may still be running and its late
        lines would be read as the next command's: close the client.

        A "progress" line can come a moment after the result (standard error is a stream of its
        own); it is handed to the callback during the next command or at close().
        """
        if "\n" in line:
            raise ValueError("one command a line")
        name = line[:3]
        result = Result(command=line)
        deadline = self._deadline(timeout)
        self._send(line)
        if name == "666":
            self._pending_result = result
            self._wait_for(lambda: self._closing_seen(result), deadline)
            result.ok = CLOSING in result.lines
            return result
        self._wait_ready(result, deadline, started=True, binary=BINARY_ANSWERS.get(name))
        _interpret(name, line, result)
        return result

    # ---- inside -------------------------------------------------------------------------------

    def _deadline(self, timeout):
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def _send(self, line):
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise FlashlinkError(f"the program no longer reads commands: {error}") from error

    def _read_stdout(self):
        fd = self.process.stdout.fileno()
        held = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            data = chunk
            if self.text_mode:
                data, held = undo_text_mode(held + chunk, final=not chunk)
            with self._wake:
                self._out += data
                if not chunk:
                    self._out_closed = True
                self._wake.notify_all()
            if not chunk:
                return

    def _read_stderr(self):
        for raw in self.process.stderr:
            with self._wake:
                self._errors.append(raw.decode(errors="replace").rstrip("\r\n"))
                self._wake.notify_all()

    def _dispatch_errors(self, result):
        with self._wake:
            errors, self._errors = self._errors, []
        for text in errors:
            match = PROGRESS_LINE.match(text)
            failed = WRITE_FAILED_LINE.match(text)
            if match:
                if self.progress is not None:
                    self.progress(match.group(1), int(match.group(2)), int(match.group(3)))
            elif failed:
                result.write_failures.append((int(failed.group(2)), int(failed.group(3))))
            else:
                result.diagnostics.append(text)
                if self.diagnostic is not None:
                    self.diagnostic(text)

    def _wait_for(self, step, deadline):
        """Calls step() (under the lock) until it is true; hands on stderr lines meanwhile."""
        while True:
            self._dispatch_errors(self._pending_result)
            with self._wake:
                if step():
                    done = True
                elif self._out_closed:
                    done = None
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        done = False
                    else:
                        self._wake.wait(min(left, 0.1) if self._errors == [] else 0)
                        continue
            self._dispatch_errors(self._pending_result)
            if done:
                return
            if done is None:
                status = self.process.wait()
                raise FlashlinkError(f"the program ended (exit status {status})")
            raise FlashlinkTimeout(f"no prompt within the time limit: {self._pending_result.command!r}")

    def _wait_ready(self, result, deadline, started, binary=None):
        """Reads lines into `result` until the prompt that ends the command (or the start)."""
        self._pending_result = result
        state = {"started": started}

        def step():
            while True:
                if self._out.startswith(PROMPT):
                    del self._out[: len(PROMPT)]
                    if state["started"]:
                        return True
                    continue
                if binary is not None and self._take_binary(result, binary):
                    continue
                line = self._take_line(result)
                if line is None:
                    return False
                if line == STARTED:
                    # Printed again only after a lost link, once the device is back.
                    result.link_lost = result.link_lost or bool(result.command)
                    state["started"] = True
                elif line in CONNECT_LINES or line.endswith(PRODUCT_CONNECTED_SUFFIX):
                    self._note_connect(line, result, state)

        self._wait_for(step, deadline)

    def _closing_seen(self, result):
        while (line := self._take_line(result)) is not None:
            if line == CLOSING:
                return True
        return self._out_closed

    def _note_connect(self, line, result, state):
        if result.command:
            result.link_lost = True
        state["started"] = False
        if line == CONNECTED_BOOTLOADER:
            self.mode = "boot"
        elif line == CONNECTED_MAIN:
            self.mode = "main"
        elif line.endswith(PRODUCT_CONNECTED_SUFFIX):
            self.product = line[: -len(PRODUCT_CONNECTED_SUFFIX)].decode(errors="replace")
        if self.notice is not None:
            self.notice(line.decode(errors="replace"))

    def _take_line(self, result):
        """Takes one "\\n"-ended line off the output (lock held); None when none is whole."""
        end = self._out.find(b"\n")
        if end < 0:
            return None
        line = bytes(self._out[:end])
        del self._out[: end + 1]
        result.lines.append(line)
        if line in TRANSPORT_LINES or line.startswith(WRITE_ERROR_PREFIX):
            text = line.decode(errors="replace")
            result.transport.append(text)
            if self.notice is not None:
                self.notice(text)
        return line

    def _take_binary(self, result, binary):
        """Takes a tagged answer of known length off the output (lock held). The program writes
        each line whole, so a tag at the start means the whole line is there already."""
        tag, length = binary
        if not self._out.startswith(tag):
            return False
        body = bytes(self._out[len(tag) :])
        # "Red|err\n" is the one text answer behind a binary tag; eight device bytes "err\n..."
        # are told from it by the newline that ends every binary answer (nothing follows
        # "Red|err\n" but the prompt, before the next command).
        failed = VERSION_FAILED[len(VERSION_TAG) :] + b"\n"
        if tag == VERSION_TAG and body.startswith(failed) and body[length : length + 1] != b"\n":
            del self._out[: len(tag) + len(failed)]
            result.lines.append(VERSION_FAILED)
            return True
        if len(body) < length + 1 or body[length : length + 1] != b"\n":
            return False
        del self._out[: len(tag) + length + 1]
        result.lines.append(tag + body[:length])
        result.answer = body[:length]
        return True


def _interpret(name, line, result):
    """Fills the plain values of `result` from its lines."""
    lines = result.lines
    if name == "Ers":
        result.erased = FLASH_ERASED in lines
        result.ok = result.erased
    elif name == "Upg":
        result.erased = FLASH_ERASED in lines
        result.programmed = FLASH_PROGRAMMED in lines
        result.ok = result.erased and result.programmed and not result.link_lost
    elif name == "Vrf":
        if CRC_SUCCESSFUL in lines:
            result.verified = True
        elif CRC_FAILED in lines:
            result.verified = False
        result.ok = result.verified is True
    elif name == "Rdf":
        fields = {}
        for text in lines:
            if text.startswith(b"Rdf|") and len(text) >= 6 and text[5:6] == b"|":
                fields[text[4:5].decode()] = text[6:].decode(errors="replace")
            elif text.isdigit():
                result.line_count = int(text)
            elif text == DATA_SIZE_MATCH:
                result.size_match = True
            elif text == DATA_SIZE_MISMATCH:
                result.size_match = False
        result.header = fields if fields else None
        result.ok = result.size_match is True
    elif name == "Dow":
        result.blocks_ok = lines.count(DOWNLOAD_OK)
        result.block_errors = lines.count(DOWNLOAD_ERROR)
        result.file_error = DOWNLOAD_FILE_ERROR in lines
        result.ok = not result.file_error and not result.link_lost
    elif name == "Upl":
        result.ok = UPLOAD_OK in lines and not result.link_lost
    elif name in BINARY_ANSWERS:
        result.ok = result.answer is not None
    elif name == "RCo":
        result.ok = not result.transport and not result.link_lost
    elif len(line) == 7:
        answers = [text for text in lines if text not in TRANSPORT_LINES and not text.startswith(WRITE_ERROR_PREFIX)]
        if answers:
            result.answer = answers[-1].decode(errors="replace")
        result.ok = result.answer is not None and not result.link_lost
