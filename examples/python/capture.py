#!/usr/bin/python3
"""Capture a run of waveforms from a board and plot its first frames.

  capture.py --target HOST:PORT [--channels 1,2,3,4] [--length 1024] [--count 10]
             [--frames 4] [--out plot.png] [--save run.npy]

Without --out the plot opens in a window (matplotlib's default backend).
Plotting needs matplotlib (Debian: python3-matplotlib); without it the script
says so and exits with status 2 after the capture.
"""
from __future__ import annotations

import argparse
import sys

import hvx


def main() -> int:
    ap = argparse.ArgumentParser(description="Capture a run and plot it.")
    ap.add_argument("--target", default="127.0.0.1:1069", help="HOST:PORT of the board server")
    ap.add_argument("--channels", default="1,2,3,4", help="comma-separated channel numbers")
    ap.add_argument("--length", type=int, default=1024, help="samples per frame")
    ap.add_argument("--count", type=int, default=10, help="frames to capture")
    ap.add_argument("--frames", type=int, default=4, help="frames to plot, overlaid")
    ap.add_argument("--volts", action="store_true", help="plot volts instead of ADC codes")
    ap.add_argument("--out", help="write the plot to this file (PNG, PDF, SVG) instead of showing it")
    ap.add_argument("--save", help="also save the run (.npy + .json side file, or .h5)")
    a = ap.parse_args()
    channels = [int(c) for c in a.channels.split(",")]

    with hvx.open(a.target) as board:
        # The board captures a frame on a trigger. External input 1 on its
        # rising edge gives frames without setting a channel trigger (the
        # simulator fires it at its --trigger-rate); with every trigger off a
        # capture waits for its timeout.
        board.external(1).mode = "RISE"
        run = board.capture(channels=channels, length=a.length, count=a.count)
    print(run)
    if a.save:
        run.save(a.save)
        print(f"saved {a.save}")

    try:
        import matplotlib
        if a.out:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("capture.py: plotting needs matplotlib (Debian: apt install python3-matplotlib)", file=sys.stderr)
        return 2

    y = run.to_volts() if a.volts else run.data
    frames = min(a.frames, y.shape[0])
    fig, axes = plt.subplots(len(channels), 1, sharex=True, squeeze=False,
                             figsize=(8, 1.8 * len(channels) + 0.8))
    for k, ch in enumerate(channels):
        ax = axes[k][0]
        for j in range(frames):
            ax.plot(run.time_us, y[j, k], lw=0.8, label=f"frame {j}")
        ax.set_ylabel(f"ch {ch}\n{'V' if a.volts else 'code'}")
    axes[0][0].set_title(f"{frames} of {y.shape[0]} frames, {a.target}")
    axes[-1][0].set_xlabel("time (us)")
    if frames > 1:
        axes[0][0].legend(fontsize="small", loc="upper right")
    fig.tight_layout()
    if a.out:
        fig.savefig(a.out, dpi=100)
        print(f"plot written to {a.out}")
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except hvx.HvxError as exc:  # the board's own message, without a traceback
        print(f"capture.py: {exc}", file=sys.stderr)
        sys.exit(1)
