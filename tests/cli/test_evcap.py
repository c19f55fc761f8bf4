"""hvx evcap: the record file and the event table agree with each other and
with the run, the progress line, --duration, Ctrl+C and corrupted records."""

import csv
import os
import signal
import struct
import subprocess
import unittest

from clitest import TOOL, SimTestCase, hvx, pattern_values


def records(path):
    """Walks the record file: 12 header words, then the payload padded to a
    multiple of 4 words; every word little-endian."""
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        words = struct.unpack_from("<12H", data, pos)
        n = words[1]
        padded = (n + 3) // 4 * 4
        payload = struct.unpack_from("<%dH" % n, data, pos + 24)
        out.append((words, payload))
        pos += 24 + 2 * padded
    assert pos == len(data), "the file ends inside a record"
    return out


class EventCaptureTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "400")

    def check_files(self, summary_events, channels):
        recs = records(self.path("ev.bin"))
        with open(self.path("ev.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(recs), summary_events)
        self.assertEqual(len(rows), summary_events)
        last_ts = -1
        for i, ((words, payload), row) in enumerate(zip(recs, rows)):
            self.assertEqual(words[0] & 0xFE0F, 1, "record %d" % i)
            channel = ((words[0] >> 4) & 0x1F) + 1
            ts = words[2] | words[3] << 16 | words[4] << 32
            self.assertIn(channel, channels)
            self.assertGreaterEqual(ts, last_ts)
            last_ts = ts
            self.assertEqual((int(row["index"]), int(row["channel"]), int(row["timestamp"]),
                              int(row["samples"]), int(row["tag"])), (i, channel, ts, words[1], words[0]))
            self.assertEqual([int(row["word%d" % k]) for k in (5, 6, 7, 8, 9, 10, 11)], list(words[5:12]))
        return recs

    def summary_events(self, out):
        """Standard output holds the summary line and nothing else: no
        library message, no partial-delivery marker in front of it."""
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        self.assertRegex(lines[0], r"^evcap: RUN_OK, \d+ events \(board counted \d+\), ")
        return lines[0], int(lines[0].split(", ")[1].split()[0])

    def test_duration_ends_the_run(self):
        r = self.run_ok("evcap", "--mode", "4", "--channels", "1-2", "--length", "32", "--duration", "2.5",
                        "--out", self.path("ev.bin"), "--csv", self.path("ev.csv"), timeout=60)
        line, n = self.summary_events(r.out)
        self.assertRegex(line, r"^evcap: RUN_OK, \d+ events \(board counted \d+\), 2 channels \(1,2\), "
                               r"[0-9.]+ s, \d+ bytes moved \([0-9.]+ MB/s\)$")
        self.assertGreater(n, 100)
        recs = self.check_files(n, {1, 2})
        self.assertTrue(all(w[1] == 32 for w, _ in recs))
        self.assertIn("--duration reached", r.err)
        self.assertNotIn("CTRL+C", r.err)
        progress = [l for l in r.err.splitlines() if l.startswith("evcap: ") and "events/s" in l]
        self.assertGreaterEqual(len(progress), 2, r.err)
        self.assert_only(["ev.bin", "ev.csv"])

    def test_testmode_payload(self):
        self.run_ok("adc", "testmode", "on")
        self.addCleanup(lambda: hvx("adc", "testmode", "off", target=self.target))
        r = self.run_ok("evcap", "--mode", "4", "--channels", "3", "--length", "20", "--duration", "1.5",
                        "--out", self.path("ev.bin"), "--csv", self.path("ev.csv"), timeout=60)
        _, n = self.summary_events(r.out)
        recs = self.check_files(n, {3})
        expected = pattern_values(3, 20, 20, 16)  # 16-bit chips; the frame is the event's ordinal
        for i, (words, payload) in enumerate(recs[:20]):
            self.assertEqual(list(payload), expected[i], "event %d" % i)

    def test_ctrl_c_drains_and_writes(self):
        proc = subprocess.Popen([TOOL, "--target", self.target, "evcap", "--mode", "4", "--length", "600",
                                 "--out", self.path("ev.bin"), "--csv", self.path("ev.csv")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Wait for the second progress line, then press Ctrl+C.
        seen = 0
        err = []
        for line in proc.stderr:
            err.append(line)
            if "events/s" in line:
                seen += 1
                if seen == 2:
                    break
        proc.send_signal(signal.SIGINT)
        out, rest = proc.communicate(timeout=30)
        err = "".join(err) + rest
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("evcap: Ctrl+C: the run was stopped and drained", err)
        self.assertIn("#CTRL+C pushed abort", err)
        _, n = self.summary_events(out)
        self.assertGreater(n, 0)
        self.check_files(n, {1})
        self.assert_only(["ev.bin", "ev.csv"])


class CorruptedEventTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "400", "--fault-corrupt-event", "50")

    def test_corrupted_record(self):
        r = hvx("evcap", "--mode", "4", "--length", "16", "--duration", "2.5", "--out", self.path("ev.bin"),
                target=self.target, timeout=60)
        self.assertIn("data corrupted!", r.err)
        self.assertIn("evcap: RUN_CORRUPTED, 49 events", r.out)
        self.assert_fails(1, r, "RUN_CORRUPTED")
        # What arrived before the bad record is kept.
        self.assertEqual(len(records(self.path("ev.bin"))), 49)


if __name__ == "__main__":
    unittest.main()
