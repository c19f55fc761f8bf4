#!/usr/bin/python3
"""The Python package's hot paths against the library's C paths, in pairs.

Each pair runs its two sides in the same process, on the same connection, one
after the other within every iteration (the first side rotating), each timed
on its own; a figure is the median of the per-iteration ratios, as in the C
benchmarks. The C sides live in libhvx_bench_cpath.so, linked against the same
libhvx.so.1 the package loads (HVX_LIBRARY).

  bench_py.py --target HOST:PORT --cpath LIB [--iterations N] [--smoke] [--json FILE]

Pairs:
  readout   board.capture(...) + .data  vs  hvx_capture_execute + hvx_capture_readout
            into touched buffers (a third side: the C path into a fresh buffer)
  events/L  board.events(...)           vs  hvx_evcap_execute with a C callback
            that counts the records (L = 1024 and 64 samples); a third side: the
            C callback copying every record into a fresh buffer
At 64 samples the Python side is also profiled once (cProfile, untimed).
"""
from __future__ import annotations

import argparse
import cProfile
import ctypes
import io
import json
import pstats
import sys
import time

import numpy as np

import hvx

CHANNELS = [1, 2, 3, 4]
MASK = 0xF
LENGTH = 1024


def load_cpath(path: str) -> ctypes.CDLL:
    c = ctypes.CDLL(path)
    ll = ctypes.POINTER(ctypes.c_longlong)
    c.cpath_readout.argtypes = [ctypes.c_uint, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                ctypes.c_int, ll, ctypes.POINTER(ctypes.c_int)]
    c.cpath_readout.restype = ctypes.c_double
    c.cpath_events.argtypes = [ctypes.c_uint, ctypes.c_int, ctypes.c_int, ll, ll]
    c.cpath_events.restype = ctypes.c_double
    c.cpath_events_keep.argtypes = [ctypes.c_uint, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_longlong,
                                    ll, ll]
    c.cpath_events_keep.restype = ctypes.c_double
    c.cpath_pattern_check.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                      ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_int]
    c.cpath_pattern_check.restype = ctypes.c_longlong
    return c


class Failed(Exception):
    """A benchmark side failed or delivered wrong data."""


