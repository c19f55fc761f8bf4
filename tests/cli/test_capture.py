"""hvx capture: read-out checked sample by sample against the simulator's test
pattern in every output format, and the checks made before the board is
touched."""

import csv
import json
import os
import signal
import subprocess
import unittest

from clitest import HAVE_HDF5, TOOL, SimTestCase, dead_target, hvx, pattern_values


def read_csv(path):
    """The comment lines ("# key: value") as a dict, and the rows after them."""
    meta, rows = {}, []
    with open(path, newline="") as f:
        for line in f:
            if not line.startswith("# "):
                rows = [line.rstrip("\n").split(",")] + list(csv.reader(f))
                break
            key, _, value = line[2:].rstrip("\n").partition(": ")
            meta[key] = value
    return meta, rows


def h5_attrs(path, dataset):
    import h5py
    with h5py.File(path, "r") as f:
        return {k: v for k, v in f[dataset].attrs.items()}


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
        self.assertRegex(r.out, r"(?m)^capture: RUN_OK, 3 of 3 frames saved, 4 channels \(1,2,5,6\), 300 samples, "
                                r"run [0-9.]+ s, read-out 7200 bytes in [0-9.]+ s \([0-9.]+ MB/s\)$")
        return r

    def test_csv_columns_and_values(self):
        self.capture("w.csv")
        self.assert_only(["w.csv"])
        meta, rows = read_csv(self.path("w.csv"))
        self.assertEqual((meta["status"], meta["units"], meta["adc_bits"]), ("RUN_OK", "ADC codes", "16"))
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
            # Text attributes read back as str, not bytes.
            self.assertIsInstance(a["status"], str)
            self.assertEqual(a["status"], "RUN_OK")
            self.assertEqual(a["units"], "ADC codes")
            self.assertEqual(list(a["channels"]), self.CHANNELS)
            self.assertEqual((a["sampling_mhz"], a["bits"], a["frames"], a["samples"]), (100.0, self.bits, 3, 300))
            for key in ("start_time", "end_time", "clock_mhz", "divider", "gps_time", "time48", "mask"):
                self.assertIn(key, a)


