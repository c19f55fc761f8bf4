"""hvx info, reg, mem, adc, trig, exttrig and window against hvx-sim."""

import json
import re
import unittest

from clitest import SimTestCase, hvx


class InfoTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "2", "--chip-types", "AD9653,AD9633", "--cal-fail", "3,10")

    def test_json_decodes_the_board(self):
        j = json.loads(self.run_ok("info", "--json").out)
        # The firmware version and date are constants of the library, named as such.
        self.assertEqual(j["library"]["firmware_version_constant"], "2.5.1.1")
        self.assertEqual(j["library"]["firmware_date_constant"], "2021-05-03")
        self.assertRegex(j["library"]["version"], r"^\d+\.\d+\.\d+$")
        adc = j["adc"]
        self.assertEqual((adc["chips"], adc["channels"], adc["clock_mhz"], adc["divider"]), (2, 16, 100, 1))
        self.assertAlmostEqual(adc["sampling_mhz"], 100.0)
        self.assertEqual(adc["rate_mhz"], 100)
        self.assertIn(adc["bits"], (12, 14, 16, 18))
        self.assertFalse(adc["testmode"])
        self.assertEqual(j["chips_found"], 2)
        self.assertEqual(j["chips"][0]["description"], "AD9653(16bit) 125MHz")
        self.assertEqual(j["chips"][1]["description"], "AD9633(12bit) 125MHz")
        self.assertEqual([c["description"] for c in j["chips"][2:]], ["none"] * 6)
        self.assertEqual(j["calibration"], {"channels": 16, "ng": [3, 10]})
        self.assertTrue(0 < j["sensors"]["temperature_c"] < 120, j["sensors"])
        for supply in ("vccint_v", "vccaux_v", "vccddro_v"):
            self.assertTrue(0.5 < j["sensors"][supply] < 3.0, j["sensors"])
        self.assertEqual(len(j["external_triggers"]), 4)
        self.assertEqual(j["trigger_window"]["pre_max"], 65535)

    def test_text_names_every_section(self):
        out = self.run_ok("info").out
        for key in ("library", "FPGA", "board server", "ADC", "chips", "calibration", "sensors", "GPS",
                    "time48", "trigger"):
            self.assertRegex(out, r"(?m)^%s\s" % re.escape(key))
        self.assertIn("written for firmware 2.5.1.1 (2021-05-03), a library constant, not read from the board", out)
        self.assertIn("2 chips (16 channels), clock 100 MHz, divider 1", out)
        self.assertIn("16 channels, NG on 3,10", out)
        self.assertIn("0: AD9653(16bit) 125MHz, 1: AD9633(12bit) 125MHz", out)

    def test_board_time_runs(self):
        t1 = json.loads(self.run_ok("info", "--json").out)["time48"]
        t2 = json.loads(self.run_ok("info", "--json").out)["time48"]
        self.assertGreater(t2, t1)


class RegisterAndMemoryTest(SimTestCase):
    def test_write_then_read_back(self):
        r = self.run_ok("reg", "write", "30", "0x12345678")
        self.assertIn("reg 30 (0x1e) <- 0x12345678", r.out)
        self.run_ok("reg", "write", "0x1f", "4294967295")
        out = self.run_ok("reg", "read", "30", "--count", "2").out.splitlines()
        self.assertEqual(out, ["reg 30 (0x1e) = 0x12345678 305419896", "reg 31 (0x1f) = 0xffffffff 4294967295"])

    def test_register_bounds(self):
        # The read and write bounds differ, as the library's do.
        self.run_ok("reg", "read", "0x7ffffff")
        for args, needle in ((("reg", "write", "0x100000", "1"), "0-1048575"),
                             (("reg", "read", "0x8000000"), "0-134217727"),
                             (("reg", "write", "1", "0x100000000"), "VALUE"),
                             (("reg", "read", "12abc"), "not a number")):
            with self.subTest(args=args):
                self.assert_fails(2, hvx(*args, target=self.target), needle)

    def test_dump_lists_words(self):
        out = self.run_ok("mem", "dump", "0x1000", "40").out
        lines = out.splitlines()
        self.assertEqual(lines[0], "Dump memory")
        self.assertRegex(lines[1], r"^00001000: ([0-9a-f]{8} ){8}$")
        self.assertRegex(lines[2], r"^00001020: ([0-9a-f]{8} ){2}$")
        self.assertEqual(len(lines), 3)

    def test_dump_stays_inside_the_window(self):
        self.run_ok("mem", "dump", "0x1ffffe00", "256")
        self.assert_fails(2, hvx("mem", "dump", "0x1ffffe00", "512", target=self.target), "512 MiB window")
        self.assert_fails(2, hvx("mem", "dump", "0", "3", target=self.target), "SIZE")

    def test_memory_test_needs_local_access(self):
        # The memory write does not exist over the network: the write moves
        # nothing, the check fails, and the tool says why.
        r = hvx("mem", "test", target=self.target, timeout=300)
        self.assertIn("remote_mem_write:Not implemented", r.out)
        self.assertIn("Memory read speed = ", r.out)
        self.assertIn("Too many errors. Checking aborted.", r.out)
        self.assert_fails(1, r, "memory write is not available")


class AdcTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "2", "--cal-fail", "5")

    def test_rate_set_and_reload(self):
        self.assertIn("sampling 100 MHz", self.run_ok("adc", "rate").out)
        r = self.run_ok("adc", "rate", "50")
        self.assertRegex(r.out, r"sampling 50 MHz \(50 MHz integer\), clock 100 MHz, divider 2")
        self.assertEqual(json.loads(self.run_ok("info", "--json").out)["adc"]["sampling_mhz"], 50.0)
        self.run_ok("adc", "rate", "100")
        self.assert_fails(2, hvx("adc", "rate", "0", target=self.target), "MHZ")
        self.assert_fails(2, hvx("adc", "rate", "126", target=self.target), "MHZ")

    def test_testmode_switch(self):
        self.assertEqual(self.run_ok("adc", "testmode", "on").out.strip(), "test mode on")
        self.assertEqual(self.run_ok("adc", "testmode").out.strip(), "test mode on")
        self.assertEqual(self.run_ok("adc", "testmode", "off").out.strip(), "test mode off")
        self.assert_fails(2, hvx("adc", "testmode", "maybe", target=self.target), "on or off")

    def test_chip_registers(self):
        self.assertEqual(self.run_ok("adc", "regrd", "0").out.strip(), "ADC reg 0x000 = 0x18")
        self.run_ok("adc", "regwr", "0x14", "0x05")
        self.assertEqual(self.run_ok("adc", "regrd", "0x14").out.strip(), "ADC reg 0x014 = 0x05")
        dump = self.run_ok("adc", "regdump").out
        rows = [l for l in dump.splitlines() if l.startswith("ADCReg(")]
        self.assertEqual(len(rows), 26, dump)
        self.assertIn("ADCReg(0x 14) = 05  Output mode", dump)
        self.assert_fails(2, hvx("adc", "regwr", "0x14", "0x100", target=self.target), "VALUE")

    def test_calibration_and_values(self):
        out = self.run_ok("adc", "calstat").out.splitlines()
        # Channels numbered from 1, as in every other verb, and the header says so.
        self.assertEqual(out[0], "calibration status, channels numbered from 1 (16 channels)")
        self.assertEqual(out[1:], ["ch %d %s" % (c, "NG" if c == 5 else "OK") for c in range(1, 17)])
        vals = self.run_ok("adc", "val", "1,2,16").out.splitlines()
        self.assertEqual([l.split(" = ")[0] for l in vals], ["ch 1", "ch 2", "ch 16"])
        self.assert_fails(2, hvx("adc", "val", "17", target=self.target), "channel 17", "1-16")

    def test_reset(self):
        self.assertEqual(self.run_ok("adc", "reset").out.strip(), "ADC reset done")


class ChannelRangeTest(SimTestCase):
    """A channel outside the board is reported with the board's range, in
    the same words by every verb that takes channels."""

    SIM_OPTIONS = ("--chips", "2")

    def test_same_message_everywhere(self):
        message = "hvx: --channels: channel 17 out of range 1-16 (the board's 2 ADC chips)"
        for args in (("adc", "val", "17"), ("trig", "set", "--channels", "17", "--type", "OFF"),
                     ("trig", "show", "--channels", "1,17"), ("capture", "--channels", "17", "--discard"),
                     ("evcap", "--channels", "16-17")):
            with self.subTest(args=args):
                r = hvx(*args, target=self.target)
                self.assert_fails(2, r)
                self.assertEqual(r.err.strip().splitlines()[-1], message)


