"""hvx capture: read-out checked sample by sample against the simulator's test
pattern in every output format, and the checks made before the board is
touched."""

import csv
import json
import os
import signal
import subprocess
import unittest
import xml.etree.ElementTree as ET

from clitest import HAVE_HDF5, TOOL, SimTestCase, dead_target, hvx, pattern_values

SVG = "{http://www.w3.org/2000/svg}"


class CaptureFormatsTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--chip-types", "AD9653")
    CHANNELS = [1, 2, 5, 6]
    FRAMES, SAMPLES = 3, 300  # 300 samples: three blocks, the last one short

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = hvx("adc", "testmode", "on", target=cls.target)
        assert r.rc == 0, r
        cls.bits = json.loads(hvx("info", "--json", target=cls.target).out)["adc"]["bits"]
        cls.expected = {c: pattern_values(c, cls.FRAMES, cls.SAMPLES, cls.bits) for c in cls.CHANNELS}

    def capture(self, *outputs):
        args = ["capture", "--channels", "1,2,5-6", "--length", self.SAMPLES, "--count", self.FRAMES]
        for o in outputs:
            args += ["--plot", self.path(o)] if o.endswith(".svg") else ["--out", self.path(o)]
        r = self.run_ok(*args)
        self.assertRegex(r.out, r"(?m)^capture: RUN_OK, 3 frames, 4 channels \(1,2,5,6\), 300 samples, run [0-9.]+ s, "
                                r"read-out 7200 bytes in [0-9.]+ s \([0-9.]+ MB/s\)$")
        return r

    def test_csv_columns_and_values(self):
        self.capture("w.csv")
        self.assert_only(["w.csv"])
        with open(self.path("w.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time_us", "ch1_adc", "ch2_adc", "ch5_adc", "ch6_adc", "frame"])
        body = rows[1:]
        self.assertEqual(len(body), self.FRAMES * self.SAMPLES)
        for i, row in enumerate(body):
            frame, sample = divmod(i, self.SAMPLES)
            self.assertEqual(int(row[5]), frame)
            self.assertAlmostEqual(float(row[0]), sample / 100.0, places=6)  # 100 MHz
            self.assertEqual([int(v) for v in row[1:5]],
                             [self.expected[c][frame][sample] for c in self.CHANNELS], "row %d" % i)

    def test_npy_and_sidecar(self):
        import numpy as np
        self.capture("w.npy")
        self.assert_only(["w.npy", "w.json"])
        with open(self.path("w.npy"), "rb") as f:
            self.assertEqual(f.read(6), b"\x93NUMPY")
            f.seek(0)
            version = np.lib.format.read_magic(f)
            shape, fortran, dtype = np.lib.format._read_array_header(f, version)
            self.assertEqual(f.tell() % 64, 0)
        self.assertEqual((shape, fortran, dtype), ((3, 4, 300), False, np.dtype("<u2")))
        a = np.load(self.path("w.npy"))
        for ci, c in enumerate(self.CHANNELS):
            np.testing.assert_array_equal(a[:, ci, :], np.array(self.expected[c], dtype=np.uint16))
        j = json.load(open(self.path("w.json")))
        self.assertEqual(j["status"], "RUN_OK")
        self.assertEqual(j["channels"], self.CHANNELS)
        self.assertEqual((j["frames"], j["samples"], j["mask"]), (3, 300, 0x33))
        self.assertEqual((j["sampling_mhz"], j["clock_mhz"], j["divider"], j["bits"]), (100.0, 100, 1, self.bits))
        self.assertEqual(j["shape"], [3, 4, 300])
        self.assertLessEqual(j["start_time"], j["end_time"])
        for key in ("gps_time", "gps_10ns", "gps_maxcount", "time48", "start_time_utc"):
            self.assertIn(key, j)

    @unittest.skipUnless(HAVE_HDF5, "hvx built without HDF5")
    def test_hdf5_dataset_and_attributes(self):
        import h5py
        import numpy as np
        self.capture("w.h5")
        self.assert_only(["w.h5"])
        with h5py.File(self.path("w.h5"), "r") as f:
            d = f["waveforms"]
            self.assertEqual((d.shape, d.dtype), ((3, 4, 300), np.dtype("<u2")))
            for ci, c in enumerate(self.CHANNELS):
                np.testing.assert_array_equal(d[:, ci, :], np.array(self.expected[c], dtype=np.uint16))
            a = d.attrs
            status = a["status"].decode() if isinstance(a["status"], bytes) else a["status"]
            self.assertEqual(status, "RUN_OK")
            self.assertEqual(list(a["channels"]), self.CHANNELS)
            self.assertEqual((a["sampling_mhz"], a["bits"], a["frames"], a["samples"]), (100.0, self.bits, 3, 300))
            for key in ("start_time", "end_time", "clock_mhz", "divider", "gps_time", "time48", "mask"):
                self.assertIn(key, a)

    def test_svg_plot(self):
        self.capture("w.csv", "w.npy", "p.svg")
        self.assert_only(["w.csv", "w.npy", "w.json", "p.svg"])
        root = ET.parse(self.path("p.svg")).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        traces = [g for g in root.iter(SVG + "g") if g.get("class") == "trace"]
        self.assertEqual([g.get("data-channel") for g in traces], ["1", "2", "5", "6"])
        for g in traces:
            # One path per frame, one point per sample.
            paths = g.findall(SVG + "path")
            self.assertEqual([p.get("data-frame") for p in paths], ["0", "1", "2"])
            for p in paths:
                d = p.get("d")
                self.assertEqual((d.count("M"), d.count("L")), (1, 299))
                ys = [float(pt.split()[1]) for pt in d[1:].split("L")]
                self.assertTrue(all(56 <= y <= 560 - 64 for y in ys), "points inside the plot area")
        texts = [t.text for t in root.iter(SVG + "text")]
        self.assertIn("time [\u00b5s]", texts)
        self.assertIn("ADC code", texts)
        self.assertEqual([t for t in texts if t and t.startswith("ch ")], ["ch 1", "ch 2", "ch 5", "ch 6"])

    def test_long_frames_are_reduced_in_the_plot(self):
        self.run_ok("capture", "--channels", "1", "--length", "20000", "--plot", self.path("p.svg"))
        root = ET.parse(self.path("p.svg")).getroot()
        (trace,) = [g for g in root.iter(SVG + "g") if g.get("class") == "trace"]
        (path,) = trace.findall(SVG + "path")
        points = path.get("d").count("L") + 1
        self.assertLess(points, 2000)
        self.assertGreater(points, 500)


