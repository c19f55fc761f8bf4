"""Event runs: every record once and in order over a wrapping ring, collected and streamed."""

from __future__ import annotations

import time

import numpy as np
import pytest

from conftest import open_board, pattern, record_ordinals

import hvx

RING_START = 0x20000480
REG_RING_END = 24


def check_events(ev: "hvx.Events", length: int, channels) -> None:
    """Ordinals 0..n-1 in order (none lost, none twice) and each payload the test pattern."""
    n = len(ev)
    assert n > 0
    np.testing.assert_array_equal(ev.records["index"], np.arange(n))
    np.testing.assert_array_equal(record_ordinals(ev), np.arange(n))
    assert set(np.unique(ev.channel)) <= set(channels)
    assert (np.diff(ev.timestamp.astype(np.int64)) > 0).all()
    assert (ev.lengths == length).all() and ev.samples.shape == (n, length)
    s = np.arange(length)
    for i in range(n):
        np.testing.assert_array_equal(ev.samples[i], pattern(int(ev.channel[i]), i, s, 16), err_msg=f"event {i}")


def ring_wrapped(board: "hvx.Board", events: int, length: int) -> bool:
    ring = board.reg[REG_RING_END] - RING_START
    return events * (24 + 2 * length) > ring


def test_events_once_and_in_order_over_a_wrapping_ring(start_sim) -> None:
    sim = start_sim("--small-ring", "--event-rate", "2000")
    with open_board(sim.target) as board:
        board.test_mode = True
        ev = board.events(channels=[1, 2, 3], length=50, mode=4, duration=3.2)
        assert ev.status == "RUN_OK" and ev.ended_by == "duration"
        assert ring_wrapped(board, len(ev), 52)
        check_events(ev, 50, [1, 2, 3])
        assert 2000 < len(ev) < 8000
        # time_s is the time stamp in sampling clock ticks (100 MHz) as seconds.
        np.testing.assert_allclose(ev.time_s, ev.timestamp / 100e6)


def test_stream_delivers_batches_once_and_in_order_to_a_slow_consumer(start_sim) -> None:
    sim = start_sim("--small-ring", "--event-rate", "2000")
    with open_board(sim.target) as board:
        board.test_mode = True
        batches = []
        with board.stream_events(channels=[4], length=33, duration=3.5, queue_size=1) as stream:
            for batch in stream:
                batches.append(batch)
                if len(batches) == 1:
                    time.sleep(1.5)  # a consumer behind by more than one drain: the worker waits
        assert stream.status == "RUN_OK" and stream.delivered == sum(len(b) for b in batches)
        assert len(batches) >= 3  # about one per drain
        assert ring_wrapped(board, stream.delivered, 36)
        check_events(hvx.Events.concat(batches), 33, [4])


def test_max_events_keeps_exactly_the_first_events(start_sim) -> None:
    sim = start_sim("--event-rate", "5000")
    with open_board(sim.target) as board:
        board.test_mode = True
        ev = board.events(channels=[1, 2], length=16, mode=4, max_events=1234)
        assert len(ev) == 1234 and ev.ended_by == "max_events"
        check_events(ev, 16, [1, 2])
        with board.stream_events(channels=[1], length=16, max_events=700) as stream:
            got = hvx.Events.concat(list(stream))
        assert len(got) == 700
        check_events(got, 16, [1])


def test_leaving_the_stream_early_ends_the_run_and_frees_the_board(start_sim) -> None:
    sim = start_sim("--event-rate", "2000")
    with open_board(sim.target) as board:
        t0 = time.monotonic()
        with board.stream_events(channels=[1], length=64, mode=4) as stream:  # the board would run 64 s
            for batch in stream:
                with pytest.raises(hvx.HvxError, match="stream is running"):
                    board.reg[1]  # this thread's own call would wait on the run forever
                break
        assert time.monotonic() - t0 < 10
        assert board.reg[1] == 0x00050101
        # The board is free again: a new run starts and ends normally.
        assert len(board.events(channels=[1], length=8, mode=5)) == 8


def test_records_of_different_lengths_are_padded(board) -> None:
    # Two spans of records, 24 + 2*4 and 24 + 2*8 bytes: the walker, not the uniform view.
    def record(ch: int, n: int, ordinal: int) -> bytes:
        words = [1 | (ch - 1) << 4, n, ordinal + 1, 0, 0, 5, 6, 7, 8, 9, ordinal, 0]
        words += list(range(100, 100 + n)) + [0] * ((n + 3) // 4 * 4 - n)
        return np.array(words, "<u2").tobytes()

    from hvx.runs import parse_records

    buf = np.frombuffer(record(2, 4, 0) + record(3, 7, 1) + record(1, 8, 2), np.uint8)
    ev = parse_records(buf, 10, 100.0)
    assert list(ev.records["index"]) == [10, 11, 12] and list(ev.channel) == [2, 3, 1]
    assert list(ev.lengths) == [4, 7, 8] and ev.samples.shape == (3, 8)
    np.testing.assert_array_equal(ev.samples[1], [100, 101, 102, 103, 104, 105, 106, 0])
    assert list(ev.records["value6_7"]) == [6 + (7 << 16)] * 3
