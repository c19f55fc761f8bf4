"""Waveform files in the `hvx` tool's layout: `.npy` + `.json` and `.h5`, written and read."""

from __future__ import annotations

import json
import os
import tempfile
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Union

import numpy as np

from . import _lib
from ._units import SampleFormat

if TYPE_CHECKING:  # pragma: no cover
    from .runs import Capture


def _utc(seconds: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def capture_metadata(run: "Capture", volts: bool = False) -> Dict[str, Any]:
    """The run record and layout, key for key as the tool's `.json` sidecar holds them."""
    r = run.record
    j: Dict[str, Any] = {
        "status": run.status,
        "status_code": int(r.status),
    }
    if run.ended_by:
        j["ended_by"] = run.ended_by
    j.update(
        {
            "target": run.target,
            "channels": list(run.channels),
            "mask": int(r.mask),
            "frames": run.frames,
            "frames_requested": int(run.frames_requested),
            "frames_complete": "yes" if run.frames_known else "unknown: the board did not report which frames it completed",
            "samples": int(r.length),
            "mode": int(r.mode),
            "start_time": int(r.start_time),
            "end_time": int(r.end_time),
            "start_time_utc": _utc(int(r.start_time)),
            "end_time_utc": _utc(int(r.end_time)),
            "clock_mhz": int(r.clock_mhz),
            "divider": int(r.divider),
            "gps_time": int(r.gps_time),
            "gps_10ns": int(r.gps_10ns),
            "gps_maxcount": int(r.gps_maxcount),
            "time48": int(r.time48),
        }
    )
    j.update(run.format.units(volts))
    j["shape"] = [run.frames, len(run.channels), run.samples]
    j["axes"] = ["frame", "channel", "sample"]
    j["sample_period_us"] = 1.0 / float(r.sampling_mhz) if r.sampling_mhz > 0 else 0.0
    return j


def npy_bytes_header(descr: str, shape: List[int]) -> bytes:
    """The .npy format 1.0 preamble as the tool writes it: the dict padded to a multiple of 64 bytes."""
    d = "{'descr': '%s', 'fortran_order': False, 'shape': (%s), }" % (descr, ", ".join(str(s) for s in shape))
    total = (10 + len(d) + 1 + 63) // 64 * 64
    header = d + " " * (total - 10 - len(d) - 1) + "\n"
    n = len(header)
    return b"\x93NUMPY\x01\x00" + bytes([n & 0xFF, n >> 8]) + header.encode("latin-1")


def _commit(path: Path, write: Any) -> None:
    """Writes through a temporary file in the same folder, renamed when complete."""
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=str(path.parent))
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _values(run: "Capture", volts: bool) -> np.ndarray:
    if volts:
        return np.ascontiguousarray(run.to_volts(np.float32), dtype="<f4")
    return np.ascontiguousarray(run.data, dtype="<u2")


def save_capture(run: "Capture", path: Union[str, os.PathLike], volts: bool = False) -> List[str]:
    """Writes `run` to `path` by extension (`.npy` + `.json`, or `.h5`); returns the files written."""
    p = Path(path)
    ext = p.suffix.lower()
    meta = capture_metadata(run, volts)
    if ext == ".npy":
        values = _values(run, volts)
        header = npy_bytes_header("<f4" if volts else "<u2", list(values.shape))

        def write_npy(f: Any) -> None:
            f.write(header)
            f.write(memoryview(values).cast("B"))

        side = p.with_suffix(".json")
        text = (json.dumps(meta, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
        _commit(p, write_npy)
        _commit(side, lambda f: f.write(text))
        return [str(p), str(side)]
    if ext == ".h5":
        try:
            import h5py
        except ImportError as exc:
            raise RuntimeError("writing .h5 needs h5py (Debian: python3-h5py)") from exc

        def write_h5(f: Any) -> None:
            with h5py.File(f, "w") as h5:
                ds = h5.create_dataset("waveforms", data=_values(run, volts))
                _h5_attributes(ds, meta, h5py)

        _commit(p, write_h5)
        return [str(p)]
    raise ValueError(f"{p}: unknown extension {ext!r}; .npy or .h5")


def _h5_attributes(ds: Any, meta: Dict[str, Any], h5py: Any) -> None:
    # As the tool: text as variable-length UTF-8 strings, integer lists as
    # 1-D int64, integers as 64-bit (unsigned where the tool's JSON holds an
    # unsigned number), floats as float64; "axes" as one text.
    text = h5py.string_dtype("utf-8")
    for key, value in meta.items():
        if key in ("shape", "axes"):
            continue
        if isinstance(value, str):
            ds.attrs.create(key, value, dtype=text)
        elif isinstance(value, list):
            ds.attrs.create(key, np.array(value, dtype="<i8"))
        elif isinstance(value, bool):
            ds.attrs.create(key, np.int64(value))
        elif isinstance(value, int):
            ds.attrs.create(key, np.uint64(value) if value >= 0 and key in _UNSIGNED else np.int64(value))
        elif isinstance(value, float):
            ds.attrs.create(key, np.float64(value))
    ds.attrs.create("axes", "frame,channel,sample", dtype=text)


# Keys whose values the tool's JSON holds as unsigned numbers (the run record's unsigned fields).
_UNSIGNED = {"mask", "time48"}


class SavedRun:
    """A waveform run read back from a `.npy` + `.json` pair or an `.h5` file (the tool's or ours).

    `data` (frames, channels, samples), `meta` the run record and units keys;
    `to_volts()` and `time_us` as on `Capture`.
    """

    def __init__(self, data: np.ndarray, meta: Dict[str, Any]) -> None:
        self.data = data
        self.meta = meta
        self.status: str = str(meta.get("status", ""))
        self.channels = [int(c) for c in meta.get("channels", [])]
        self.format = SampleFormat(int(meta.get("adc_bits", 16)), float(meta.get("sampling_mhz", 0.0)))

    @property
    def time_us(self) -> np.ndarray:
        """The time axis of a frame in microseconds."""
        rate = self.format.sampling_mhz
        return np.arange(self.data.shape[2]) / rate if rate > 0 else np.zeros(self.data.shape[2])

    def to_volts(self, dtype: Any = np.float32) -> np.ndarray:
        """volts = (word << code_shift) / F - 0.5 (see `Capture.to_volts`); float data are returned as they are."""
        if self.data.dtype.kind == "f":
            return self.data.astype(dtype)
        f = self.format
        return ((self.data.astype(np.float64) * float(1 << f.code_shift)) / f.full_scale_code - 0.5).astype(dtype)


def load_capture(path: Union[str, os.PathLike]) -> SavedRun:
    """Reads a waveform file written by `Capture.save` or by the `hvx` tool (`.npy` + `.json`, `.h5`)."""
    p = Path(path)
    ext = p.suffix.lower()
    if ext == ".npy":
        data = np.load(p)
        side = p.with_suffix(".json")
        meta = json.loads(side.read_text(encoding="utf-8")) if side.exists() else {}
        return SavedRun(data, meta)
    if ext == ".h5":
        import h5py

        with h5py.File(p, "r") as h5:
            ds = h5["waveforms"]
            data = ds[()]
            meta = {}
            for k, v in ds.attrs.items():
                if isinstance(v, bytes):
                    v = v.decode("utf-8")
                elif isinstance(v, np.ndarray):
                    v = v.tolist()
                elif isinstance(v, np.generic):
                    v = v.item()
                meta[k] = v
        return SavedRun(data, meta)
    raise ValueError(f"{p}: unknown extension {ext!r}; .npy or .h5")
