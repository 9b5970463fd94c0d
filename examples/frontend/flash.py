#!/usr/bin/env python3
"""Program and verify a firmware file on a Brantix device in bootloader mode.

    flash.py [--flashlink PATH | --sim PATH] [--timeout S] FILE

Checks the file's header ("Rdf"), programs it ("Upg") with a progress bar, verifies it ("Vrf").
Exit status 0 when all of it succeeded, 1 on any failure (the reason on standard error), 2 for a
mistake on the command line. --sim runs flashlink_sim's simulated device instead of hardware.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flashlink_client import FlashlinkClient, FlashlinkError  # noqa: E402


class ProgressBar:
    """One line on standard error, redrawn in place at a terminal, a line per tenth elsewhere."""

    def __init__(self, stream=sys.stderr, width=30):
        self.stream = stream
        self.width = width
        self.terminal = stream.isatty()
        self.last_tenth = None

    def __call__(self, command, done, total):
        share = done / total if total else 1.0
        filled = int(share * self.width)
        text = f"{command} [{'#' * filled}{'.' * (self.width - filled)}] {share:4.0%}"
        if self.terminal:
            self.stream.write("\r" + text + ("\n" if done >= total else ""))
        elif int(share * 10) != self.last_tenth:
            self.last_tenth = int(share * 10)
            self.stream.write(text + "\n")
        self.stream.flush()


def fail(reason):
    print(f"flash.py: {reason}", file=sys.stderr)
    return 1


def flash(client, path, timeout):
    """Runs the three steps; gives the exit status."""
    header = client.command(f"Rdf {path}")
    if header.header is None:
        return fail(f"{path}: no firmware header (or the file cannot be read)")
    if not header.ok:
        return fail(
            f"{path}: the header announces {header.header.get('l', '?')} lines, "
            f"the file has {header.line_count}"
        )
    upg = client.command(f"Upg {path}", timeout=timeout)
    if upg.link_lost:
        return fail("the link was lost while programming; program the device again")
    if upg.transport:
        return fail("programming: " + "; ".join(upg.transport))
    if not upg.erased:
        return fail("the flash was not erased")
    if not upg.programmed:
        return fail(f"{path} was not programmed (cannot be opened?)")
    vrf = client.command(f"Vrf {path}", timeout=timeout)
    if vrf.verified is None:
        return fail("verification gave no answer" + (": " + "; ".join(vrf.transport) if vrf.transport else ""))
    if not vrf.verified:
        return fail("verification failed: the device's flash does not match the file")
    print(f"{path}: programmed and verified", file=sys.stderr)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--flashlink", default="flashlink", help="the flashlink program (default: on PATH)")
    where.add_argument("--sim", help="flashlink_sim: use its simulated device instead")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds for each step (default 600)")
    parser.add_argument("file")
    args = parser.parse_args(argv)

    program = [args.sim, "--"] if args.sim else [args.flashlink]
    client = FlashlinkClient(program + ["b"], progress=ProgressBar(), timeout=args.timeout)
    try:
        client.start(timeout=args.timeout)
        status = flash(client, args.file, args.timeout)
    except FlashlinkError as error:
        status = fail(str(error))
    except OSError as error:
        status = fail(f"cannot run {program[0]}: {error.strerror}")
    finally:
        if client.process is not None:
            client.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
