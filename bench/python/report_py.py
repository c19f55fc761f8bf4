#!/usr/bin/python3
"""The table of the Python benchmarks, from bench_py.py's JSON.

  report_py.py FIGURES_JSON [--smoke]

A figure short of its target is said (SHORT), as in the C table; it does not
fail the run: the benchmarks report."""
from __future__ import annotations

import datetime
import json
import os
import platform
import sys


def rate(v: float, unit: str) -> str:
    if unit == "MB/s":
        return f"{v / 1e6:.0f} MB/s"
    return f"{v:,.0f} ev/s"


def ratio(s: dict) -> str:
    return (f"{s['median']:.3f} ({s['min']:.2f} - {s['max']:.2f}; p10-p90 {s['p10']:.2f} - {s['p90']:.2f}; "
            f"n={s['n']})")


def main() -> int:
    args = sys.argv[1:]
    smoke = "--smoke" in args
    path = [a for a in args if a != "--smoke"][0]
    with open(path) as f:
        fig = json.load(f)
    rows = []  # (figure, python rate, c rate, ratio, target, ok)
    r = fig["readout"]
    size = f"4 channels x 1024 samples x {r['frames']} frames, {r['bytes'] / 2**20:.1f} MiB"
    s = r["py_vs_c"]
    rows.append((f"read-out, board.capture + .data ({size}) vs hvx_capture_execute + hvx_capture_readout "
                 "into touched buffers", rate(s["rate_num"], "MB/s"), rate(s["rate_den"], "MB/s"), ratio(s),
                 0.95, s["median"]))
    s = r["py_out_vs_c"]
    rows.append(("read-out, board.capture(out=...) + .data, runs into one reused array, vs the C path into touched "
                 "buffers", rate(s["rate_num"], "MB/s"), rate(s["rate_den"], "MB/s"), ratio(s), 0.95, s["median"]))
    s = r["py_vs_c_fresh"]
    rows.append(("read-out, board.capture + .data vs the C path into a fresh (untouched) buffer",
                 rate(s["rate_num"], "MB/s"), rate(s["rate_den"], "MB/s"), ratio(s), None, s["median"]))
    s = r["c_fresh_vs_c"]
    rows.append(("read-out, the C path into a fresh buffer vs into touched buffers (the cost of first faults)",
                 rate(s["rate_num"], "MB/s"), rate(s["rate_den"], "MB/s"), ratio(s), None, s["median"]))
    notes = []
    for e in fig["events"]:
        s = e["py_vs_c"]
        n = e["events"][0]
        target = 0.80 if e["samples"] == 1024 else None
        rows.append((f"events, board.events, {e['samples']} samples ({n:,} events a run, call to return) vs "
                     "hvx_evcap_execute with a C callback", rate(s["rate_num"], "ev/s"), rate(s["rate_den"], "ev/s"),
                     ratio(s), target, s["median"]))
        s = e["keep_vs_c"]
        rows.append((f"events, {e['samples']} samples: the C callback copying each record into a fresh buffer "
                     "vs counting them", rate(s["rate_num"], "ev/s"), rate(s["rate_den"], "ev/s"), ratio(s), None,
                     s["median"]))
        s = e["py_vs_keep"]
        rows.append((f"events, {e['samples']} samples: board.events vs the C callback copying into a fresh buffer",
                     rate(s["rate_num"], "ev/s"), rate(s["rate_den"], "ev/s"), ratio(s), None, s["median"]))
        extra_us = (e["py_s"] - e["c_s"]) / n * 1e6
        notes.append(f"- {e['samples']} samples: a run takes {e['py_s'] * 1e3:.1f} ms from Python, "
                     f"{e['c_s'] * 1e3:.1f} ms from C counting the records and {e['keep_s'] * 1e3:.1f} ms from C "
                     f"keeping them: {extra_us:.3f} us more per event from Python than C counting.")
    print("Python benchmarks" + (" (smoke: sizes too small to mean anything)" if smoke else ""))
    print()
    print(f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"Linux {platform.release()}; {os.environ.get('HVX_BENCH_PLACEMENT', '')}; "
          f"{datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds')}")
    print(f"Commit: {os.environ.get('HVX_BENCH_COMMIT', '?')}")
    print()
    print("| Figure | Python median | C median | Ratio | Target | |")
    print("|---|---|---|---|---|---|")
    missed = []
    for name, py, c, rt, target, med in rows:
        if target is None:
            t, ok = "reported", "info"
        else:
            t = f">= {target:.2f}"
            ok = "ok" if med >= target else "SHORT"
            if med < target:
                missed.append(name)
        print(f"| {name} | {py} | {c} | {rt} | {t} | {ok} |")
    print()
    print("\n".join(notes))
    for e in fig["events"]:
        if "profile" in e:
            print()
            print(f"Where the time goes at {e['samples']} samples (cProfile of one board.events run, by own time):")
            print()
            print("```")
            lines = [l for l in e["profile"].splitlines() if l.strip()]
            print("\n".join(lines[-12:]))
            print("```")
    if not smoke:
        print()
        print("Every measured figure at its target." if not missed else "Short of target: " + "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