class UnitsTest(SimTestCase):
    """At 18 bits the stored words are the 16 most significant bits of the
    code: every format says so (bits 16, adc_bits 18, code_shift 2), the
    words shifted back match `adc val`, and --volts applies the one-volt
    scale to the code."""

    SIM_OPTIONS = ("--chips", "1", "--resolution", "18")
    FS = 262143

    def metadata(self, name):
        """The run record of each format, as the format stores it."""
        if name.endswith(".csv"):
            meta, _ = read_csv(self.path(name))
            return {k: meta[k] for k in ("adc_bits", "bits", "code_shift", "units", "volts_formula",
                                          "sampling_mhz", "timestamp_tick_ns", "dtype")}
        if name.endswith(".npy"):
            return json.load(open(self.path(name[:-4] + ".json")))
        return h5_attrs(self.path(name), "waveforms")

    def test_words_and_metadata_in_every_format(self):
        import numpy as np
        hvx("adc", "testmode", "on", target=self.target)
        self.addCleanup(hvx, "adc", "testmode", "off", target=self.target)
        self.run_ok("capture", "--channels", "1,3", "--length", "200", "--count", "2", *self.outs("w"))
        expected = np.array([pattern_values(c, 2, 200, 18) for c in (1, 3)], dtype=np.uint16).transpose(1, 0, 2)
        np.testing.assert_array_equal(np.load(self.path("w.npy")), expected)
        _, rows = read_csv(self.path("w.csv"))
        np.testing.assert_array_equal(np.array([[int(v) for v in r[1:3]] for r in rows[1:]]),
                                      expected.transpose(0, 2, 1).reshape(-1, 2))
        for name in ("w.csv", "w.npy") + (("w.h5",) if HAVE_HDF5 else ()):
            with self.subTest(name=name):
                m = self.metadata(name)
                self.assertEqual([str(m[k]) for k in ("adc_bits", "bits", "code_shift", "units", "dtype")],
                                 ["18", "16", "2", "ADC code >> 2", "uint16"])
                self.assertEqual(m["volts_formula"], "volts = code / 262143 - 0.5")
                self.assertEqual((float(m["sampling_mhz"]), float(m["timestamp_tick_ns"])), (100.0, 10.0))
        if HAVE_HDF5:
            import h5py
            with h5py.File(self.path("w.h5"), "r") as f:
                np.testing.assert_array_equal(f["waveforms"][()], expected)

    def test_volts(self):
        import numpy as np
        hvx("adc", "testmode", "on", target=self.target)
        self.addCleanup(hvx, "adc", "testmode", "off", target=self.target)
        self.run_ok("capture", "--channels", "2", "--length", "300", "--volts", *self.outs("v"))
        words = np.array(pattern_values(2, 1, 300, 18), dtype=np.uint16)
        volts = ((words.astype(np.float64) * 4) / self.FS - 0.5).astype(np.float32)
        a = np.load(self.path("v.npy"))
        self.assertEqual(a.dtype, np.dtype("<f4"))
        np.testing.assert_array_equal(a[:, 0, :], volts)
        meta, rows = read_csv(self.path("v.csv"))
        self.assertEqual((meta["units"], rows[0][1]), ("V", "ch2_v"))
        np.testing.assert_allclose([float(r[1]) for r in rows[1:]], volts[0], atol=1e-6)
        self.assertEqual(json.load(open(self.path("v.json")))["dtype"], "float32")
        if HAVE_HDF5:
            import h5py
            with h5py.File(self.path("v.h5"), "r") as f:
                np.testing.assert_array_equal(f["waveforms"][:, 0, :], volts)
                self.assertEqual(f["waveforms"].attrs["units"], "V")

    def test_words_shifted_back_match_adc_val(self):
        import numpy as np
        code = int(self.run_ok("adc", "val", "1").out.split(" = ")[1])
        self.run_ok("capture", "--channels", "1", "--length", "1000", "--out", self.path("w.npy"))
        median = float(np.median(np.load(self.path("w.npy")))) * 4
        self.assertLess(abs(median - code), 0.01 * self.FS, (median, code))

    def outs(self, stem):
        args = ["--out", self.path(stem + ".csv"), "--out", self.path(stem + ".npy")]
        return args + (["--out", self.path(stem + ".h5")] if HAVE_HDF5 else [])


class CaptureChecksTest(SimTestCase):
    """Argument and output-path checks: exit 2, nothing written, and (with a
    target on which nothing listens) the board is not touched before."""

    SIM_OPTIONS = ("--chips", "2")

    def test_rejected_before_the_board(self):
        dead = dead_target()
        missing_dir = self.path("no/such/dir/w.csv")
        os.mkdir(self.path("d.csv"))
        out = ("--out", self.path("w.csv"))
        cases = (
            (("--channels", "0") + out, "numbered from 1"),
            (("--channels", "33") + out, "channel mask holds channels 1-32"),
            (("--channels", "57") + out, "at most 56 channels"),
            (("--channels", "4-2") + out, "descending"),
            (("--channels", "1,,2") + out, "empty item"),
            (("--length", "0") + out, "--length"),
            (("--count", "0") + out, "--count"),
            (("--mode", "2") + out, "--mode"),
            (("--length", "65536", "--count", "4096", "--channels", "1-2") + out, "capture memory"),
            ((), "--discard"),
            (("--discard",) + out, "one of them"),
            (("--out", self.path("w.txt")), "unknown extension"),
            (("--out", missing_dir), "does not exist"),
            (("--out", self.path("d.csv")), "is a directory"),
            (("--discard", "--plot", self.path("p.png")), ".svg"),
            (("--out", self.path("w.csv"), "--out", self.path("./w.csv")), "named twice"),
        )
        for args, needle in cases:
            with self.subTest(args=args):
                self.assert_fails(2, hvx("capture", *args, target=dead), needle)
        self.assert_only(["d.csv"])

    def test_channels_outside_the_board(self):
        r = hvx("capture", "--channels", "1,17", "--out", self.path("w.csv"), target=self.target)
        self.assert_fails(2, r, "channel 17 out of range 1-16 (the board's 2 ADC chips)")
        self.assert_only([])

    @unittest.skipIf(HAVE_HDF5, "hvx built with HDF5")
    def test_hdf5_missing(self):
        self.assert_fails(2, hvx("capture", "--out", self.path("w.h5"), target=self.target), "without HDF5")