def check_pattern(c: ctypes.CDLL, data: np.ndarray, bits: int, what: str) -> None:
    """data: (frames, channels, samples) uint16, any strides; every sample against the pattern."""
    frames, nch, samples = data.shape
    if data.strides[2] != 2:
        data = np.ascontiguousarray(data)
    chans = (ctypes.c_int * nch)(*CHANNELS[:nch])
    bad = c.cpath_pattern_check(data.ctypes.data, frames, nch, chans, samples, data.strides[0] // 2,
                                data.strides[1] // 2, bits)
    if bad:
        bad -= 1
        raise Failed(f"{what}: frame {bad >> 32}, channel {CHANNELS[(bad >> 16) & 0xFFFF]}, "
                     f"sample {bad & 0xFFFF} differs from the test pattern")


def pair(sides: dict, iterations: int) -> dict:
    """Runs every side once per iteration, the first side rotating; each side
    returns (seconds, amount). Returns {side: [(s, amount), ...]}."""
    names = list(sides)
    out: dict = {n: [] for n in names}
    for i in range(iterations):
        order = names[i % len(names):] + names[:i % len(names)]
        for n in order:
            out[n].append(sides[n]())
    return out


def stats(num: list, den: list) -> dict:
    """The per-iteration ratio of rates num/den: median, min, max, p10, p90."""
    r = np.array([(a / s) / (b / t) for (s, a), (t, b) in zip(num, den)])
    rate = lambda xs: float(np.median([a / s for s, a in xs]))
    return {"median": float(np.median(r)), "min": float(r.min()), "max": float(r.max()),
            "p10": float(np.percentile(r, 10)), "p90": float(np.percentile(r, 90)), "n": len(r),
            "rate_num": rate(num), "rate_den": rate(den)}


def bench_readout(board, c, frames: int, iterations: int) -> dict:
    board.test_mode = True
    per_channel = frames * LENGTH
    touched = np.ones((len(CHANNELS), per_channel), dtype=np.uint16)
    ptrs = (ctypes.c_void_p * len(CHANNELS))(*[touched[k].ctypes.data for k in range(len(CHANNELS))])
    nbytes, bits = ctypes.c_longlong(), ctypes.c_int()

    def c_into(ptr_array) -> tuple:
        s = c.cpath_readout(MASK, LENGTH, frames, ptr_array, len(CHANNELS), ctypes.byref(nbytes),
                            ctypes.byref(bits))
        if s <= 0:
            raise Failed("C read-out failed")
        return s, float(nbytes.value)

    def c_touched() -> tuple:
        return c_into(ptrs)

    def c_fresh() -> tuple:
        # Untouched pages: the read-out pays their first faults, as a new
        # numpy array does.
        fresh = np.empty((len(CHANNELS), per_channel), dtype=np.uint16)
        return c_into((ctypes.c_void_p * len(CHANNELS))(*[fresh[k].ctypes.data for k in range(len(CHANNELS))]))

    def py() -> tuple:
        t0 = time.perf_counter()
        run = board.capture(channels=CHANNELS, length=LENGTH, count=frames)
        data = run.data
        s = time.perf_counter() - t0
        if data.shape != (frames, len(CHANNELS), LENGTH) or data.dtype != np.uint16:
            raise Failed(f"board.capture: data {data.shape} {data.dtype}")
        return s, float(data.nbytes)

    reused = board.capture(channels=CHANNELS, length=LENGTH, count=frames).data

    def py_out() -> tuple:
        # Repeated runs into one array, as the C side's touched buffers.
        t0 = time.perf_counter()
        run = board.capture(channels=CHANNELS, length=LENGTH, count=frames, out=reused)
        data = run.data
        s = time.perf_counter() - t0
        if not np.shares_memory(data, reused):
            raise Failed("board.capture(out=...) did not fill out")
        return s, float(data.nbytes)

    # Untimed: one run of each side, every sample checked.
    c_touched()
    reused[:] = 0
    py_out()
    check_pattern(c, reused, bits.value, "board.capture(out=...)")
    check_pattern(c, board.capture(channels=CHANNELS, length=LENGTH, count=frames).data, bits.value,
                  "board.capture")
    check_pattern(c, touched.reshape(len(CHANNELS), frames, LENGTH).transpose(1, 0, 2), bits.value,
                  "hvx_capture_readout")
    res = pair({"py": py, "c": c_touched, "c_fresh": c_fresh, "py_out": py_out}, iterations)
    board.test_mode = False
    return {"frames": frames, "bytes": frames * LENGTH * 2 * len(CHANNELS),
            "py_vs_c": stats(res["py"], res["c"]), "c_fresh_vs_c": stats(res["c_fresh"], res["c"]),
            "py_vs_c_fresh": stats(res["py"], res["c_fresh"]), "py_out_vs_c": stats(res["py_out"], res["c"])}


def bench_events(board, c, samples: int, iterations: int, profile: bool) -> dict:
    ev_n, ev_b = ctypes.c_longlong(), ctypes.c_longlong()
    counts: dict = {"py": set(), "c": set()}

    def c_side() -> tuple:
        s = c.cpath_events(MASK, samples, 4, ctypes.byref(ev_n), ctypes.byref(ev_b))
        if s <= 0:
            raise Failed(f"C event run failed ({ev_n.value} events)")
        counts["c"].add(ev_n.value)
        return s, float(ev_n.value)

    def py() -> tuple:
        t0 = time.perf_counter()
        ev = board.events(channels=CHANNELS, length=samples, mode=4)
        s = time.perf_counter() - t0
        n = len(ev)
        if n == 0:
            raise Failed("board.events delivered nothing")
        counts["py"].add(n)
        return s, float(n)

    room = [0]

    def c_keep() -> tuple:
        # A fresh buffer each run, as the package allocates one: the copy
        # pays the first faults of its pages.
        keep = np.empty(room[0], np.uint8)
        s = c.cpath_events_keep(MASK, samples, 4, keep.ctypes.data, keep.shape[0], ctypes.byref(ev_n),
                                ctypes.byref(ev_b))
        if s <= 0:
            raise Failed(f"C event run keeping the records failed ({ev_n.value} events, {room[0]} bytes of room)")
        return s, float(ev_n.value)

    c_side()
    room[0] = int(ev_b.value * 1.25) + (1 << 20)
    res = pair({"py": py, "c": c_side, "c_keep": c_keep}, iterations)
    if counts["py"] != counts["c"]:
        raise Failed(f"events per run: Python {sorted(counts['py'])}, C {sorted(counts['c'])}")
    out = {"samples": samples, "events": sorted(counts["c"]), "py_vs_c": stats(res["py"], res["c"]),
           "keep_vs_c": stats(res["c_keep"], res["c"]), "py_vs_keep": stats(res["py"], res["c_keep"]),
           "keep_s": float(np.median([s for s, _ in res["c_keep"]])),
           "py_s": float(np.median([s for s, _ in res["py"]])), "c_s": float(np.median([s for s, _ in res["c"]]))}
    if profile:
        prof = cProfile.Profile()
        prof.enable()
        board.events(channels=CHANNELS, length=samples, mode=4)
        prof.disable()
        text = io.StringIO()
        pstats.Stats(prof, stream=text).sort_stats("tottime").print_stats(8)
        out["profile"] = text.getvalue()
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target", required=True)
    ap.add_argument("--cpath", required=True, help="libhvx_bench_cpath.so")
    ap.add_argument("--iterations", type=int, default=15)
    ap.add_argument("--smoke", action="store_true", help="every pair once on small sizes")
    ap.add_argument("--json", help="write the figures here")
    a = ap.parse_args()
    c = load_cpath(a.cpath)
    iterations = 1 if a.smoke else a.iterations
    frames = 16 if a.smoke else 8192
    figures: dict = {"library": hvx._find.find_library()}
    try:
        with hvx.open(a.target) as board:
            # The simulator gates waveform captures by triggers: external
            # input 1 on makes frames come at its trigger rate.
            board.external(1).mode = "RISE"
            figures["readout"] = bench_readout(board, c, frames, iterations)
            figures["events"] = [bench_events(board, c, n, iterations, profile=(n == 64 and not a.smoke))
                                 for n in (1024, 64)]
    except Failed as e:
        print(f"bench_py: {e}", file=sys.stderr)
        return 1
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    print(json.dumps(figures, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
