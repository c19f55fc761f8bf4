"""hvx status, mca, evserver and bench against hvx-sim (layouts of
docs/simulator.md)."""

import csv
import re
import struct
import time
import unittest

from clitest import SimTestCase, hvx


class StatusTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "3", "--upp-status-len", "3000")

    def test_all_blocks(self):
        out = self.run_ok("status").out
        self.assertIn("server status (1504 bytes):", out)
        self.assertIn("  server 0x00010004, FPGA 0x00050101", out)
        self.assertIn("chips 3", out)
        self.assertRegex(out, r"(?m)^  0000: 54535848 ")  # the block's magic word
        # A block longer than the library's buffer is cut, its length kept.
        self.assertIn("status block (length word 3000, cut to 2316 bytes):", out)
        self.assertRegex(out, r"event capture status \(48 bytes\): word 0 = 0\n  words:( -?\d+){12}\n")

    def test_one_block(self):
        out = self.run_ok("status", "--block", "evcap").out
        self.assertNotIn("server status", out)
        self.assertIn("event capture status", out)


class McaTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "2000")

    def test_histogram_fills_and_clears(self):
        self.run_ok("mca", "start", "128", "--flag1", "--flag2")
        # Poll until the histogram holds more than 100 counts (bounded).
        deadline = time.time() + 10
        while True:
            header = self.run_ok("mca", "header", "--out", self.path("h.bin")).out
            m = re.search(r", (\d+) counts", header)
            if (m and int(m.group(1)) > 100) or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertRegex(header, r"running, 128 bins x 8 channels, 4096 histogram bytes attached, flags 3")
        with open(self.path("h.bin"), "rb") as f:
            words = struct.unpack("<16I", f.read())
        self.assertEqual((words[0], words[2], words[3], words[4]), (0x3141434D, 128, 8, 4096))

        out = self.run_ok("mca", "data", "--out", self.path("d.bin"), "--csv", self.path("d.csv")).out
        counts = int(re.search(r"MCA data: 128 bins x 8 channels, (\d+) counts", out).group(1))
        self.assertGreater(counts, 100)
        with open(self.path("d.bin"), "rb") as f:
            raw = struct.unpack("<1024I", f.read())
        with open(self.path("d.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["bin"] + ["ch%d" % c for c in range(1, 9)])
        self.assertEqual(len(rows), 129)
        # The table is the binary histogram, channel after channel.
        for b in (0, 50, 127):
            self.assertEqual([int(v) for v in rows[1 + b][1:]], [raw[c * 128 + b] for c in range(8)])
        self.assertGreaterEqual(sum(raw), counts)

        self.assertEqual(self.run_ok("mca", "stop").out.strip(), "MCA stopped")
        self.assertEqual(self.run_ok("mca", "clear").out.strip(), "MCA cleared")
        self.assertIn("stopped, 128 bins x 8 channels, 4096 histogram bytes attached, flags 3, 0 counts",
                      self.run_ok("mca", "header").out)

    def test_data_needs_the_attached_histogram(self):
        self.run_ok("mca", "start", "0")
        r = hvx("mca", "data", target=self.target)
        self.assert_fails(1, r, "--flag1")
        self.run_ok("mca", "stop")


class ServerEventCaptureTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "1000")

    def test_start_status_getdata(self):
        self.run_ok("evserver", "start", "0x5", "16", "50")
        deadline = time.time() + 10
        while True:
            words = [int(w) for w in self.run_ok("evserver", "status").out.split("words:")[1].split()]
            if words[0] == 0 or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(words[:2], [0, 50])  # stopped after its 50 events
        out = self.run_ok("evserver", "getdata", "--out", self.path("ev.bin")).out
        self.assertEqual(out.strip(), "server event data: 2800 bytes, 50 records")
        with open(self.path("ev.bin"), "rb") as f:
            data = f.read()
        for i in range(50):
            word0, length = struct.unpack_from("<2H", data, 56 * i)  # 24 header bytes + 16 samples
            self.assertEqual(word0 & 0xFE0F, 1)
            self.assertIn(((word0 >> 4) & 0x1F) + 1, (1, 3))
            self.assertEqual(length, 16)
        # Taken once: the next request finds nothing left.
        self.assertEqual(self.run_ok("evserver", "getdata").out.strip(), "server event data: 0 bytes, 0 records")


class BenchTest(SimTestCase):
    def test_reports_rates(self):
        out = self.run_ok("bench", "--seconds", "0.6", "--block", "65536").out
        self.assertRegex(out, r"register round trips +\d+/s \([0-9.]+ us each\)")
        self.assertRegex(out, r"memory read +[0-9.]+ MB/s \(65536-byte reads\)")
        self.assertRegex(out, r"table read +[0-9.]+ MB/s \(256 blocks of 256 bytes per request\)")


if __name__ == "__main__":
    unittest.main()
