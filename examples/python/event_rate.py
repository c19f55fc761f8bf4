#!/usr/bin/python3
"""Count events per second for a few seconds, and optionally plot their
pulse-height spectrum.

  event_rate.py --target HOST:PORT [--channels 1,2,3,4] [--length 64]
                [--seconds 3] [--out spectrum.png]

The events arrive batch by batch from board.stream_events while the run goes
on; the rate of each batch and the total are printed. The pulse height of an
event is its largest sample minus the median of its samples (a pedestal
estimate); with --out the spectrum of those heights is written as a plot
(matplotlib, Debian: python3-matplotlib).
"""
from __future__ import annotations

import argparse
import sys
import time

import numpy as np

import hvx


def main() -> int:
    ap = argparse.ArgumentParser(description="Events per second, and a pulse-height spectrum.")
    ap.add_argument("--target", default="127.0.0.1:1069", help="HOST:PORT of the board server")
    ap.add_argument("--channels", default="1,2,3,4", help="comma-separated channel numbers")
    ap.add_argument("--length", type=int, default=64, help="samples per event")
    ap.add_argument("--seconds", type=float, default=3.0, help="how long to count")
    ap.add_argument("--out", help="write the pulse-height spectrum to this file")
    a = ap.parse_args()
    channels = [int(c) for c in a.channels.split(",")]

    heights = []
    total = 0
    with hvx.open(a.target) as board:
        t0 = time.monotonic()
        last = t0
        with board.stream_events(channels=channels, length=a.length, duration=a.seconds) as stream:
            for batch in stream:
                now = time.monotonic()
                n = len(batch)
                total += n
                print(f"{now - t0:6.2f} s  {n:8d} events  {n / max(now - last, 1e-9):12.0f} events/s")
                last = now
                if n:
                    s = batch.samples.astype(np.int32)
                    heights.append(s.max(axis=1) - np.median(s, axis=1))
        elapsed = time.monotonic() - t0
    print(f"{total} events in {elapsed:.2f} s: {total / elapsed:.0f} events/s")

    if a.out:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("event_rate.py: plotting needs matplotlib (Debian: apt install python3-matplotlib)",
                  file=sys.stderr)
            return 2
        h = np.concatenate(heights) if heights else np.zeros(0)
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.hist(h, bins=100, histtype="step")
        ax.set_xlabel("pulse height (codes above the median sample)")
        ax.set_ylabel("events")
        ax.set_title(f"{len(h)} events, {a.target}")
        fig.tight_layout()
        fig.savefig(a.out, dpi=100)
        print(f"spectrum written to {a.out}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except hvx.HvxError as exc:  # the board's own message, without a traceback
        print(f"event_rate.py: {exc}", file=sys.stderr)
        sys.exit(1)
