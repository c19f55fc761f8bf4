#!/usr/bin/env python3
"""Turns the output of one benchmark run into the table of figures.

    report.py OUT_DIR [--smoke]

OUT_DIR holds bench.json (hvx-bench, Google Benchmark JSON with every
repetition), probe-*.json (hvx-bench-probe, one object each) and, when
callgrind ran, callgrind.reg / callgrind.mem. Each figure is the ratio of the
library's median to the floor's median, both from this run; min-max are over
the repetitions. Exit status 1 when a benchmark reported an error; a figure
below its target is reported, never an error.
"""
import json
import os
import platform
import re
import statistics
import sys

MIB = 1 << 20


def load_bench(path):
    with open(path) as f:
        doc = json.load(f)
    runs, errors = {}, []
    for b in doc.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        # "lib/evcap/64/iterations:1/manual_time" -> "lib/evcap/64"
        parts = [p for p in b["run_name"].split("/")
                 if p not in ("real_time", "manual_time") and not p.startswith("iterations:")]
        name = "/".join(parts)
        if b.get("error_occurred"):
            errors.append("%s: %s" % (name, b.get("error_message", "error")))
            continue
        runs.setdefault(name, []).append(b)
    return doc.get("context", {}), runs, errors


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale


class Series:
    """One metric over the repetitions of a benchmark."""

    def __init__(self, values):
        self.values = sorted(values)

    def __bool__(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def lo(self):
        return self.values[0]

    @property
    def hi(self):
        return self.values[-1]


def metric(runs, name, fn):
    return Series([fn(b) for b in runs.get(name, [])])


def load_probe(out, name):
    path = os.path.join(out, "probe-%s.json" % name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text.splitlines()[-1]) if text else None


def callgrind_total(path):
    """Total instruction count of a callgrind profile ('summary:' or 'totals:')."""
    if not os.path.exists(path):
        return None
    total = None
    with open(path) as f:
        for line in f:
            m = re.match(r"^(summary|totals):\s+(\d+)", line)
            if m:
                total = int(m.group(2))
    return total


def fmt(x, unit):
    if x is None:
        return "n/a"
    if unit == "MB/s":
        return "%.0f MB/s" % (x / 1e6)
    if unit == "/s":
        return "%.0f/s" % x
    if unit == "us":
        return "%.1f us" % (x * 1e6)
    if unit == "MiB":
        return "%.1f MiB" % (x / MIB)
    return "%g %s" % (x, unit)


def cell(s, unit):
    if not s:
        return "n/a"
    if s.lo == s.hi:
        return fmt(s.median, unit)
    return "%s (%s - %s)" % (fmt(s.median, unit), fmt(s.lo, unit).split(" ")[0], fmt(s.hi, unit))


def machine_line(context):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Linux %s; %s; %s" % (
        model, os.cpu_count() or 0, platform.release(),
        context.get("hvx_cpus", "cores not recorded"), context.get("date", ""))


