"""Saved runs: the same files as the `hvx` tool writes, and each side reads the other's."""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest

from conftest import TOOL, open_board, pattern

import hvx

# Keys that differ between two runs of the same settings (times of the run).
VOLATILE = {"start_time", "end_time", "start_time_utc", "end_time_utc", "gps_time", "gps_10ns", "time48"}
# Keys only the tool writes: the board setup it read before the run.
TOOL_ONLY = {"run_setup", "run_file"}


def tool_capture(target: str, out_dir, channels: str, length: int, count: int):
    if not TOOL.exists():
        pytest.fail(f"the hvx tool is not built at {TOOL} (set HVX_TOOL)")
    files = [out_dir / "tool.npy", out_dir / "tool.h5"]
    args = [str(TOOL), "--target", target, "-q", "capture", "--channels", channels, "--length", str(length),
            "--count", str(count)]
    for f in files:
        args += ["--out", str(f)]
    subprocess.run(args, check=True, timeout=60)
    return files


def masked(meta: dict) -> dict:
    return {k: ("*" if k in VOLATILE else v) for k, v in meta.items() if k not in TOOL_ONLY}


@pytest.mark.parametrize("resolution", [16, 18])
def test_saved_files_match_the_tools(start_sim, tmp_path, resolution) -> None:
    sim = start_sim("--resolution", str(resolution))
    with open_board(sim.target) as board:
        board.test_mode = True
    tool_npy, tool_h5 = tool_capture(sim.target, tmp_path, "1,3-4", 200, 3)
    with open_board(sim.target) as board:
        run = board.capture(channels=[1, 3, 4], length=200, count=3)
    ours = run.save(tmp_path / "py.npy") + run.save(tmp_path / "py.h5")
    assert [p.rsplit("/", 1)[1] for p in ours] == ["py.npy", "py.json", "py.h5"]

    # .npy: byte for byte.
    assert (tmp_path / "py.npy").read_bytes() == tool_npy.read_bytes()
    # .json: the same keys in the same order, the same values but the run's times.
    ours_text = (tmp_path / "py.json").read_text()
    tool_text = tool_npy.with_suffix(".json").read_text()
    ours_meta, tool_meta = json.loads(ours_text), json.loads(tool_text)
    assert list(ours_meta) == [k for k in tool_meta if k not in TOOL_ONLY]
    assert masked(ours_meta) == masked(tool_meta)
    # ... written alike: every line of ours without a run time appears in the tool's, in order
    # (our last key lacks the comma that the tool's setup keys after it need).
    tool_lines = iter(t.rstrip(",") for t in tool_text.splitlines())
    for line in ours_text.splitlines():
        if not any(f'"{k}"' in line for k in VOLATILE):
            assert any(line.rstrip(",") == t for t in tool_lines), f"line not in the tool's file: {line!r}"

    # .h5: the same dataset, and attributes of the same names, types and values.
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "py.h5", "r") as a, h5py.File(tool_h5, "r") as b:
        np.testing.assert_array_equal(a["waveforms"][()], b["waveforms"][()])
        assert a["waveforms"].dtype == b["waveforms"].dtype
        aa, ba = a["waveforms"].attrs, b["waveforms"].attrs
        assert sorted(aa) == sorted(ba)
        for k in ba:
            assert aa.get_id(k).dtype == ba.get_id(k).dtype, k
            if k not in VOLATILE:
                np.testing.assert_array_equal(aa[k], ba[k], err_msg=k)

    # Each side reads the other's: the tool's files through hvx.load_capture, ours back too.
    for path in (tool_npy, tool_h5, tmp_path / "py.npy", tmp_path / "py.h5"):
        back = hvx.load_capture(path)
        np.testing.assert_array_equal(back.data, run.data)
        np.testing.assert_allclose(back.to_volts(), run.to_volts())
        assert back.channels == [1, 3, 4] and back.status == "RUN_OK"
    np.testing.assert_array_equal(run.data[2, 1], pattern(3, 2, np.arange(200), resolution))


def test_volts_files_match_the_tools(start_sim, tmp_path) -> None:
    sim = start_sim()
    with open_board(sim.target) as board:
        board.test_mode = True
    subprocess.run([str(TOOL), "--target", sim.target, "-q", "capture", "--channels", "2", "--length", "64",
                    "--count", "2", "--volts", "--out", str(tmp_path / "tool.npy")], check=True, timeout=60)
    with open_board(sim.target) as board:
        run = board.capture(channels=[2], length=64, count=2)
    run.save(tmp_path / "py.npy", volts=True)
    assert (tmp_path / "py.npy").read_bytes() == (tmp_path / "tool.npy").read_bytes()
    assert masked(json.loads((tmp_path / "py.json").read_text())) == masked(
        json.loads((tmp_path / "tool.json").read_text()))
