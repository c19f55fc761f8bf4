"""Waveform runs: the data sample by sample, the time axis, volts, and the run record."""

from __future__ import annotations

import numpy as np
import pytest

from conftest import open_board, pattern

import hvx


@pytest.mark.parametrize(
    "resolution, channels, length, count",
    [
        (16, [1, 2, 3, 4], 1024, 5),  # whole blocks
        (16, [3], 128, 4),  # one channel: the read-out lands straight in its buffer
        (12, [2, 9, 16], 300, 3),  # a partial last block, channels on both chips
        (18, [1, 5], 130, 2),  # 18 bits: the words hold the codes' top 16 bits
    ],
)
def test_test_mode_capture_matches_the_pattern(start_sim, resolution, channels, length, count) -> None:
    sim = start_sim("--resolution", str(resolution))
    with open_board(sim.target) as board:
        board.test_mode = True
        run = board.capture(channels=channels, length=length, count=count)
    assert run.status == "RUN_OK" and run.ended_by is None
    assert run.data.shape == (count, len(channels), length) and run.data.dtype == np.uint16
    assert np.shares_memory(run.data, run.raw)  # received in place, exposed without a copy
    s = np.arange(length)
    for f in range(count):
        for k, ch in enumerate(channels):
            np.testing.assert_array_equal(run.data[f, k], pattern(ch, f, s, resolution), err_msg=f"frame {f} ch {ch}")
    assert run.info["bits"] == resolution and run.info["count"] == count
    assert run.info["mask"] == sum(1 << (c - 1) for c in channels)


def test_repeated_captures_into_one_out(start_sim) -> None:
    # The second run lands in the first one's array: same memory, its own frames.
    sim = start_sim()
    with open_board(sim.target) as board:
        board.test_mode = True
        first = board.capture(channels=[2, 5], length=200, count=3)
        first.data[:] = 0xFFFF
        again = board.capture(channels=[2, 5], length=200, count=3, out=first.data)
    assert again.status == "RUN_OK" and np.shares_memory(again.data, first.data)
    s = np.arange(200)
    for f in range(3):
        for k, ch in enumerate([2, 5]):
            np.testing.assert_array_equal(first.data[f, k], pattern(ch, f, s, 16), err_msg=f"frame {f} ch {ch}")


def test_time_axis_and_volts_follow_the_run(start_sim) -> None:
    sim = start_sim("--resolution", "18", "--clock", "125", "--divider", "5")
    with open_board(sim.target) as board:
        board.test_mode = True
        run = board.capture(channels=[1], length=8, count=1)
    assert run.sampling_mhz == pytest.approx(25.0)
    np.testing.assert_allclose(run.time_us, np.arange(8) * 0.04)
    words = run.data[0, 0].astype(np.int64)
    np.testing.assert_array_equal(words, pattern(1, 0, np.arange(8), 18))
    # 18 bits: code = word << 2, volts = code / (2**18 - 1) - 0.5
    expected = (words * 4) / 262143.0 - 0.5
    np.testing.assert_allclose(run.to_volts(np.float64)[0, 0], expected, rtol=0, atol=1e-12)


def test_signal_run_record_and_metadata(board) -> None:
    run = board.capture(channels=[1, 2], length=256, count=20)
    assert run.frames == 20 and run.status == "RUN_OK"
    # The synthetic baseline of channel c sits at F * (0.10 + 0.01 (c - 1)).
    med = np.median(run.data, axis=(0, 2))
    assert 0.09 * 65535 < med[0] < 0.11 * 65535 and 0.10 * 65535 < med[1] < 0.12 * 65535
    meta = run.metadata()
    assert meta["shape"] == [20, 2, 256] and meta["channels"] == [1, 2]
    assert meta["units"] == "ADC codes" and meta["code_shift"] == 0 and meta["full_scale_code"] == 65535


def test_an_aborted_or_timed_out_run(start_sim) -> None:
    # 10 frames a second: 50 frames need 5 s; a 0.25 s capture timeout ends the run early.
    sim = start_sim("--trigger-rate", "10")
    with open_board(sim.target) as board:
        board.test_mode = True
        with pytest.raises(hvx.RunError) as err:
            board.capture(channels=[1, 2], length=64, count=50, timeout=0.25)
        assert err.value.status == "RUN_TIMEOUT"
        part = err.value.run  # the frames the board completed, kept and correct
        assert part.ended_by == "timeout" and 0 < part.frames < 50 and part.frames_requested == 50
        for f in range(part.frames):
            np.testing.assert_array_equal(part.data[f, 1], pattern(2, f, np.arange(64), 16))
        # The connection stays usable.
        assert board.capture(channels=[1], length=64, count=1).status == "RUN_OK"


def test_busy_board_raises_run_error(start_sim) -> None:
    sim = start_sim("--trigger-rate", "10")
    with open_board(sim.target) as board:
        board.reg[19] = 10**6  # REG_CAP_COUNT: a run of 100 s at 10 kHz
        board.reg[20] = 3  # REG_CAP_CTRL: a run started behind the library's back
        with pytest.raises(hvx.RunError) as err:
            board.capture(channels=[1], length=64, count=1)
        assert err.value.status == "RUN_BUSY" and err.value.run is None