class CaptureChecksTest(SimTestCase):
    """Argument and output-path checks: exit 2, nothing written, and (with a
    target on which nothing listens) the board is not touched before."""

    SIM_OPTIONS = ("--chips", "2")

    def test_rejected_before_the_board(self):
        dead = dead_target()
        missing_dir = self.path("no/such/dir/w.csv")
        os.mkdir(self.path("d.csv"))
        cases = (
            (("--channels", "0"), "out of range 1-32"),
            (("--channels", "33"), "out of range 1-32"),
            (("--channels", "4-2"), "descending"),
            (("--channels", "1,,2"), "empty item"),
            (("--length", "0"), "--length"),
            (("--count", "0"), "--count"),
            (("--mode", "2"), "--mode"),
            (("--length", "65536", "--count", "4096", "--channels", "1-2"), "capture memory"),
            (("--out", self.path("w.txt")), "unknown extension"),
            (("--out", missing_dir), "does not exist"),
            (("--out", self.path("d.csv")), "is a directory"),
            (("--plot", self.path("p.png")), ".svg"),
            (("--out", self.path("w.csv"), "--out", self.path("./w.csv")), "named twice"),
        )
        for args, needle in cases:
            with self.subTest(args=args):
                self.assert_fails(2, hvx("capture", *args, target=dead), needle)
        self.assert_only(["d.csv"])

    def test_channels_outside_the_board(self):
        r = hvx("capture", "--channels", "1,17", "--out", self.path("w.csv"), target=self.target)
        self.assert_fails(2, r, "channel 17", "1-16")
        self.assert_only([])

    @unittest.skipIf(HAVE_HDF5, "hvx built with HDF5")
    def test_hdf5_missing(self):
        self.assert_fails(2, hvx("capture", "--out", self.path("w.h5"), target=self.target), "without HDF5")


class CaptureFailureTest(SimTestCase):
    """A run that ends in error leaves earlier files untouched and no
    temporary files behind."""

    SIM_OPTIONS = ("--fault-capture-error",)

    def test_error_bit(self):
        old = self.path("w.csv")
        with open(old, "w") as f:
            f.write("earlier data\n")
        r = hvx("capture", "--out", old, "--plot", self.path("p.svg"), target=self.target)
        self.assertIn("err1", r.err)
        self.assertRegex(r.out, r"^capture: RUN_ERROR, [^\n]*\n$")
        self.assert_fails(1, r, "RUN_ERROR", "no files written")
        self.assertEqual(open(old).read(), "earlier data\n")
        self.assert_only(["w.csv"])


class SlowRunTest(SimTestCase):
    """Runs that do not end by themselves: the capture timeout and Ctrl+C
    stop them on the board; nothing is written."""

    SIM_OPTIONS = ("--trigger-rate", "0.5")

    def test_capture_timeout(self):
        r = hvx("capture", "--count", "10", "--timeout", "300", "--out", self.path("w.csv"), target=self.target)
        self.assertIn("capture: RUN_TIMEOUT", r.out)
        self.assert_fails(1, r, "RUN_TIMEOUT", "no files written")
        self.assert_only([])

    def test_ctrl_c(self):
        proc = subprocess.Popen([TOOL, "--target", self.target, "capture", "--count", "20", "--out",
                                 self.path("w.csv")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if "waiting for the run to end" in line:
                break
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertIn("#CTRL+C pushed abort", err)
        self.assertEqual(err.strip().splitlines()[-1], "hvx: capture interrupted by Ctrl+C; no files written")
        self.assert_only([])
        # The run was stopped on the board: the next one starts at once.
        self.assertIn("capture: RUN_TIMEOUT", hvx("capture", "--timeout", "100", target=self.target).out)


class LostConnectionTest(SimTestCase):
    # The simulator resets the connection after a few requests: in the middle
    # of the capture run's polling.
    SIM_OPTIONS = ("--fault-reset-after", "40", "--trigger-rate", "0.5")

    def test_reset_during_the_run(self):
        r = hvx("capture", "--out", self.path("w.csv"), target=self.target, timeout=60)
        self.assert_fails(1, r, "connection to 127.0.0.1:", "lost")
        self.assert_only([])


if __name__ == "__main__":
    unittest.main()