class CaptureFailureTest(SimTestCase):
    """A run that ends with the board's error bit: the frames it stored are
    written with that status, and the exit status is 1."""

    SIM_OPTIONS = ("--fault-capture-error",)

    def test_error_bit(self):
        r = hvx("capture", "--count", "2", "--out", self.path("w.npy"), target=self.target)
        self.assertIn("err1", r.err)
        self.assertRegex(r.out, r"^capture: RUN_ERROR, 2 of 2 frames saved[^\n]*\n$")
        self.assert_fails(1, r, "RUN_ERROR", "2 frames saved with that status")
        self.assertEqual(json.load(open(self.path("w.json")))["status"], "RUN_ERROR")
        self.assert_only(["w.npy", "w.json"])


class StoppedRunTest(SimTestCase):
    """Runs stopped before their last frame (--timeout, Ctrl+C) keep the
    frames the board completed, each exactly as captured, and say how the
    run ended."""

    SIM_OPTIONS = ("--chips", "1", "--trigger-rate", "20")
    COUNT = 200

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        assert hvx("adc", "testmode", "on", target=cls.target).rc == 0

    def check_kept(self, status, ended_by):
        import numpy as np
        a = np.load(self.path("w.npy"))
        j = json.load(open(self.path("w.json")))
        self.assertEqual((j["status"], j["ended_by"], j["frames_requested"]), (status, ended_by, self.COUNT))
        self.assertTrue(1 <= j["frames"] < self.COUNT, j["frames"])
        self.assertEqual(a.shape, (j["frames"], 2, 64))
        for ci, c in enumerate((1, 2)):
            np.testing.assert_array_equal(a[:, ci, :], np.array(pattern_values(c, j["frames"], 64, 16)))
        return j["frames"]

    def test_timeout_keeps_the_completed_frames(self):
        r = self.run_ok("capture", "--channels", "1-2", "--length", "64", "--count", self.COUNT, "--timeout", "600",
                        "--out", self.path("w.npy"))
        n = self.check_kept("RUN_TIMEOUT", "--timeout")
        self.assertIn("capture: RUN_TIMEOUT, %d of %d frames saved" % (n, self.COUNT), r.out)
        self.assertIn("%d of %d frames saved" % (n, self.COUNT), r.err)

    def test_ctrl_c_keeps_the_completed_frames(self):
        proc = subprocess.Popen([TOOL, "--target", self.target, "capture", "--channels", "1-2", "--length", "64",
                                 "--count", str(self.COUNT), "--out", self.path("w.npy")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if "waiting for the run to end" in line:
                break
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("#CTRL+C pushed abort", err)
        n = self.check_kept("RUN_ABORTED", "Ctrl+C")
        self.assertIn("capture interrupted by Ctrl+C; %d of %d frames saved" % (n, self.COUNT), err)
        # The run was stopped on the board: the next one starts at once.
        self.assertIn("capture: RUN_OK", self.run_ok("capture", "--discard").out)


class NothingCompletedTest(SimTestCase):
    """A run stopped before its first frame has nothing to save: exit 1,
    no files."""

    SIM_OPTIONS = ("--trigger-rate", "0.5")

    def test_timeout_before_the_first_frame(self):
        r = hvx("capture", "--count", "10", "--timeout", "300", "--out", self.path("w.csv"), target=self.target)
        self.assertIn("capture: RUN_TIMEOUT, 0 of 10 frames saved", r.out)
        self.assert_fails(1, r, "RUN_TIMEOUT", "no frame was complete, no files written")
        self.assert_only([])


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
