"""Exit statuses and messages: usage errors (2, nothing done), a stopped
simulator (1), and --help on every verb (0)."""

import unittest

from clitest import Sim, dead_target, hvx

VERBS = [
    ["info"], ["reg"], ["reg", "read"], ["reg", "write"], ["mem"], ["mem", "dump"], ["mem", "test"],
    ["adc"], ["adc", "rate"], ["adc", "reset"], ["adc", "testmode"], ["adc", "regdump"], ["adc", "calstat"],
    ["adc", "val"], ["adc", "regrd"], ["adc", "regwr"], ["trig"], ["trig", "set"], ["trig", "show"],
    ["exttrig"], ["exttrig", "set"], ["exttrig", "show"], ["window"], ["capture"], ["evcap"],
    ["mca"], ["mca", "start"], ["mca", "stop"], ["mca", "clear"], ["mca", "header"], ["mca", "data"],
    ["status"], ["evserver"], ["evserver", "start"], ["evserver", "status"], ["evserver", "getdata"],
    ["bench"],
]


def one_line_error(test, r, rc):
    test.assertEqual(r.rc, rc, r)
    lines = r.err.strip().splitlines()
    test.assertEqual(len(lines), 1, r)
    test.assertTrue(lines[0].startswith("hvx: "), r)
    return lines[0]


class HelpTest(unittest.TestCase):
    def test_every_verb_has_help(self):
        for verb in VERBS:
            with self.subTest(verb=verb):
                r = hvx(*verb, "--help", target=dead_target())
                self.assertEqual(r.rc, 0, r)
                self.assertIn("Usage:", r.out)
                self.assertIn(verb[-1], r.out)
                self.assertEqual(r.err, "")

    def test_verb_help_lists_the_global_options(self):
        for verb in (["capture"], ["adc", "regwr"], ["mca", "data"]):
            with self.subTest(verb=verb):
                out = hvx(*verb, "--help").out
                self.assertIn("Global options", out)
                for opt in ("--target", "--io-timeout", "--quiet", "--json"):
                    self.assertIn(opt, out.split("Global options")[1])

    def test_version_names_tool_library_and_protocol(self):
        r = hvx("--version")
        self.assertEqual(r.rc, 0, r)
        lines = r.out.splitlines()
        self.assertRegex(lines[0], r"^hvx \(command-line tool\) \d+\.\d+\.\d+$")
        self.assertRegex(lines[1], r"^libhvx \(library\) \d+\.\d+\.\d+$")
        self.assertIn("protocol", lines[2])

    def test_top_level_help_lists_the_verbs(self):
        r = hvx("--help")
        self.assertEqual(r.rc, 0, r)
        for verb in ("info", "reg", "mem", "adc", "trig", "exttrig", "window", "capture", "evcap", "mca",
                     "status", "evserver", "bench", "--target"):
            self.assertIn(verb, r.out)


