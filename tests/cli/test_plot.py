"""hvx capture --plot: a panel per channel on a shared time axis, every frame
drawn translucent (or a note saying how many are), the pre-trigger marker,
the trigger level, and --zoom around the pulse."""

import re
import xml.etree.ElementTree as ET

from clitest import SimTestCase

SVG = "{http://www.w3.org/2000/svg}"


def points(path):
    return [tuple(map(float, p.split())) for p in re.split("[ML]", path.get("d")) if p.strip()]


class PlotTest(SimTestCase):
    SIM_OPTIONS = ("--chips", "1")
    PRE = 200

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        from clitest import hvx
        for args in (["window", "--pre", str(cls.PRE)],
                     ["trig", "set", "--channels", "2", "--type", "RISE", "--level", "30000"]):
            assert hvx(*args, target=cls.target).rc == 0

    def plot(self, *extra, channels="1,2,5", length=1000, count=40):
        self.run_ok("capture", "--channels", channels, "--length", length, "--count", count,
                    "--discard", "--plot", self.path("p.svg"), *extra)
        return ET.parse(self.path("p.svg")).getroot()

    def groups(self, root, cls):
        return [g for g in root.iter(SVG + "g") if g.get("class") == cls]

    def x_ticks(self, root):
        (axis,) = self.groups(root, "x-axis")
        return [float(t.text) for t in axis.findall(SVG + "text") if t.get("class") != "label"]

    def test_panels_frames_and_marks(self):
        root = self.plot()
        panels = self.groups(root, "panel")
        self.assertEqual([p.get("data-channel") for p in panels], ["1", "2", "5"])
        tops = [(float(p.get("data-top")), float(p.get("data-bottom"))) for p in panels]
        for (t0, b0), (t1, _) in zip(tops, tops[1:]):
            self.assertLess(b0, t1, "panels do not overlap")
        for panel, (top, bottom) in zip(panels, tops):
            (trace,) = [g for g in panel.iter(SVG + "g") if g.get("class") == "trace"]
            paths = trace.findall(SVG + "path")
            self.assertEqual([p.get("data-frame") for p in paths], [str(f) for f in range(40)])
            self.assertLess(float(trace.get("stroke-opacity")), 0.5)
            for p in paths:
                pts = points(p)
                self.assertEqual(len(pts), 1000)
                self.assertTrue(all(top <= y <= bottom for _, y in pts), "points inside their panel")
            # The pre-trigger marker stands where the pulse starts.
            (pre,) = [g for g in panel.iter(SVG + "g") if g.get("class") == "pretrigger"]
            self.assertEqual(pre.get("data-sample"), str(self.PRE))
            marker_x = float(pre.find(SVG + "line").get("x1"))
            xs = [x for x, _ in points(paths[0])]
            self.assertAlmostEqual(marker_x, xs[self.PRE], delta=0.11)
        # Only channel 2 has a trigger; its level line is drawn at 30000.
        levels = [(p.get("data-channel"), g.get("data-level")) for p in panels
                  for g in p.iter(SVG + "g") if g.get("class") == "trigger-level"]
        self.assertEqual(levels, [("2", "30000")])
        self.assertEqual(len(self.groups(root, "x-axis")), 1, "one time axis, under the last panel")
        self.assertEqual(self.x_ticks(root)[0], 0)
        self.assertGreaterEqual(self.x_ticks(root)[-1], 9)  # 1000 samples at 100 MHz
        notes = [t.text for t in root.iter(SVG + "text") if t.get("class") == "note"]
        self.assertEqual(notes, ["all 40 frames drawn, overlaid"])

    def test_zoom_spans_the_pulse(self):
        root = self.plot("--zoom")
        ticks = self.x_ticks(root)
        # The pulse starts at sample 200 (2 µs) and decays within about 3 µs.
        self.assertGreater(ticks[0], 1.0)
        self.assertLessEqual(ticks[0], 2.0)
        self.assertLess(ticks[-1], 6.0)
        (note,) = [t.text for t in root.iter(SVG + "text") if t.get("class") == "note"]
        self.assertIn("around the pulse", note)
        self.assertEqual({g.get("data-sample") for g in self.groups(root, "pretrigger")}, {str(self.PRE)})

    def test_many_frames_say_how_many_are_drawn(self):
        root = self.plot(channels="1", length=64, count=2500)
        (trace,) = self.groups(root, "trace")
        self.assertEqual(len(trace.findall(SVG + "path")), 2000)
        (note,) = [t.text for t in root.iter(SVG + "text") if t.get("class") == "note"]
        self.assertEqual(note, "first 2000 of 2500 frames drawn per channel")

    def test_long_frames_are_reduced(self):
        root = self.plot(channels="1", length=20000, count=2)
        (trace,) = self.groups(root, "trace")
        for p in trace.findall(SVG + "path"):
            self.assertTrue(500 < len(points(p)) < 2000)
        (note,) = [t.text for t in root.iter(SVG + "text") if t.get("class") == "note"]
        self.assertIn("min/max per pixel column", note)