def main(argv):
    out = argv[1]
    smoke = "--smoke" in argv
    context, runs, errors = load_bench(os.path.join(out, "bench.json"))

    rate_items = lambda b: b.get("items_per_second", 0.0)
    rate_bytes = lambda b: b.get("bytes_per_second", 0.0)

    rows = []  # (figure, library, floor, ratio text, target text, verdict)

    def ratio_row(figure, lib, lib_unit, flo, flo_unit, target, higher=True, value=None):
        if not lib or not flo:
            rows.append((figure, cell(lib, lib_unit), cell(flo, flo_unit), "n/a", target, "missing"))
            return
        r = value if value is not None else lib.median / flo.median
        goal = float(re.sub(r"[^0-9.]", "", target))
        ok = r >= goal if higher else r <= goal
        rows.append((figure, cell(lib, lib_unit), cell(flo, flo_unit), "%.3f" % r, target,
                     "ok" if ok else "SHORT"))

    # The pairs (library and floor alternated within every iteration) carry
    # the figures; the separate benchmarks (--separate) stand in without them.
    def pick(pair, counter, name, fn):
        paired = metric(runs, pair, lambda b: b.get(counter, 0.0))
        return paired if paired else metric(runs, name, fn)

    rt = pick("pair/exchange", "floor_per_s", "floor/round_trip", rate_items)
    reg = pick("pair/exchange", "lib_per_s", "lib/reg_read", rate_items)
    bulk = metric(runs, "floor/bulk", rate_bytes)
    mem_read = metric(runs, "lib/mem_read", rate_bytes)
    gather = metric(runs, "floor/gather", rate_bytes)
    readout = metric(runs, "lib/readout", rate_bytes)

    ratio_row("register exchanges per second (hvx_reg_read)", reg, "/s", rt, "/s", ">= 0.95")
    ratio_row("memory read throughput (hvx_mem_read, %s)" % ("1 MiB" if smoke else "256 MiB"),
              mem_read, "MB/s", bulk, "MB/s", ">= 0.90")
    ratio_row("waveform read-out throughput (hvx_capture_datacopy x 4 channels) vs gather",
              readout, "MB/s", gather, "MB/s", ">= 0.90")
    ratio_row("waveform read-out throughput vs bulk", readout, "MB/s", bulk, "MB/s", ">= 0.75")
    for samples, target in (("1024", ">= 0.70"), ("64", "(none)")):
        name = "lib/evcap/" + samples
        drain = metric(runs, name, rate_bytes)
        events = metric(runs, name, rate_items)
        figure = "event drain throughput, %s samples (%s events/s)" % (
            samples, ("%.3g" % events.median) if events else "n/a")
        if target == "(none)":
            r = "%.3f" % (drain.median / bulk.median) if drain and bulk else "n/a"
            rows.append((figure, cell(drain, "MB/s"), cell(bulk, "MB/s"), r, "-", "info"))
        else:
            ratio_row(figure, drain, "MB/s", bulk, "MB/s", target)

    # Capture-run overhead: the run's time per exchange against one round trip,
    # from the pair (the run alternated with as many floor round trips).
    cap = runs.get("pair/capture", [])
    per_exchange = Series([b["lib_s_per_exchange"] for b in cap if b.get("lib_s_per_exchange")])
    floor_exchange = Series([b["floor_s_per_exchange"] for b in cap if b.get("floor_s_per_exchange")])
    exchanges = Series([b["exchanges"] for b in cap if b.get("exchanges")])
    run_time = Series([b["run_s"] for b in cap if b.get("run_s")])
    if per_exchange and floor_exchange:
        fig = "capture-run overhead (1-frame hvx_capture_execute, %.1f exchanges, %s per run)" % (
            exchanges.median, fmt(run_time.median, "us"))
        ratio_row(fig, per_exchange, "us", floor_exchange, "us", "<= 1.2", higher=False)
        rows[-1] = (rows[-1][0], rows[-1][1] + " per exchange", rows[-1][2] + " round trip") + rows[-1][3:]
    else:
        rows.append(("capture-run overhead", "n/a", "n/a", "n/a", "<= 1.2", "missing"))

    # Caller-side memory: peak resident set during the operation.
    for probe, what in (("mem-read", "hvx_mem_read"), ("readout", "read-out")):
        p = load_probe(out, probe)
        if not p or p.get("peak_kib", -1) < 0:
            rows.append(("caller-side memory (%s)" % what, "n/a", "n/a", "n/a", "<= buffer + 8 MiB", "missing"))
            continue
        peak, buf = p["peak_kib"] * 1024, p["buffer_kib"] * 1024
        over = (peak - buf) / MIB
        rows.append(("caller-side memory, peak resident during %s" % what,
                     fmt(peak, "MiB"), "buffer " + fmt(buf, "MiB"), "%+.1f MiB" % over,
                     "<= buffer + 8 MiB", "ok" if over <= 8 else "SHORT"))

    fp = load_probe(out, "footprint")
    cap_probe = load_probe(out, "capture")
    if fp and fp.get("idle_kib", -1) >= 0:
        idle = fp["idle_kib"] * 1024
        rows.append(("simulator footprint, idle", fmt(idle, "MiB"), "-", "-", "<= 32 MiB",
                     "ok" if idle <= 32 * MIB else "SHORT"))
        if fp.get("after_kib", -1) >= 0 and cap_probe:
            after, written = fp["after_kib"] * 1024, cap_probe["bytes"]
            grown = after - idle
            rows.append(("simulator footprint, after a %s capture" % fmt(written, "MiB"),
                         fmt(after, "MiB"), "written " + fmt(written, "MiB"),
                         "grew %s" % fmt(grown, "MiB"), "grows with what was written",
                         "ok" if written * 0.9 <= grown <= written + 16 * MIB else "SHORT"))
    else:
        rows.append(("simulator footprint", "n/a", "-", "-", "idle <= 32 MiB", "missing"))

    print("Machine: " + machine_line(context))
    if smoke:
        print("Smoke sizes and one short repetition: the figures below mean nothing.")
    print()
    print("| Figure | Library median (min - max) | Floor median (min - max) | Ratio | Target | |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if smoke and r[5] in ("ok", "SHORT", "info"):
            r = r[:5] + ("-",)  # no verdict on smoke sizes
        print("| " + " | ".join(r) + " |")

    inst = load_probe(out, "instructions")
    if inst:
        counts = {k: callgrind_total(os.path.join(out, "callgrind." + k))
                  for k in ("reg", "mem", "sim-reg", "sim-mem")}
        print()
        print("Instructions (callgrind, user space; kernel work is not counted):")
        print()
        print("| | per register exchange | per MiB read (1 MiB per hvx_mem_read) |")
        print("|---|---|---|")
        for who, reg, mem in (("library (hvx_reg_read, hvx_mem_read)", "reg", "mem"),
                              ("hvx-sim (connection thread)", "sim-reg", "sim-mem")):
            r = counts[reg] / inst["reg_reads"] if counts[reg] is not None else None
            m = counts[mem] / inst["mem_mib"] if counts[mem] is not None else None
            print("| %s | %s | %s |" % (who, "n/a" if r is None else "%.0f" % r,
                                       "n/a" if m is None else "%.0f" % m))

    short = [r[0] for r in rows if r[5] in ("SHORT", "missing")]
    print()
    if errors:
        print("Benchmarks that failed:")
        for e in errors:
            print("- " + e)
    elif not smoke:
        print("Every figure at its target." if not short else
              "Short of target: " + "; ".join(short))
    missing = [r[0] for r in rows if r[5] == "missing"]
    if missing:
        print("Figures without a measurement: " + "; ".join(missing))
    return 1 if errors or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
