"""Fixtures: the library from the build tree, hvx-sim on an ephemeral port, an open board."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYTHON_DIR = ROOT / "python"
LIBRARY = Path(os.environ.get("HVX_LIBRARY", ROOT / "build" / "libhvx.so"))
SIM = Path(os.environ.get("HVX_SIM", ROOT / "build" / "sim" / "hvx-sim"))
TOOL = Path(os.environ.get("HVX_TOOL", ROOT / "build" / "tools" / "hvx" / "hvx"))

os.environ["HVX_LIBRARY"] = str(LIBRARY)
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

import hvx  # noqa: E402


def wait_for(predicate: Callable[[], bool], timeout: float, what: str, step: float = 0.01) -> None:
    """Polls predicate until it holds; fails the test when the deadline passes."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Sim:
    """One hvx-sim process on 127.0.0.1 and an ephemeral port; stopped by its PID."""

    def __init__(self, tmp: Path, args: List[str]) -> None:
        port_file = tmp / f"port-{time.monotonic_ns()}"
        self.log_path = tmp / f"sim-{time.monotonic_ns()}.log"
        self._log = self.log_path.open("wb")
        self.proc = subprocess.Popen(
            [str(SIM), "--listen", "127.0.0.1:0", "--port-file", str(port_file), *args],
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        self.pid = self.proc.pid
        wait_for(lambda: port_file.exists() or self.proc.poll() is not None, 20, "hvx-sim to listen")
        if self.proc.poll() is not None:
            raise RuntimeError(f"hvx-sim exited: {self.log()}")
        self.port = int(port_file.read_text().strip())
        self.target = f"127.0.0.1:{self.port}"

    def log(self) -> str:
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def kill(self) -> None:
        """Kills the simulator at once (SIGKILL), as a crashed server."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(10)

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(10)
        self._log.close()


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator[Callable[..., Sim]]:
    """start_sim(*options) starts an hvx-sim with those options; all are stopped at the end."""
    if not SIM.exists():
        pytest.fail(f"hvx-sim not built at {SIM} (set HVX_SIM)")
    sims: List[Sim] = []

    def start(*args: str) -> Sim:
        sim = Sim(tmp_path, list(args))
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim: Callable[..., Sim]) -> Sim:
    """An hvx-sim with its defaults (two chips, 16 channels, 100 MHz, 16 bits)."""
    return start_sim()


@pytest.fixture
def board(sim: Sim) -> Iterator["hvx.Board"]:
    """A board open on `sim` with external input 1 on, so that waveform runs get frames."""
    with hvx.open(sim.target, timeout=5.0) as b:
        b.external(1).mode = "RISE"
        yield b


def pattern(channel: int, frame: int, sample, bits: int):
    """The simulator's ADC test mode pattern (sample may be an array)."""
    b = bits if bits in (12, 14) else 16
    return (sample + 97 * frame + 1009 * channel) % (1 << b)


def open_board(target: str, timeout: float = 5.0) -> "hvx.Board":
    """An open board with external input 1 on."""
    b = hvx.open(target, timeout=timeout)
    b.external(1).mode = "RISE"
    return b


def record_ordinals(events: "hvx.Events"):
    """The simulator's ordinal of each record (header words 10-11)."""
    r = events.records
    return r["word10"].astype("u8") | (r["word11"].astype("u8") << 16)