class UsageErrorTest(unittest.TestCase):
    """Usage errors exit 2 with one line on standard error, print nothing on
    standard output, and come before any connection: the target here has no
    server, so touching the board would give exit status 1 instead."""

    CASES = [
        ((), "subcommand"),
        (("frobnicate",), "unknown verb 'frobnicate'"),
        (("reg", "peek"), "unknown verb 'peek'"),
        (("captrue",), "unknown verb 'captrue' (did you mean 'capture'?)"),
        (("reg", "raed", "1"), "(did you mean 'read'?)"),
        (("capture", "--lenght", "5"), "(did you mean '--length'?)"),
        (("evcap", "--sampels=5"), "(did you mean '--samples'?)"),
        (("info", "--jsno"), "(did you mean '--json'?)"),
        (("reg",), "subcommand"),
        (("reg", "read"), "INDEX"),
        (("reg", "read", "1", "extra"), "extra"),
        (("capture", "--length"), "--length"),
        (("capture", "--length", "ten"), "--length"),
        (("evcap", "--mode", "3"), "mode 4 or 5"),
        (("capture",), "--discard"),
        (("trig", "set", "--channels", "1", "--type", "FALL"), "needs a level"),
        (("exttrig", "set", "--input", "5", "--mode", "RISE"), "--input: 5 out of range 1-4"),
        (("evcap", "--duration", "-1"), "--duration"),
        (("evcap", "--csv", "events.txt"), ".csv"),
        (("bench", "--block", "1000"), "multiple of 256"),
        (("status", "--block", "nonsense"), "--block"),
        (("mca", "data", "--csv", "histogram.txt"), ".csv"),
        (("mca", "start", "12x"), "VALUE"),
        (("evserver", "start"), "A is required"),
        (("mem", "dump", "0x20000000", "4"), "ADDRESS"),
        (("evcap", "--duration", "nan"), "--duration"),
        (("evcap", "--duration", "inf"), "--duration"),
        (("evcap", "--duration", "1e400"), "--duration"),
        (("--io-timeout", "-1", "info"), "--io-timeout"),
        (("capture", "--length", "1" + "0" * 300), "--length"),
        (("reg", "read", "9" * 300), "INDEX"),
    ]

    def test_usage_errors(self):
        target = dead_target()
        for args, needle in self.CASES:
            with self.subTest(args=args):
                r = hvx(*args, target=target)
                line = one_line_error(self, r, 2)
                self.assertIn(needle, line)
                self.assertLess(len(line), 200, "a reason quotes what it refuses in bounded form")
                self.assertEqual(r.out, "")

    def test_bad_targets(self):
        for target, needle in (("127.0.0.1:0", "out of range"), ("127.0.0.1:abc", "invalid port"),
                               ("127.0.0.1:70000", "out of range 1-65535"), (":1069", "no host"), ("", "empty"),
                               ("a" * 100000, "100000 characters"), ("host\nname", "control character"),
                               ("host name", "blank")):
            with self.subTest(target=target[:20]):
                r = hvx("info", target=target)
                line = one_line_error(self, r, 2)
                self.assertIn(needle, line)
                self.assertLess(len(line), 200)
                self.assertEqual(r.out, "")


class StoppedSimulatorTest(unittest.TestCase):
    """Against a simulator that has been stopped every verb that needs the
    board exits 1 with one line naming the target; the library's own
    message goes to standard error before it (none with -q), and standard
    output stays empty."""

    def test_every_board_verb(self):
        sim = Sim()
        target = sim.target
        self.assertEqual(hvx("info", target=target).rc, 0)
        sim.stop()
        for args in (("info",), ("reg", "read", "1"), ("capture", "--channels", "1", "--discard"), ("evcap", "--duration", "1"),
                     ("trig", "show"), ("status",), ("bench", "--seconds", "0.3"), ("mca", "stop")):
            with self.subTest(args=args):
                r = hvx(*args, target=target)
                self.assertEqual(r.rc, 1, r)
                self.assertEqual(r.out, "")
                self.assertEqual(r.err.splitlines(),
                                 ["Connect error : Server is not running.", "hvx: cannot connect to " + target])
                r = hvx("-q", *args, target=target)
                self.assertEqual(one_line_error(self, r, 1), "hvx: cannot connect to " + target)
                self.assertEqual(r.out, "")


class SilentServerTest(unittest.TestCase):
    """A server that stops answering: --io-timeout fails the exchange and
    the command ends with exit status 1 instead of waiting, naming the
    timeout rather than a lost connection."""

    def test_io_timeout(self):
        sim = Sim("--fault-delay-ms", "60000", exttrig=False)
        self.addCleanup(sim.stop)
        for args in (("info",), ("capture", "--channels", "1", "--discard")):
            with self.subTest(args=args):
                r = hvx("--io-timeout", "300", *args, target=sim.target, timeout=30)
                self.assertEqual(one_line_error(self, r, 1),
                                 "hvx: %s did not answer within 300 ms (--io-timeout) during the first exchange"
                                 % sim.target)


if __name__ == "__main__":
    unittest.main()