class DeadSerialPortTest(SimTestCase):
    SIM_OPTIONS = ("--fault-spi-busy",)

    def test_regrd_fails_with_a_reason(self):
        self.assert_fails(1, hvx("adc", "regrd", "1", target=self.target), "serial port did not answer")


class TriggerTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1", "--chip-types", "AD9653", "--pretrig-bits", "12")

    def table(self, *channels):
        out = self.run_ok("trig", "show", *(("--channels", channels[0]) if channels else ())).out
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["ch", "type", "level", "volts", "gcap", "pedestal", "rate", "height"])
        return {int(l.split()[0]): l.split() for l in lines[1:]}

    def test_set_and_show(self):
        self.run_ok("trig", "set", "--channels", "1-2", "--type", "rise", "--level", "1000", "--gcap", "on")
        self.run_ok("trig", "set", "--channels", "3", "--type", "6", "--volts", "0.1")
        rows = self.table()
        self.assertEqual(sorted(rows), list(range(1, 9)))
        self.assertEqual(rows[1][1:3] + rows[1][4:5], ["RISE", "1000", "on"])
        self.assertEqual(rows[2][1:3] + rows[2][4:5], ["RISE", "1000", "on"])
        # 16-bit full scale: (0.1 + 0.5) * 65535 truncated.
        self.assertEqual(rows[3][1:3] + rows[3][4:5], ["FALL", "39321", "off"])
        self.assertAlmostEqual(float(rows[3][3]), 39321 / 65535 - 0.5, places=4)
        self.assertEqual(list(self.table("2")), [2])

    def test_bad_trigger_arguments(self):
        for args, needle in (
                (("--channels", "1", "--type", "SIDEWAYS"), "unknown trigger type"),
                (("--channels", "1", "--type", "9"), "--type"),
                (("--channels", "1", "--type", "UPPER", "--level", "70000"), "full scale 65535"),
                (("--channels", "1", "--type", "UPPER", "--volts", "0.7"), "-0.5 .. 0.5"),
                (("--channels", "1", "--type", "UPPER", "--level", "1", "--volts", "0"), "one of them"),
                (("--channels", "1", "--type", "RISE"), "--type RISE: needs a level"),
                (("--channels", "1", "--type", "CROSS"), "--type CROSS: needs a level"),
                (("--channels", "9", "--type", "OFF"), "out of range 1-8 (the board's 1 ADC chip)")):
            with self.subTest(args=args):
                self.assert_fails(2, hvx("trig", "set", *args, target=self.target), needle)

    def test_external_triggers(self):
        self.run_ok("exttrig", "set", "--input", "1", "--mode", "RISE")
        self.run_ok("exttrig", "set", "--input", "2,3", "--mode", "2")
        out = self.run_ok("exttrig", "set", "--or", "on").out
        self.assertEqual(out.splitlines(), ["input 1  RISE", "input 2  FALL", "input 3  FALL", "input 4  OFF",
                                            "OR trigger on"])
        self.assertIn("OR trigger on", self.run_ok("exttrig", "show").out)
        self.assert_fails(2, hvx("exttrig", "set", "--input", "5", "--mode", "RISE", target=self.target),
                          "--input: 5 out of range 1-4")
        self.assert_fails(2, hvx("exttrig", "set", "--input", "1", target=self.target), "go together")

    def test_window(self):
        out = self.run_ok("window", "--pre", "1000", "--post", "3000", "--fixed", "on").out
        self.assertEqual(out.split(), ["pre-trigger", "1000", "post-trigger", "3000", "post", "fixed", "on",
                                       "pre", "max", "4095"])
        self.assertIn("pre-trigger   1000", self.run_ok("window").out)
        self.assert_fails(2, hvx("window", "--post", "16384", target=self.target), "0-16383")


if __name__ == "__main__":
    unittest.main()
