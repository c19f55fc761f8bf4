"""hvx run, config save / config apply and the default target: run files
refused with their file, line and key before the board is touched; a
save -> apply -> save round trip; the setup carried by every output."""

import json
import os
import textwrap

from clitest import HAVE_HDF5, SimTestCase, dead_target, hvx


class RunFileErrorsTest(SimTestCase):
    """Each bad file names file, line and key, exits 2, and never connects:
    its target is a port where nothing listens, which would give exit 1."""

    CASES = [
        # (name, file text after the target line, line, message parts)
        ("unknown top-level key", 'colour = "red"\n', 2, ["colour: unknown key"]),
        ("unknown key in a table", "[adc]\nrate = 50\n", 3, ["adc.rate: unknown key"]),
        ("rate out of range", "[adc]\nrate_mhz = 200\n", 3, ["adc.rate_mhz: 200 out of range 1-125"]),
        ("string for a number", '[window]\npre = "ten"\n', 3, ["window.pre: expected an integer"]),
        ("post-trigger too long", "[window]\npost = 16384\n", 3, ["window.post: 16384 out of range 0-16383"]),
        ("unknown trigger type", '[trigger."1-4"]\ntype = "UP"\n', 3, ['trigger."1-4".type: unknown name \'UP\'']),
        ("level and volts", '[trigger."1"]\ntype = "RISE"\nlevel = 9\nvolts = 0.1\n', 2,
         ['trigger."1": give level or volts, not both']),
        ("volts beyond the range", '[trigger."1"]\ntype = "RISE"\nvolts = 0.7\n', 4, ["volts: the level must lie in"]),
        ("channel past 56", '[trigger."55-57"]\ntype = "RISE"\n', 2, ['trigger."55-57": 57 out of range 1-56']),
        ("channel in two tables", '[trigger."1-4"]\ntype = "RISE"\n[trigger."4"]\ntype = "FALL"\n', 4,
         ["channel 4 is set by another table too"]),
        ("trigger without type", '[trigger."1"]\nlevel = 5\n', 2, ['trigger."1": no type']),
        ("unknown external mode", '[exttrig]\ninput2 = "BOTH"\n', 3, ["exttrig.input2: unknown name 'BOTH'"]),
        ("unknown run kind", '[run]\nkind = "scan"\n', 3, ["run.kind: unknown run kind 'scan'"]),
        ("run channel past 32", '[run]\nkind = "capture"\nchannels = "1,33"\n', 4, ["run.channels: 33 out of range"]),
        ("output extension", '[run]\nkind = "capture"\n[output]\nfiles = ["a.csv", "b.txt"]\n', 5,
         ["output.files: b.txt: unknown extension"]),
        ("evcap with frames", '[run]\nkind = "evcap"\ncount = 3\n', 2, ["run.count: only a capture"]),
        ("TOML syntax", "[window\npre = 1\n", 2, ["expected ']'"]),
        ("bad target", 'target2 = "x"\n', 2, ["target2: unknown key"]),
    ]

    def test_refused_with_file_line_and_key(self):
        target = dead_target()
        for name, body, line, parts in self.CASES:
            with self.subTest(name):
                path = self.path("bad.toml")
                with open(path, "w") as f:
                    f.write('target = "%s"\n' % target + body)
                for verb in (["run"], ["config", "apply"]):
                    r = hvx(*verb, path)
                    self.assert_fails(2, r, "%s:%d: " % (path, line), *parts)

    def test_capture_that_cannot_fit_is_refused_before_connecting(self):
        # Against a dead target: a connect attempt would be exit 1.
        path = self.path("big.toml")
        with open(path, "w") as f:
            f.write('target = "%s"\n[trigger."1"]\ntype = "UPPER"\nlevel = 100\n'
                    '[run]\nkind = "capture"\nchannels = "1-4"\nlength = 268435456\ncount = 2\n' % dead_target())
        self.assert_fails(2, hvx("run", path), "run.length/run.count: 4 channels need", "are available")

    def test_missing_file(self):
        r = hvx("run", self.path("none.toml"), target=self.target)
        self.assert_fails(2, r, "none.toml: cannot read the run file")

    def test_board_limits_checked_before_anything_changes(self):
        # A board of one chip has 8 channels: channel 9 fits the file format
        # but not the board, and the window set before it must stay as it was.
        self.run_ok("window", "--pre", "10")
        path = self.path("r.toml")
        with open(path, "w") as f:
            f.write('[window]\npre = 77\n[trigger."9"]\ntype = "RISE"\n')
        self.assert_fails(2, hvx("config", "apply", path, target=self.target), "channel 9 is outside the board's range 1-8")
        self.assertIn("pre-trigger   10", self.run_ok("window").out)

    SIM_OPTIONS = ("--chips", "1")


class ConfigRoundTripTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "2")

    def save(self, name):
        self.run_ok("config", "save", self.path(name))
        with open(self.path(name)) as f:
            return f.read()

    def test_save_apply_save_is_identical(self):
        self.run_ok("trig", "set", "--channels", "2-3", "--type", "RISE", "--level", "30000", "--gcap", "on")
        self.run_ok("trig", "set", "--channels", "12", "--type", "FALL", "--volts", "-0.1")
        self.run_ok("exttrig", "set", "--input", "2", "--mode", "HIGH", "--or", "on")
        self.run_ok("window", "--pre", "123", "--post", "456", "--fixed", "on")
        self.run_ok("adc", "testmode", "on")
        a = self.save("a.toml")
        for part in ('[trigger."2-3"]\ntype = "RISE"\nlevel = 30000\ngcap = true\n', '[trigger."12"]\ntype = "FALL"\n',
                     'input2 = "HIGH"', "or = true", "pre = 123\npost = 456\nfixed = true", "testmode = true",
                     '[trigger."13-16"]', 'server = "0x'):
            self.assertIn(part, a)

        # Change everything back, apply the saved file, save again.
        self.run_ok("trig", "set", "--channels", "1-16", "--type", "OFF", "--level", "0")
        self.run_ok("exttrig", "set", "--input", "1-4", "--mode", "OFF", "--or", "off")
        self.run_ok("window", "--pre", "0", "--post", "0", "--fixed", "off")
        self.run_ok("adc", "testmode", "off")
        self.assertNotEqual(self.save("reset.toml"), a)
        r = self.run_ok("config", "apply", self.path("a.toml"))
        self.assertIn("applied", r.out)
        self.assertEqual(self.save("b.toml"), a)

    def test_save_to_standard_output(self):
        r = self.run_ok("config", "save", "-")
        self.assertEqual(r.out, self.save("file.toml"))


class DefaultTargetTest(SimTestCase):
    def env_hvx(self, env_target, *args, target=None):
        old = os.environ.get("HVX_TARGET")
        os.environ["HVX_TARGET"] = env_target
        try:
            return hvx(*args, target=target)
        finally:
            if old is None:
                del os.environ["HVX_TARGET"]
            else:
                os.environ["HVX_TARGET"] = old

    def test_environment_gives_the_default_and_target_wins(self):
        r = self.env_hvx(self.target, "info", "--json")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(json.loads(r.out)["target"], self.target)
        dead = dead_target()
        self.assert_fails(1, self.env_hvx(self.target, "info", target=dead), "cannot connect to " + dead)
        self.assert_fails(1, self.env_hvx(dead, "info"), "cannot connect to " + dead)

    def test_malformed_environment_target(self):
        self.assert_fails(2, self.env_hvx("host:99999", "info"), "HVX_TARGET:", "out of range")

    def test_run_file_target_between_command_line_and_environment(self):
        path = self.path("t.toml")
        with open(path, "w") as f:
            f.write('target = "%s"\n[window]\npre = 5\n' % self.target)
        dead = dead_target()
        self.assertEqual(self.env_hvx(dead, "config", "apply", path).rc, 0)
        self.assert_fails(1, self.env_hvx(self.target, "config", "apply", path, target=dead), "cannot connect")


class RunTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--event-rate", "2000")

    def write(self, text):
        path = self.path("r.toml")
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def test_capture_run_outputs_carry_the_setup(self):
        import numpy as np
        outs = ["w.npy", "w.csv"] + (["w.h5"] if HAVE_HDF5 else [])
        path = self.write('''\
            [window]
            pre = 150
            [trigger."1-2"]
            type = "RISE"
            level = 20000
            [run]
            kind = "capture"
            channels = "1-2"
            length = 400
            count = 5
            [output]
            files = [%s]
            plot = "%s"
            ''' % (", ".join('"%s"' % self.path(o) for o in outs), self.path("p.svg")))
        r = self.run_ok("run", path)
        self.assertIn("capture: RUN_OK, 5 of 5 frames saved, 2 channels (1,2), 400 samples", r.out)
        self.assertEqual(np.load(self.path("w.npy")).shape, (5, 2, 400))
        info = json.loads(self.run_ok("info", "--json").out)

        with open(self.path("w.json")) as f:
            side = json.load(f)
        setup = side["run_setup"]
        self.assertEqual(setup["window"]["pre"], 150)
        self.assertEqual(setup["trigger"]["2"], {"type": "RISE", "level": 20000, "gcap": False})
        self.assertEqual(setup["trigger"]["3"]["type"], "OFF")  # the whole board, not only the file
        self.assertEqual(setup["run"]["count"], 5)
        self.assertEqual(setup["recorded"]["fpga"], info["fpga_version"])
        self.assertEqual(setup["recorded"]["server"], info["server_version"])
        self.assertTrue(setup["recorded"]["tool"].startswith("hvx "))
        self.assertEqual(side["frames"], 5)  # the capture's own record is still there

        with open(self.path("w.csv.run.toml")) as f:
            self.assertEqual(f.read(), side["run_file"])
        with open(self.path("p.svg")) as f:
            self.assertIn("pre = 150", f.read())
        if HAVE_HDF5:
            import h5py
            with h5py.File(self.path("w.h5")) as h:
                text = h.attrs["run_file"]
                text = text.decode() if isinstance(text, bytes) else text
                self.assertEqual(text, side["run_file"])
                self.assertEqual(h["waveforms"].shape, (5, 2, 400))

        # The carried run file repeats the run: change the board, run it again.
        self.run_ok("window", "--pre", "0")
        os.remove(self.path("w.npy"))
        self.run_ok("run", self.path("w.csv.run.toml"))
        self.assertEqual(np.load(self.path("w.npy")).shape, (5, 2, 400))
        self.assertIn("pre-trigger   150", self.run_ok("window").out)

    def test_evcap_run(self):
        path = self.write('''\
            [run]
            kind = "evcap"
            channels = "1"
            mode = 4
            length = 30
            duration = 0.5
            [output]
            events = "%s"
            events_csv = "%s"
            ''' % (self.path("e.bin"), self.path("e.csv")))
        r = self.run_ok("run", path)
        self.assertRegex(r.out, r"evcap: RUN_OK, [1-9][0-9]* events")
        self.assertGreater(os.path.getsize(self.path("e.bin")), 0)
        for f in ("e.bin", "e.csv"):
            with open(self.path(f + ".run.toml")) as t:
                self.assertIn('kind = "evcap"', t.read())

    def test_apply_only_file_runs_nothing(self):
        path = self.write('[window]\npre = 42\n')
        self.run_ok("run", path)
        self.assertIn("pre-trigger   42", self.run_ok("window").out)
        self.assert_only(["r.toml"])

    def test_unwritable_output_refused_before_the_board_changes(self):
        self.run_ok("window", "--pre", "7")
        path = self.write('''\
            [window]
            pre = 99
            [run]
            kind = "capture"
            [output]
            files = ["%s"]
            ''' % os.path.join(self.dir, "no-such-dir", "w.csv"))
        self.assertEqual(hvx("run", path, target=self.target).rc, 2)
        self.assertIn("pre-trigger   7", self.run_ok("window").out)


class PlainRunOutputsCarryTheSetupTest(SimTestCase):
    """Every output of a plain capture and evcap carries the applied setup
    and the versions, and the run file it carries repeats the run."""

    SIM_OPTIONS = ("--chips", "1", "--event-rate", "2000")

    def setup_of(self, name):
        path = self.path(name)
        if name.endswith(".csv"):
            with open(path) as f:
                for line in f:
                    if line.startswith("# run_setup: "):
                        return json.loads(line[len("# run_setup: "):])
            self.fail("no run_setup comment in " + name)
        if name.endswith(".npy"):
            with open(path[:-4] + ".json") as f:
                return json.load(f)["run_setup"]
        if name.endswith(".h5"):
            import h5py
            with h5py.File(path) as h:
                text = h.attrs["run_setup"]
                return json.loads(text.decode() if isinstance(text, bytes) else text)
        import tomllib
        with open(path + ".run.toml", "rb") as f:
            return tomllib.load(f)

    def test_every_format(self):
        self.run_ok("window", "--pre", "150")
        self.run_ok("trig", "set", "--channels", "2", "--type", "RISE", "--level", "20000")
        self.run_ok("exttrig", "set", "--input", "3", "--mode", "FALL")
        info = json.loads(self.run_ok("info", "--json").out)
        h5 = ["h5"] if HAVE_HDF5 else []
        cap = ["w." + e for e in ["csv", "npy"] + h5]
        ev = ["e." + e for e in ["bin", "csv", "npy"] + h5]
        runs = (("capture", ["capture", "--channels", "1-2", "--length", "64", "--count", "3"], cap),
                ("evcap", ["evcap", "--channels", "1", "--samples", "16", "--duration", "0.5"], ev))
        for kind, args, outs in runs:
            for o in outs:
                args += ["--out", self.path(o)]
            self.run_ok(*args, timeout=60)
            for o in outs:
                with self.subTest(output=o):
                    s = self.setup_of(o)
                    self.assertEqual(s["window"]["pre"], 150)
                    self.assertEqual((s["trigger"]["2"]["type"], s["trigger"]["2"]["level"]), ("RISE", 20000))
                    self.assertEqual(s["trigger"]["1"]["type"], "OFF")
                    self.assertEqual(s["exttrig"]["input3"], "FALL")
                    self.assertEqual(s["run"]["kind"], kind)
                    rec = s["recorded"]
                    self.assertEqual((rec["fpga"], rec["server"]), (info["fpga_version"], info["server_version"]))
                    self.assertTrue(rec["tool"].startswith("hvx ") and rec["library"], rec)

        # The run file beside the records repeats the evcap run on a changed board.
        self.run_ok("window", "--pre", "0")
        os.remove(self.path("e.bin"))
        self.run_ok("run", self.path("e.bin.run.toml"), timeout=60)
        self.assertGreater(os.path.getsize(self.path("e.bin")), 0)
        self.assertIn("pre-trigger   150", self.run_ok("window").out)
