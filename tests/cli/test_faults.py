"""hvx under faults: a peer that closes during any verb or during the read-out
of any channel, a second client on the same board, hostile replies, special
and full output files, and SIGTERM/SIGHUP during a run."""

import csv
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from clitest import TOOL, HAVE_HDF5, Sim, SimTestCase, hvx, pattern_values


class ScratchDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hvx-faults-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_lost(self, r, during=""):
        """Exit 1, nothing on standard output, the reason the last line."""
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.out, "", r)
        last = r.err.strip().splitlines()[-1]
        self.assertRegex(last, r"^hvx: connection to 127\.0\.0\.1:\d+ lost during " + during, r)


class ClosingPeerTest(ScratchDir):
    """The simulator closes each connection once N reply bytes are sent.
    Opening takes one 4-byte reply, so N = 4 closes the connection before the
    verb's first exchange and larger N in the middle of one of its replies.
    Every verb must then fail (exit 1) instead of printing the zeros that
    stand in for the missing bytes, and write no file."""

    CASES = [
        (4, ("reg", "read", "1")),
        (6, ("reg", "read", "1")),
        (4, ("status",)),
        (4 + 700, ("status", "--block", "server")),
        (4, ("mem", "dump", "0")),
        (4 + 100, ("mem", "dump", "0", "256")),
        (4, ("adc", "rate")),
        (4, ("adc", "calstat")),
        (4, ("adc", "regdump")),
        (4, ("evserver", "status")),
        (4, ("evserver", "getdata", "--out", "ev.bin")),
        (4, ("mca", "header", "--out", "h.bin")),
        (4 + 64, ("mca", "header", "--out", "h.bin")),
        (4, ("mca", "data", "--out", "m.bin", "--csv", "m.csv")),
        (4, ("info", "--json")),
        (4, ("window",)),
        (4, ("window", "--pre", "10")),
        (4, ("reg", "write", "30", "1")),
        (4, ("mem", "test")),
        (4, ("adc", "reset")),
        (4, ("adc", "testmode", "on")),
        (4, ("adc", "val", "1")),
        (4, ("adc", "regrd", "1")),
        (4, ("adc", "regwr", "0x14", "1")),
        (4, ("trig", "set", "--channels", "1", "--type", "UPPER", "--level", "100")),
        (4, ("trig", "show")),
        (4, ("exttrig", "set", "--input", "1", "--mode", "RISE")),
        (4, ("exttrig", "show")),
        (4, ("mca", "start", "0", "--flag1")),
        (4, ("mca", "stop")),
        (4, ("mca", "clear")),
        (4, ("evserver", "start", "1", "16")),
        (4, ("bench", "--seconds", "0.3")),
        (4, ("capture", "--out", "w.csv")),
        (4, ("evcap", "--duration", "1", "--out", "ev.bin", "--csv", "ev.csv")),
    ]

    def test_every_verb(self):
        sims = {}
        try:
            for n, args in self.CASES:
                if n not in sims:
                    sims[n] = Sim("--fault-close-after", str(n))
                with self.subTest(close_after=n, args=args):
                    args = [self.path(a) if a.endswith((".bin", ".csv")) else a for a in args]
                    self.assert_lost(hvx(*args, target=sims[n].target, timeout=60))
                    self.assertEqual(os.listdir(self.dir), [])
        finally:
            for s in sims.values():
                s.stop()

    def test_closed_before_the_first_reply_is_not_a_usage_error(self):
        # A board seen through a closed connection has no ADC chips; that is
        # a lost connection, not a channel outside the board. A simulator
        # with no free slot accepts and closes at once.
        full = Sim("--max-connections", "1", exttrig=False)
        self.addCleanup(full.stop)
        holder = socket.create_connection(("127.0.0.1", full.port))
        self.addCleanup(holder.close)
        closing = Sim("--fault-close-after", "0", exttrig=False)
        self.addCleanup(closing.stop)
        for sim in (full, closing):
            self.assert_lost(hvx("capture", "--channels", "2", "--discard", target=sim.target), "the first exchange")


