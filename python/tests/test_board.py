"""The board as values: info, triggers, window, memory, MCA, status blocks, the library's messages."""

from __future__ import annotations

import logging

import numpy as np
import pytest

from conftest import open_board, wait_for

import hvx


def test_info_describes_the_simulated_board(start_sim) -> None:
    sim = start_sim("--chips", "3", "--chip-types", "AD9633,AD9653", "--grade", "105", "--clock", "80",
                    "--divider", "4", "--cal-fail", "2,17")
    with hvx.open(sim.target) as board:
        info = board.info()
        assert (info.chips, info.clock_mhz, info.divider, info.sampling_mhz) == (3, 80, 4, 20.0)
        assert info.resolution_bits == 12 and not info.test_mode  # the lowest chip is a 12-bit AD9633
        assert info.chip_types[:4] == ["AD9633", "AD9653", "AD9653", None] and info.chip_mhz[:3] == [105] * 3
        assert [ch for ch, ok in info.calibration.items() if not ok] == [2, 17] and len(info.calibration) == 24
        assert info.firmware_version == "2.5.1.1" and info.firmware_date == "2021-05-03"
        assert info.fpga_version == 0x00050101 and info.server_version == 0x00010004
        assert 40 < info.temperature_c < 50 and abs(info.vccaux_v - 1.8) < 0.01
        assert info.gps_maxcount == 99999999 and info.time48 > 0
        board.test_mode = True
        assert board.test_mode and board.info().test_mode
        board.sampling_rate = 50  # grade 105 allows the 80 and 100 MHz clocks: 100 / 2
        assert board.sampling_rate == 50.0


def test_trigger_window_and_external_inputs(board) -> None:
    t = board.trigger(3)
    t.set(type="UPPER", level=30000, gcap=True)
    assert (t.type, t.level, t.gcap) == ("UPPER", 30000, True)
    t.volts = 0.25  # code (0.25 + 0.5) * 65535, truncated
    assert t.level == int(0.75 * 65535) and t.volts == pytest.approx(0.25, abs=1e-4) and not t.gcap
    t.type = "fall"
    assert t.type == "FALL" and board.trigger(4).type == "OFF"
    assert t.pedestal > 0 and t.rate >= 0
    assert board.window(pre=100, post=300, fixed=True) == hvx.TriggerWindow(100, 300, True)
    assert board.window(fixed=False) == hvx.TriggerWindow(100, 300, False)
    board.external(3).mode = "HIGH"
    assert [board.external(i).mode for i in (1, 2, 3, 4)] == ["RISE", "OFF", "HIGH", "OFF"]
    board.or_trigger = True
    assert board.or_trigger


def test_memory_reads(board) -> None:
    board.test_mode = True
    board.capture(channels=[1], length=128, count=2)
    # Frame 1 of a one-channel run of 128 samples: one block at 1152 + 256.
    words = board.read_memory(1152 + 256, 256, np.uint16)
    np.testing.assert_array_equal(words, (np.arange(128) + 97 + 1009) % 65536)
    table = board.read_table([(1152 + 256, 8), (1152, 4)], np.uint16)
    np.testing.assert_array_equal(table, list(words[:4]) + [1009, 1010])
    assert board.reg[16] == 128 and board.read_memory(0, 0).shape == (0,)


def test_mca_histogram_and_status_blocks(start_sim) -> None:
    sim = start_sim("--event-rate", "20000")
    with hvx.open(sim.target) as board:
        board.mca.start(bins=256, attach=True, clear=True)
        wait_for(lambda: board.mca.header().fields["total_counts"] > 1000, 20, "MCA counts")
        h = board.mca.header()
        assert h.fields["running"] and h.fields["bins"] == 256 and h.fields["channels"] == 16
        assert h.histogram.shape == (16, 256) and int(h.histogram.sum()) == h.fields["total_counts"]
        board.mca.stop()
        assert not board.mca.header().fields["running"]
        board.mca.clear()
        assert board.mca.data().sum() == 0
        blocks = board.status_blocks()
        server = blocks["server"]
        assert len(server.raw) == 1504 and server.fields["chips"] == 2
        assert server.fields["sampling_khz"] == 100000 and not server.fields["mca_running"]
        assert blocks["upp"].fields["length_word"] == 2348 and blocks["upp"].fields["cut"]
        assert blocks["upp"].fields["chips"] == 2
        assert blocks["evcap"].fields["running"] == 0 and len(blocks["evcap"].raw) == 48
        assert board.reg[1] == 0x00050101  # the link stayed in step


def test_library_messages_go_to_the_logger(start_sim, caplog, capfd) -> None:
    sim = start_sim("--event-rate", "500")
    caplog.set_level(logging.INFO, logger="hvx")
    with open_board(sim.target) as board:
        board.events(channels=[1], length=2, mode=4)  # the board ends it after about 2 s
        board.reg[20] = 3  # a waveform run started behind the library's back
        with pytest.raises(hvx.RunError):
            board.events(channels=[1], length=2, mode=4)
    lines = [r.getMessage() for r in caplog.records if r.name == "hvx"]
    assert any(l.startswith("Elapsed ") and "data count=" in l for l in lines)
    assert "another run" in lines
    assert "Elapsed" not in capfd.readouterr().out  # nothing on the process's standard output
