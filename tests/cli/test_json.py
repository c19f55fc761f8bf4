"""--json: every verb that reports prints one JSON document on standard
output and nothing else (the library's own messages go to standard error)."""

import json
import os

from clitest import SimTestCase, hvx


class JsonTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "2", "--event-rate", "500", "--cal-fail", "3")

    def test_every_verb(self):
        out = self.path("w.npy")
        # (command line, a key path in the document, the value expected there
        # or a type it must have)
        cases = [
            (("info",), ("adc", "channels"), 16),
            (("info",), ("library", "firmware_version_constant"), "2.5.1.1"),
            (("reg", "write", "30", "0x1234"), ("written",), 0x1234),
            (("reg", "read", "30", "--count", "2"), ("registers", 0, "value"), 0x1234),
            (("mem", "dump", "0x480", "64"), ("words",), list),
            (("adc", "rate"), ("sampling_mhz",), 100.0),
            (("adc", "reset"), ("reset",), True),
            (("adc", "testmode"), ("testmode",), False),
            (("adc", "regdump"), ("library_output",), list),
            (("adc", "calstat"), ("channels", 2), {"channel": 3, "ok": False}),
            (("adc", "val", "1,2"), ("values", 1, "channel"), 2),
            (("adc", "regrd", "0"), ("value",), 0x18),
            (("adc", "regwr", "0x14", "5"), ("written",), 5),
            (("trig", "set", "--channels", "1", "--type", "UPPER", "--level", "900"), ("level",), 900),
            (("trig", "show", "--channels", "1"), ("channels", 0, "type"), "UPPER"),
            (("exttrig", "set", "--input", "2", "--mode", "RISE"), ("inputs", 1), "RISE"),
            (("exttrig", "show"), ("or_trigger",), False),
            (("window", "--pre", "100"), ("pre",), 100),
            (("capture", "--channels", "1-2", "--length", "100", "--out", out), ("frames",), 1),
            (("capture", "--discard"), ("status",), "RUN_OK"),
            (("evcap", "--mode", "5", "--samples", "20"), ("events",), 20),
            (("status",), ("server", "decoded", "chips"), 2),
            (("evserver", "start", "3", "16", "5"), ("sent",), True),
            (("evserver", "status"), ("evcap", "words"), list),
            (("evserver", "getdata"), ("records",), int),
            (("mca", "start", "64", "--flag1"), ("started",), True),
            (("mca", "header"), ("decoded", "bins"), 64),
            (("mca", "data"), ("bins",), 64),
            (("mca", "stop"), ("done",), "MCA stopped"),
            (("mca", "clear"), ("done",), "MCA cleared"),
            (("bench", "--seconds", "0.3", "--block", "4096"), ("table_read_mb_s",), float),
            (("mem", "test"), ("ok",), False),  # over the network the memory write is missing: exit 1
        ]
        for args, keys, want in cases:
            with self.subTest(args=args):
                r = hvx("--json", *args, target=self.target, timeout=300)
                self.assertEqual(r.rc, 1 if args == ("mem", "test") else 0, r)
                doc = json.loads(r.out)  # the whole of standard output is one document
                v = doc
                for k in keys:
                    v = v[k]
                if isinstance(want, type):
                    self.assertIsInstance(v, want, doc)
                else:
                    self.assertEqual(v, want, doc)
        self.assertTrue(os.path.exists(self.path("w.json")))
