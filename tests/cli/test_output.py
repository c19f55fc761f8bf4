"""Where the tool's text goes: results alone on standard output, the
library's messages on standard error ('!' markers only with -v, nothing with
-q), and a progress line that keeps its own terminal row."""

import json
import os
import pty
import re
import subprocess
import threading
import unittest

from clitest import TOOL, Sim, SimTestCase, hvx


class LibraryMessagesTest(SimTestCase):
    # Every reply in pieces of 128 bytes: the library marks each partial
    # delivery with a '!'.
    SIM_OPTIONS = ("--fault-pieces", "128")

    def test_info_json_is_the_whole_output(self):
        # A host name makes the library print "Connect to 127.0.0.1".
        target = "localhost:%d" % self.sim.port
        r = hvx("info", "--json", target=target)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(json.loads(r.out)["target"], target)
        self.assertIn("Connect to 127.0.0.1", r.err)
        r = hvx("-q", "info", "--json", target=target)
        self.assertEqual((r.rc, r.err), (0, ""), r)
        json.loads(r.out)

    def test_markers_only_with_verbose(self):
        for args, first in ((("capture", "--length", "300", "--discard"), "capture: RUN_OK"),
                            (("bench", "--seconds", "0.3", "--block", "256"), "register round trips")):
            with self.subTest(args=args):
                r = self.run_ok(*args)
                self.assertNotIn("!", r.out + r.err)
                self.assertTrue(r.out.startswith(first), r)
                r = self.run_ok("-v", *args)
                self.assertNotIn("!", r.out)
                self.assertTrue(r.out.startswith(first), r)
                self.assertIn("!", r.err)

    def test_listing_verbs_print_the_library_listing(self):
        r = self.run_ok("-q", "mem", "dump", "0x480", "64")
        self.assertEqual(r.out.splitlines()[0], "Dump memory")
        self.assertRegex(r.out.splitlines()[1], r"^00000480: (00000000 ){8}$")
        self.assertEqual(len(r.out.splitlines()), 3, r)
        self.assertEqual(r.err, "")
        r = self.run_ok("-v", "mem", "dump", "0x480", "64")
        self.assertNotIn("!", r.out)
        self.assertIn("!", r.err)


class TerminalProgressTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "400")

    def test_progress_row_is_not_shared(self):
        """On a terminal (stdout and stderr on one pty) the library's
        "Elapsed" lines and the progress line never end up on one row."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([TOOL, "--target", self.target, "evcap", "--length", "16", "--duration", "3.2"],
                                stdout=slave, stderr=slave, stdin=subprocess.DEVNULL)
        os.close(slave)
        chunks = []

        def read():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                chunks.append(data)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertEqual(proc.wait(60), 0)
        reader.join(10)
        os.close(master)
        text = b"".join(chunks).decode()
        # What each row shows in the end: the text after its last carriage
        # return, without the erase-line sequence.
        rows = [re.sub(r"\x1b\[K", "", row.split("\r")[-1]) for row in text.replace("\r\n", "\n").split("\n")]
        self.assertTrue(any(r.startswith("Elapsed ") for r in rows), text)
        self.assertTrue(any("events/s" in r for r in rows), text)
        self.assertTrue(any(r.startswith("evcap: RUN_OK") for r in rows), text)
        for row in rows:
            self.assertFalse("Elapsed" in row and "events/s" in row, row)
            self.assertFalse(row.startswith("evcap: RUN_OK") and "events/s" in row, row)


if __name__ == "__main__":
    unittest.main()
