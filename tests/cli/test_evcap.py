"""hvx evcap: the record file and the event table agree with each other and
with the run, the progress line, --duration, Ctrl+C and corrupted records."""

import csv
import json
import os
import signal
import struct
import subprocess
import unittest

from clitest import HAVE_HDF5, TOOL, SimTestCase, dead_target, hvx, pattern_values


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
            rows = list(csv.DictReader(l for l in f if not l.startswith("#")))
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
            self.assertEqual((int(row["index"]), int(row["channel"]), int(row["timestamp_ticks"]),
                              int(row["samples"]), int(row["tag"])), (i, channel, ts, words[1], words[0]))
            self.assertAlmostEqual(float(row["time_us"]), ts / 100.0, places=3)  # 100 MHz: 10 ns ticks
            self.assertEqual([int(row[k]) for k in ("value5", "value6_7", "value8", "value9", "word10", "word11")],
                             [words[5], words[6] | words[7] << 16, words[8], words[9], words[10], words[11]])
        return recs

    def summary_events(self, out):
        """Standard output holds the summary line and nothing else: no
        library message, no partial-delivery marker in front of it."""
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        self.assertRegex(lines[0], r"^evcap: RUN_OK, \d+ events \(board counted \d+\), ")
        return lines[0], int(lines[0].split(", ")[1].split()[0])

    def test_duration_ends_the_run(self):
        r = self.run_ok("evcap", "--mode", "4", "--channels", "1-2", "--samples", "32", "--duration", "3.5",
                        "--out", self.path("ev.bin"), "--csv", self.path("ev.csv"), timeout=60)
        line, n = self.summary_events(r.out)
        self.assertRegex(line, r"^evcap: RUN_OK, \d+ events \(board counted \d+\), 2 channels \(1,2\), "
                               r"[0-9.]+ s, \d+ bytes moved \([0-9.]+ MB/s\)$")
        self.assertGreater(n, 100)
        recs = self.check_files(n, {1, 2})
        self.assertTrue(all(w[1] == 32 for w, _ in recs))
        self.assertIn("--duration reached", r.err)
        self.assertNotIn("CTRL+C", r.err)
        # One line per drain, with the rates of that drain interval.
        progress = [l for l in r.err.splitlines() if l.startswith("evcap: ") and "events/s" in l]
        self.assertGreaterEqual(len(progress), 2, r.err)
        for l in progress:
            self.assertRegex(l, r"^evcap: [0-9.]+ s, \d+ events, \d+ events/s \(ch1 \d+/s ch2 \d+/s\), "
                                r"[0-9.]+ MB/s, [0-9.]+ MB$")
        # 400 events/s: the current rate, not an average lagging a drain behind.
        rate = int(progress[1].split(", ")[2].split()[0])
        self.assertTrue(250 < rate < 550, progress)
        self.assert_only(["ev.bin", "ev.bin.run.toml", "ev.csv"])

    def test_testmode_payload(self):
        self.run_ok("adc", "testmode", "on")
        self.addCleanup(lambda: hvx("adc", "testmode", "off", target=self.target))
        r = self.run_ok("evcap", "--mode", "4", "--channels", "3", "--samples", "20", "--duration", "1.5",
                        "--out", self.path("ev.bin"), "--csv", self.path("ev.csv"), timeout=60)
        _, n = self.summary_events(r.out)
        recs = self.check_files(n, {3})
        expected = pattern_values(3, 20, 20, 16)  # 16-bit chips; the frame is the event's ordinal
        for i, (words, payload) in enumerate(recs[:20]):
            self.assertEqual(list(payload), expected[i], "event %d" % i)

    def test_ctrl_c_drains_and_writes(self):
        proc = subprocess.Popen([TOOL, "--target", self.target, "evcap", "--mode", "4", "--samples", "600",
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
        self.assert_only(["ev.bin", "ev.bin.run.toml", "ev.csv"])


class EventFormatsTest(SimTestCase):
    """One run written in every format: the .npy records, the HDF5 datasets
    and the CSV rows agree with the raw records, and the metadata state the
    units."""

    SIM_OPTIONS = ("--chips", "1", "--event-rate", "300")

    def test_every_format_holds_the_same_events(self):
        import numpy as np
        names = ["ev.bin", "ev.csv", "ev.npy"] + (["ev.h5"] if HAVE_HDF5 else [])
        self.run_ok("evcap", "--channels", "1,4", "--samples", "10", "--duration", "1.5",
                    *[a for n in names for a in ("--out", self.path(n))], timeout=60)
        recs = records(self.path("ev.bin"))
        self.assertGreater(len(recs), 100)
        a = np.load(self.path("ev.npy"))
        self.assertEqual(len(a), len(recs))
        self.assertEqual(a.dtype["data"].shape, (10,))
        for i, (words, payload) in enumerate(recs):
            e = a[i]
            self.assertEqual((int(e["index"]), int(e["channel"]), int(e["tag"]), int(e["samples"]),
                              int(e["timestamp"]), int(e["value6_7"])),
                             (i, ((words[0] >> 4) & 0x1F) + 1, words[0], 10,
                              words[2] | words[3] << 16 | words[4] << 32, words[6] | words[7] << 16))
            self.assertEqual(list(e["data"]), list(payload))
        meta = json.load(open(self.path("ev.json")))
        self.assertEqual((meta["status"], meta["events"], meta["events_in_file"]), ("RUN_OK", len(recs), len(recs)))
        self.assertEqual((meta["units"], meta["adc_bits"], meta["timestamp_tick_ns"]), ("ADC codes", 16, 10.0))
        self.assertEqual(sum(meta["events_per_channel"].values()), len(recs))
        with open(self.path("ev.csv")) as f:
            comments = [l for l in f if l.startswith("# ")]
        self.assertIn("# units: ADC codes\n", comments)
        if HAVE_HDF5:
            import h5py
            with h5py.File(self.path("ev.h5"), "r") as f:
                np.testing.assert_array_equal(f["samples"][()], a["data"])
                np.testing.assert_array_equal(f["events"]["timestamp"], a["timestamp"])
                np.testing.assert_array_equal(f["events"]["channel"], a["channel"])
                self.assertIsInstance(f.attrs["units"], str)
                self.assertEqual(f.attrs["status"], "RUN_OK")
                self.assertTrue(f["samples"].chunks and f["samples"].maxshape[0] is None)


class Event18BitTest(SimTestCase):
    """At 18 bits an event payload holds --samples stored words, each the
    code >> 2, and the metadata say so."""

    SIM_OPTIONS = ("--chips", "1", "--resolution", "18")

    def test_payload_words_and_units(self):
        import numpy as np
        code = int(self.run_ok("adc", "val", "1").out.split(" = ")[1])
        self.run_ok("evcap", "--mode", "5", "--samples", "20", "--out", self.path("ev.npy"), "--out",
                    self.path("ev.csv"))
        a = np.load(self.path("ev.npy"))
        self.assertEqual((len(a), set(a["samples"]), a.dtype["data"].shape), (20, {20}, (20,)))
        # The first samples come before the pulse: the baseline.
        baseline = float(np.median(a["data"][:, :4])) * 4
        self.assertLess(abs(baseline - code), 0.01 * 262143, (baseline, code))
        meta = json.load(open(self.path("ev.json")))
        self.assertEqual((meta["adc_bits"], meta["bits"], meta["code_shift"], meta["units"]),
                         (18, 16, 2, "ADC code >> 2"))
        with open(self.path("ev.csv")) as f:
            self.assertIn("# code_shift: 2\n", f.read())


class CrashTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "500")

    @unittest.skipUnless(HAVE_HDF5, "hvx built without HDF5")
    def test_h5_holds_what_was_drained_when_the_tool_dies(self):
        import glob
        import h5py
        proc = subprocess.Popen([TOOL, "--target", self.target, "evcap", "--samples", "30", "--duration", "30",
                                 "--out", self.path("ev.h5")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        seen = 0
        for line in proc.stderr:
            seen += "events/s" in line
            if seen == 3:
                break
        proc.kill()
        proc.communicate(timeout=30)
        (part,) = glob.glob(self.path(".ev.h5.*.part"))
        with h5py.File(part, "r") as f:
            n = f["events"].shape[0]
            self.assertGreater(n, 400)  # at least the first two drains
            self.assertEqual(f["samples"].shape, (n, 30))
            self.assertTrue((f["events"]["index"][()] == range(n)).all())


class EventRunEndTest(SimTestCase):
    """How the run ends: --samples is the board's length argument (mode 4:
    seconds, mode 5: events); --events and --duration stop it earlier from
    the host; what the board cannot do is refused before it is touched."""

    SIM_OPTIONS = ("--chips", "1", "--event-rate", "500")

    def count(self, *args):
        r = self.run_ok("--json", "evcap", *args, "--out", self.path("ev.bin"), timeout=60)
        j = json.loads(r.out)
        self.assertEqual(len(records(self.path("ev.bin"))), j["events"])
        return j

    def test_board_and_host_ends(self):
        j = self.count("--mode", "5", "--samples", "40")
        self.assertEqual((j["events"], j["ended_by"], j["status"]), (40, "board", "RUN_OK"))
        for mode in ("4", "5"):
            with self.subTest(mode=mode):
                j = self.count("--mode", mode, "--samples", "60", "--events", "25")
                self.assertEqual((j["events"], j["ended_by"]), (25, "--events"))

    def test_refused_combinations(self):
        dead = dead_target()
        for args, needle in ((("--mode", "4", "--samples", "10", "--duration", "11"), "after --samples seconds (10)"),
                             (("--mode", "5", "--samples", "10", "--events", "11"), "after --samples events (10)"),
                             (("--samples", "0",), "--samples"),
                             (("--channels", "33"), "channel mask holds channels 1-32"),
                             (("--out", "ev.txt"), "unknown extension")):
            with self.subTest(args=args):
                self.assert_fails(2, hvx("evcap", *args, target=dead), needle)


class CorruptedEventTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "400", "--fault-corrupt-event", "50")

    def test_corrupted_record(self):
        r = hvx("evcap", "--mode", "4", "--samples", "16", "--duration", "2.5", "--out", self.path("ev.bin"),
                target=self.target, timeout=60)
        self.assertIn("data corrupted!", r.err)
        self.assertIn("evcap: RUN_CORRUPTED, 49 events", r.out)
        self.assert_fails(1, r, "RUN_CORRUPTED")
        # What arrived before the bad record is kept.
        self.assertEqual(len(records(self.path("ev.bin"))), 49)


if __name__ == "__main__":
    unittest.main()
