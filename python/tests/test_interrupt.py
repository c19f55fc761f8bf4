"""Ctrl+C during a run: the run ends through the library, KeyboardInterrupt after it returns."""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pytest

from conftest import open_board, pattern, record_ordinals, wait_for


def press_ctrl_c_during_the_run(after: float = 0.4) -> threading.Thread:
    """Sends SIGINT to this process once the run's own handler is installed, `after` s into it."""
    default = signal.getsignal(signal.SIGINT)

    def run() -> None:
        wait_for(lambda: signal.getsignal(signal.SIGINT) is not default, 20, "the run's SIGINT handler")
        t0 = time.monotonic()
        wait_for(lambda: time.monotonic() - t0 >= after, after + 5, "the run to go on")
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_ctrl_c_ends_a_capture_and_keeps_the_completed_frames(start_sim) -> None:
    sim = start_sim("--trigger-rate", "20")
    with open_board(sim.target) as board:
        board.test_mode = True
        handler = signal.getsignal(signal.SIGINT)
        presser = press_ctrl_c_during_the_run()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt) as exc:
            board.capture(channels=[1, 2], length=128, count=2000)  # 100 s at 20 frames/s
        presser.join()
        assert time.monotonic() - t0 < 10
        assert signal.getsignal(signal.SIGINT) is handler  # restored
        run = exc.value.run
        assert run.status == "RUN_ABORTED" and run.ended_by == "Ctrl+C"
        assert 0 < run.frames < 2000
        for f in range(run.frames):
            np.testing.assert_array_equal(run.data[f, 1], pattern(2, f, np.arange(128), 16))
        # The connection stays usable, and the interrupt does not end the next run.
        assert board.reg[1] == 0x00050101
        assert board.capture(channels=[1], length=64, count=3).frames == 3


def test_ctrl_c_ends_an_event_run_cleanly(start_sim) -> None:
    sim = start_sim("--event-rate", "1000")
    with open_board(sim.target) as board:
        board.test_mode = True
        presser = press_ctrl_c_during_the_run(after=1.3)
        with pytest.raises(KeyboardInterrupt) as exc:
            board.events(channels=[1], length=60, mode=4)  # the board would run 60 s
        presser.join()
        ev = exc.value.run
        assert ev.status == "RUN_OK" and ev.ended_by == "Ctrl+C"
        assert len(ev) > 500  # the drain before and the final drain after the interrupt
        np.testing.assert_array_equal(record_ordinals(ev), np.arange(len(ev)))
        assert len(board.events(channels=[1], length=8, mode=5)) == 8