class ReadoutLossTest(ScratchDir):
    """A connection closed in the middle of the read-out of each of four
    channels: 512 KiB per channel, and the close falls half-way into the
    channel's data (what comes before the read-out is a few KiB)."""

    PER_CHANNEL = 2 * 1024 * 256

    def test_each_channel_position(self):
        for k in range(4):
            with self.subTest(channel_position=k):
                sim = Sim("--fault-close-after", str(k * self.PER_CHANNEL + self.PER_CHANNEL // 2))
                try:
                    r = hvx("capture", "--channels", "1-4", "--length", "1024", "--count", "256",
                            "--out", self.path("w.npy"), "--out", self.path("w.csv"), target=sim.target,
                            timeout=60)
                finally:
                    sim.stop()
                self.assert_lost(r, "the read-out")
                self.assertEqual(os.listdir(self.dir), [])


class ConcurrentCaptureTest(SimTestCase):
    """Two captures started together on one board. Each either ends with
    this run's own test pattern in its file, or fails (the board was
    reprogrammed by the other, or the other's run was in progress) and
    writes nothing. Every request waits 2 ms, so the two clients' requests
    interleave: without the check one of them ended RUN_OK with the other's
    frames in every round."""

    SIM_OPTIONS = ("--chips", "1", "--fault-delay-ms", "2")
    RUNS = (("1-2", [1, 2], 256, 40), ("3", [3], 512, 20))

    def test_two_captures_at_once(self):
        import numpy as np
        self.run_ok("adc", "testmode", "on")
        for rnd in range(3):
            procs = []
            for i, (text, channels, length, count) in enumerate(self.RUNS):
                out = self.path("run%d-%d.npy" % (rnd, i))
                cmd = [TOOL, "--target", self.target, "capture", "--channels", text, "--length", str(length),
                       "--count", str(count), "--out", out]
                procs.append((subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
                              out, channels, length, count))
            for proc, out, channels, length, count in procs:
                stdout, stderr = proc.communicate(timeout=60)
                with self.subTest(round=rnd, channels=channels):
                    if proc.returncode == 0:
                        a = np.load(out)
                        for k, c in enumerate(channels):
                            np.testing.assert_array_equal(a[:, k, :], np.array(pattern_values(c, count, length, 16)))
                    else:
                        self.assertEqual(proc.returncode, 1, stdout + stderr)
                        self.assertFalse(os.path.exists(out))
                        reason = stderr.strip().splitlines()[-1]
                        self.assertTrue("reprogrammed by another client during the run" in reason
                                        or "RUN_BUSY" in reason, reason)
        # Both may be refused (interleaved programming leaves a mix of the
        # two settings); the board is then still usable for a run alone.
        alone = self.path("alone.npy")
        self.run_ok("capture", "--channels", "3", "--length", "64", "--count", "2", "--out", alone)
        np.testing.assert_array_equal(np.load(alone)[:, 0, :], np.array(pattern_values(3, 2, 64, 16)))


def scripted_server(header, data):
    """A one-connection server that answers opening's register read with 0
    and the MCA header request with header + data. Returns (port, thread)."""
    payload = {1: 4, 2: 8, 257: 4, 258: 4, 263: 8, 266: 8}
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def recv_exact(c, n):
        buf = b""
        while len(buf) < n:
            got = c.recv(n - len(buf))
            if not got:
                raise EOFError
            buf += got
        return buf

    def serve():
        c, _ = srv.accept()
        try:
            while True:
                magic, cmd, third = struct.unpack("<4sII", recv_exact(c, 12))
                n = third if cmd in (3, 6) else payload.get(cmd, 0)
                recv_exact(c, n)
                if cmd == 262:
                    c.sendall(header + data)
                elif cmd in (1, 2, 256, 257, 258):
                    c.sendall(b"\0\0\0\0")
        except (EOFError, OSError):
            pass
        finally:
            c.close()
            srv.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return srv.getsockname()[1], t


class HostileMcaHeaderTest(ScratchDir):
    def test_bins_times_channels_that_wrap(self):
        # 4 x 0xfffc0008 x 0x40010002 wraps to exactly 64 in 64 bits.
        self.assertEqual((4 * 0xFFFC0008 * 0x40010002) % 2**64, 64)
        words = [0x3141434D, 1, 0xFFFC0008, 0x40010002, 64] + [0] * 27
        port, t = scripted_server(struct.pack("<32I", *words), bytes(64))
        r = hvx("mca", "data", "--csv", self.path("m.csv"), "--out", self.path("m.bin"),
                target="127.0.0.1:%d" % port, timeout=30)
        t.join(10)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("bins", r.err.strip().splitlines()[-1])
        self.assertEqual(os.listdir(self.dir), [])


class SpecialOutputTest(SimTestCase):
    """--out on files that are not new regular files: devices and FIFOs are
    written in place and stay what they are, symbolic links are followed,
    and two names of one file are refused."""

    def capture(self, *outs, rc=0):
        args = ["capture", "--length", "16"]
        for o in outs:
            args += ["--out", o]
        r = hvx(*args, target=self.target)
        self.assertEqual(r.rc, rc, r)
        return r

    def mknod(self, name, minor):
        """A character device node in the scratch directory (1,3 is the null
        device, 1,7 the full one); needs root."""
        try:
            os.mknod(self.path(name), stat.S_IFCHR | 0o666, os.makedev(1, minor))
        except (PermissionError, OSError) as e:
            self.skipTest("cannot create a device node here: %s" % e)
        return self.path(name)

    def test_device_stays_a_device(self):
        node = self.mknod("null.csv", 3)
        self.capture(node)
        self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
        self.assert_only(["null.csv"])

    def test_fifo_reader_gets_the_data(self):
        fifo = self.path("pipe.csv")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
        reader.start()
        self.capture(fifo)
        reader.join(30)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(len(got), 1, "the reader got to the end of the data")
        lines = [l for l in got[0].decode().splitlines() if not l.startswith("#")]
        self.assertEqual(lines[0], "time_us,ch1_adc,frame")
        self.assertEqual(len(lines), 17)
        self.assert_only(["pipe.csv"])

    def test_symlinks_are_followed(self):
        os.mkdir(self.path("data"))
        with open(self.path("data/old.csv"), "w") as f:
            f.write("earlier\n")
        os.symlink("data/old.csv", self.path("link.csv"))
        os.symlink(os.path.join(self.dir, "data", "fresh.csv"), self.path("dangling.csv"))
        self.capture(self.path("link.csv"), self.path("dangling.csv"))
        for link, target in (("link.csv", "data/old.csv"), ("dangling.csv", "data/fresh.csv")):
            self.assertTrue(os.path.islink(self.path(link)))
            with open(self.path(target)) as f:
                self.assertIn("time_us,ch1_adc,frame\n", f.readlines())
        self.assertEqual(sorted(os.listdir(self.path("data"))), ["fresh.csv", "old.csv"])
        self.assert_only(["data", "link.csv", "dangling.csv"])

    def test_two_names_of_one_file(self):
        with open(self.path("a.csv"), "w") as f:
            f.write("earlier\n")
        os.symlink("a.csv", self.path("sym.csv"))
        os.link(self.path("a.csv"), self.path("hard.csv"))
        for other in ("sym.csv", "hard.csv"):
            with self.subTest(other=other):
                r = self.capture(self.path("a.csv"), self.path(other), rc=2)
                self.assertIn("named twice", r.err.strip().splitlines()[-1])
        self.assertEqual(open(self.path("a.csv")).read(), "earlier\n")
        self.assert_only(["a.csv", "sym.csv", "hard.csv"])

    def test_each_output_stands_alone(self):
        # The record file on a full device, the table on a healthy disk.
        full = self.mknod("full.bin", 7)
        r = hvx("evcap", "--length", "16", "--duration", "1", "--out", full, "--csv", self.path("ev.csv"),
                target=self.target, timeout=60)
        self.assertEqual(r.rc, 1, r)
        reason = r.err.strip().splitlines()[-1]
        self.assertIn("full.bin: write failed", reason)
        self.assertIn("the other outputs were written", reason)
        with open(self.path("ev.csv"), newline="") as f:
            rows = list(csv.reader(l for l in f if not l.startswith("#")))
        self.assertEqual(rows[0][:3], ["index", "channel", "timestamp_ticks"])
        self.assertGreater(len(rows), 10)
        self.assert_only(["full.bin", "ev.csv"])


@unittest.skipUnless(HAVE_HDF5, "hvx built without HDF5")
class FullDiskHdf5Test(SimTestCase):
    """An HDF5 file on a disk with 24 KiB free: exit 1, the file not left
    behind, the CSV beside it on a healthy disk written."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.mnt = self.path("small")
        os.mkdir(self.mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.mnt], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.mnt])
        with open(os.path.join(self.mnt, "fill"), "wb") as f:
            f.write(bytes(40 * 1024))

    def test_hdf5_on_a_full_disk(self):
        r = hvx("capture", "--channels", "1-4", "--length", "1024", "--count", "8",
                "--out", os.path.join(self.mnt, "w.h5"), "--out", self.path("w.csv"), target=self.target)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("w.h5: write failed", r.err.strip().splitlines()[-1])
        self.assertEqual(os.listdir(self.mnt), ["fill"])
        self.assertTrue(os.path.getsize(self.path("w.csv")) > 8 * 1024 * 10)


class SignalTest(SimTestCase):
    """SIGTERM and SIGHUP during a run act as Ctrl+C does: the run is
    stopped on the board (its run bit clear), no temporary file stays, and
    what the run completed is kept."""

    SIM_OPTIONS = ("--chips", "1", "--trigger-rate", "0.5", "--event-rate", "400")

    def run_bit(self):
        r = self.run_ok("reg", "read", "20")
        return int(r.out.split("= ")[1].split()[0], 16) & 1

    def start(self, *args, wait_for):
        proc = subprocess.Popen([TOOL, "--target", self.target, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        err = []
        for line in proc.stderr:
            err.append(line)
            if wait_for in line:
                break
        return proc, err

    def test_capture(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc, _ = self.start("capture", "--count", "20", "--out", self.path("w.csv"),
                                     wait_for="waiting for the run to end")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(self.run_bit(), 0)
                # As for Ctrl+C, the frames completed by then are kept.
                if proc.returncode == 0:
                    self.assertRegex(err, r"capture interrupted by %s; \d+ of 20 frames saved" % sig.name)
                    with open(self.path("w.csv")) as f:
                        self.assertIn("# ended_by: %s\n" % sig.name, f.readlines())
                    self.assert_only(["w.csv"])
                    os.remove(self.path("w.csv"))
                else:
                    self.assertEqual(proc.returncode, 1, out + err)
                    self.assertEqual(err.strip().splitlines()[-1], "hvx: capture interrupted by %s; no frame was "
                                     "complete, no files written" % sig.name)
                    self.assert_only([])

    def test_outside_a_run(self):
        # Waiting for a server that does not answer: the temporary files
        # already exist; the signal removes them and ends the program.
        silent = Sim("--fault-delay-ms", "60000", exttrig=False)
        self.addCleanup(silent.stop)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([TOOL, "--target", silent.target, "capture", "--out", self.path("w.csv"),
                                         "--out", self.path("w.npy")], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while len(os.listdir(self.dir)) < 3 and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(len(os.listdir(self.dir)), 3, "the three temporary files exist")
                proc.send_signal(sig)
                proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, -sig)
                self.assert_only([])

    def test_evcap(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc, err = self.start("evcap", "--length", "600", "--out", self.path("ev.bin"),
                                       "--csv", self.path("ev.csv"), wait_for="events/s")
                proc.send_signal(sig)
                out, rest = proc.communicate(timeout=30)
                err = "".join(err) + rest
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertIn("evcap: %s: the run was stopped and drained" % sig.name, err)
                self.assertNotIn("CTRL+C", err)
                self.assertRegex(out, r"^evcap: RUN_OK, \d+ events")
                self.assertEqual(self.run_bit(), 0)
                self.assert_only(["ev.bin", "ev.bin.run.toml", "ev.csv"])
                os.remove(self.path("ev.bin"))
                os.remove(self.path("ev.csv"))


if __name__ == "__main__":
    unittest.main()
