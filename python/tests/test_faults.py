"""A lost connection: ConnectionLost from the call that met it and every later one, no hang."""

from __future__ import annotations

import threading
import time

import pytest

from conftest import open_board, wait_for

import hvx


def kill_when(sim, ready) -> threading.Thread:
    """Kills the simulator from a thread once ready() holds (polled)."""

    def run() -> None:
        wait_for(ready, 20, "the run to be under way")
        sim.kill()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


RUNS = {
    "capture": lambda b: b.capture(channels=[1, 2], length=256, count=1000),  # 100 s at 10 frames/s
    "events": lambda b: b.events(channels=[1], length=64, mode=4),  # the board would run 64 s
    "stream": lambda b: [len(x) for x in b.stream_events(channels=[1], length=64, mode=4)],
}


@pytest.mark.parametrize("kind", sorted(RUNS))
def test_killed_simulator_mid_run_raises_connection_lost(start_sim, kind) -> None:
    sim = start_sim("--trigger-rate", "10", "--event-rate", "500")
    board = open_board(sim.target, timeout=3.0)
    t0 = time.monotonic()
    # Half a second into a run that would take a minute or more.
    killer = kill_when(sim, lambda: time.monotonic() - t0 > 0.5)
    with pytest.raises(hvx.ConnectionLost):
        RUNS[kind](board)
    killer.join()
    assert time.monotonic() - t0 < 15
    # Sticky: every later call raises too, without touching the dead link.
    with pytest.raises(hvx.ConnectionLost):
        board.reg[1]
    with pytest.raises(hvx.ConnectionLost):
        board.capture(channels=[1], length=64, count=1)
    assert not board.connected
    # Reopened on a new server, everything works again.
    other = start_sim()
    with open_board(other.target) as again:
        assert again.reg[1] == 0x00050101
        assert again.capture(channels=[1], length=64, count=2).status == "RUN_OK"
    assert board.closed


def test_peer_closing_in_the_middle_of_a_reply(start_sim) -> None:
    # The server closes once 2000 reply bytes have gone out: in the middle of a memory read.
    sim = start_sim("--fault-close-after", "2000")
    with hvx.open(sim.target, timeout=3.0) as board:
        with pytest.raises(hvx.ConnectionLost):
            board.read_memory(0, 1 << 16)
        with pytest.raises(hvx.ConnectionLost):
            board.reg[1]


def test_second_open_replaces_the_first(start_sim) -> None:
    a, b = start_sim(), start_sim()
    first = hvx.open(a.target)
    second = hvx.open(b.target)
    assert first.closed and not second.closed
    with pytest.raises(hvx.HvxError, match="closed"):
        first.reg[1]
    assert second.reg[1] == 0x00050101
    second.close()
    with pytest.raises(hvx.HvxError, match="closed"):
        second.reg[1]


def test_failed_open_names_the_reason(sim) -> None:
    port = sim.port
    sim.stop()
    with pytest.raises(hvx.HvxError, match="Server is not running"):
        hvx.open(f"127.0.0.1:{port}", timeout=2.0)
