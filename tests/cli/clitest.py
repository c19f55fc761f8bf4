"""Helpers for the end-to-end tests of the hvx tool against hvx-sim.

Each test class starts its own simulator on an ephemeral loopback port (the
simulator prints "hvx-sim listening on 127.0.0.1:PORT" once it listens) and
stops it through its process handle, so the test programs run in parallel.

Paths come from the environment that ctest sets: HVX_TOOL, HVX_SIM and
HVX_PATTERN_DUMP.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

TOOL = os.environ.get("HVX_TOOL", "hvx")
SIM = os.environ.get("HVX_SIM", "hvx-sim")
PATTERN_DUMP = os.environ.get("HVX_PATTERN_DUMP", "")
HAVE_HDF5 = os.environ.get("HVX_TOOL_HDF5", "ON").upper() in ("ON", "1", "TRUE", "YES")


class Sim:
    """hvx-sim on 127.0.0.1:0 with the given options, stopped by its PID.

    With exttrig (the default) external trigger input 1 is set to RISE
    first, so that waveform captures get a frame at every trigger period;
    with every trigger off the simulator captures nothing. A simulator whose
    faults would keep that one register write from its reply needs
    exttrig=False."""

    def __init__(self, *options, exttrig=True):
        self.proc = subprocess.Popen(
            [SIM, "--listen", "127.0.0.1:0", *options],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = None
        for line in self.proc.stdout:
            if "listening on " in line:
                self.port = int(line.strip().rsplit(":", 1)[1])
                break
        if self.port is None:
            self.proc.wait(10)
            raise RuntimeError("hvx-sim did not report its port (options %r)" % (options,))
        # Keep reading its output so that it never blocks on a full pipe.
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()
        if exttrig:
            self.reg_write(15, 2)  # REG_EXTTRIG: input 1 field 2 (RISE)

    def reg_write(self, index, value):
        """One register write on a connection of its own (the request as the
        library frames it); the reply must be 1."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(struct.pack("<4sIIII", b"HX10", 2, 8, index, value))
            reply = b""
            while len(reply) < 4:
                got = s.recv(4 - len(reply))
                if not got:
                    break
                reply += got
        if reply != struct.pack("<I", 1):
            raise RuntimeError("hvx-sim: register write %d = %#x answered %r" % (index, value, reply))

    def _read_rest(self):
        for _ in self.proc.stdout:
            pass

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._drain.join(5)


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def __repr__(self):
        return "rc=%r\n--- stdout\n%s\n--- stderr\n%s" % (self.rc, self.out[-3000:], self.err[-3000:])


def hvx(*args, target=None, timeout=120, cwd=None):
    """Runs the tool; returns a Result with exit status, stdout and stderr."""
    cmd = [TOOL]
    if target is not None:
        cmd += ["--target", target]
    cmd += [str(a) for a in args]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    return Result(proc)


def dead_target():
    """A loopback target on which nothing listens: a port that was bound
    and released again."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


def pattern_values(channel, frames, samples, bits):
    """The simulator's test pattern, from sim/pattern.h through the helper:
    a list of frames, each a list of samples."""
    if not PATTERN_DUMP:
        raise unittest.SkipTest("hvx_pattern_dump not built")
    out = subprocess.run([PATTERN_DUMP, str(channel), str(frames), str(samples), str(bits)],
                         capture_output=True, text=True, check=True).stdout
    return [[int(v) for v in line.split()] for line in out.splitlines()]


class SimTestCase(unittest.TestCase):
    """A test class with one simulator (options in SIM_OPTIONS) and a scratch
    directory for its output files."""

    SIM_OPTIONS = ()

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(*cls.SIM_OPTIONS)
        cls.target = cls.sim.target

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hvx-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_ok(self, *args, **kw):
        r = hvx(*args, target=self.target, **kw)
        self.assertEqual(r.rc, 0, r)
        return r

    def assert_fails(self, rc, r, *needles):
        """Exit status rc with one reason line ("hvx: ...") on standard error,
        the last line there (progress lines may come before it), holding
        every needle."""
        self.assertEqual(r.rc, rc, r)
        lines = r.err.strip().splitlines()
        reasons = [l for l in lines if l.startswith("hvx: ")]
        self.assertEqual(len(reasons), 1, r)
        self.assertEqual(lines[-1], reasons[0], r)
        for n in needles:
            self.assertIn(n, reasons[0], r)

    def assert_only(self, names):
        """The scratch directory holds exactly these files (no temporaries)."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))
