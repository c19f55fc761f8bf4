#!/usr/bin/env python3
"""Turns the output of one benchmark run into the tables of figures.

    report.py OUT_DIR [--smoke]

OUT_DIR holds bench.json and busy.json (hvx-bench, Google Benchmark JSON),
pairs-bench.json and pairs-busy.json (every iteration of every pair: each
side's seconds and amount), probe-*.json (hvx-bench-probe, one object each)
and, when callgrind ran, the callgrind profiles.

Every ratio is the median over the iterations of a pair of the per-iteration
ratio (the library's rate in the iteration over the floor's rate in the same
iteration), printed with its min - max and 10th - 90th percentiles. Exit
status 1 when a benchmark reported an error or a figure has no measurement; a
figure below its target is reported, never an error.
"""
import json
import os
import platform
import re
import statistics
import sys

MIB = 1 << 20


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text) if text else None


def load_bench(path):
    """Context and the names of benchmarks that reported an error."""
    doc = load_json(path) or {}
    errors = []
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            errors.append("%s: %s" % (b.get("run_name", b.get("name")), b.get("error_message", "error")))
    return doc.get("context", {}), errors


class Series:
    """Values over the iterations of a pair."""

    def __init__(self, values):
        self.values = sorted(v for v in values if v is not None)

    def __bool__(self):
        return bool(self.values)

    def q(self, p):
        v = self.values
        k = (len(v) - 1) * p
        lo = int(k)
        hi = min(lo + 1, len(v) - 1)
        return v[lo] + (v[hi] - v[lo]) * (k - lo)

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def lo(self):
        return self.values[0]

    @property
    def hi(self):
        return self.values[-1]


class Pair:
    """The iterations of one pair: per side seconds and amount, and extras."""

    def __init__(self, doc):
        self.columns = doc["columns"]
        self.rows = doc["rows"]

    def has(self, side):
        return side + "_s" in self.columns

    def col(self, name):
        i = self.columns.index(name)
        return [r[i] for r in self.rows]

    def rate(self, side):
        return Series(n / s for s, n in zip(self.col(side + "_s"), self.col(side + "_n")) if s > 0)

    def ratio(self, side, floor):
        """Per iteration: side's rate over floor's rate."""
        out = []
        for r in self.rows:
            ss, sn = r[self.columns.index(side + "_s")], r[self.columns.index(side + "_n")]
            fs, fn = r[self.columns.index(floor + "_s")], r[self.columns.index(floor + "_n")]
            if ss > 0 and fs > 0 and fn > 0:
                out.append((sn / ss) / (fn / fs))
        return Series(out)


def fmt(x, unit):
    if x is None:
        return "n/a"
    if unit == "MB/s":
        return "%.0f MB/s" % (x / 1e6)
    if unit == "/s":
        return "%.0f/s" % x
    if unit == "us":
        return "%.1f us" % (x * 1e6)
    if unit == "ms":
        return "%.2f ms" % (x * 1e3)
    if unit == "MiB":
        return "%.1f MiB" % (x / MIB)
    return "%g %s" % (x, unit)


def cell(s, unit, inverse=False):
    """Median (min - max) of a series of rates; inverse shows 1/rate (a time)."""
    if not s:
        return "n/a"
    f = (lambda x: 1.0 / x) if inverse else (lambda x: x)
    lo, hi = sorted((f(s.lo), f(s.hi)))
    if lo == hi:
        return fmt(f(s.median), unit)
    return "%s (%s - %s)" % (fmt(f(s.median), unit), fmt(lo, unit).split(" ")[0], fmt(hi, unit))


def ratio_cell(r):
    if not r:
        return "n/a"
    return "%.3f (%.2f - %.2f; p10-p90 %.2f - %.2f; n=%d)" % (
        r.median, r.lo, r.hi, r.q(0.1), r.q(0.9), len(r.values))


def size_text(n):
    if n >= MIB:
        return "%d MiB" % (n // MIB)
    return "%d KiB" % (n // 1024)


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


def main(argv):
    out = argv[1]
    smoke = "--smoke" in argv
    context, errors = load_bench(os.path.join(out, "bench.json"))
    busy_context, busy_errors = load_bench(os.path.join(out, "busy.json"))
    errors += busy_errors
    pairs = {}
    for name in ("pairs-bench.json", "pairs-busy.json"):
        pairs.update({k: Pair(v) for k, v in (load_json(os.path.join(out, name)) or {}).items()})
    probe = lambda name: load_json(os.path.join(out, "probe-%s.json" % name))

    rows = []  # (figure, library, floor, ratio, target, verdict)

    def verdict(value, target):
        m = re.match(r"^(>=|<=) ([0-9.]+)$", target)
        if not m:
            return "info"
        goal = float(m.group(2))
        return "ok" if (value >= goal if m.group(1) == ">=" else value <= goal) else "SHORT"

    def pair_row(figure, pair, side, floor, unit, target, inverse=False, note_missing=None):
        p = pairs.get(pair)
        if not p or not p.has(side) or not p.has(floor) or not p.rows:
            if note_missing:
                rows.append((figure, "not measured", "-", note_missing, target, "pending"))
            else:
                rows.append((figure, "n/a", "n/a", "n/a", target, "missing"))
            return None
        r = p.ratio(side, floor)
        if inverse:  # a time ratio: the floor's rate over the side's
            r = Series(1.0 / x for x in r.values)
        rows.append((figure, cell(p.rate(side), unit, inverse), cell(p.rate(floor), unit, inverse),
                     ratio_cell(r), target, verdict(r.median, target)))
        return p

    mem_sizes = sorted(int(k.split("/")[-1]) for k in pairs if k.startswith("pair/mem_read/"))
    frame_counts = sorted(int(k.split("/")[-1]) for k in pairs if k.startswith("pair/readout/"))
    full_frames = frame_counts[-1] if frame_counts else None
    full_bytes = mem_sizes[-1] if mem_sizes else None

    # The headline: the read-out against a bulk reply of the same bytes.
    ro = "pair/readout/%s" % full_frames
    ro_size = "4 channels x 1024 samples x %s frames" % full_frames
    pair_row("read-out, hvx_capture_readout (%s) vs bulk" % ro_size, ro, "readout", "floor", "MB/s", ">= 0.90")
    pair_row("read-out, hvx_capture_datacopy x 4 channels vs bulk", ro, "datacopy", "floor", "MB/s", "reported")
    pair_row("read-out, hvx_capture_readout vs gather (one table read, gathered by the floor)",
             ro, "readout", "gather", "MB/s", "reported")
    pair_row("memory read, hvx_mem_read of %s vs bulk" % (size_text(full_bytes) if full_bytes else "?"),
             "pair/mem_read/%s" % full_bytes, "lib", "floor", "MB/s", ">= 0.95")
    pair_row("register exchange, hvx_reg_read vs round trip", "pair/exchange", "lib", "floor", "/s", ">= 0.98")
    if pairs.get("pair/exchange") and pairs["pair/exchange"].has("lib_timeout"):
        pair_row("register exchange with a time-out set (hvx_set_timeout(1000)) vs round trip",
                 "pair/exchange", "lib_timeout", "floor", "/s", "reported")
        pair_row("register exchange with a time-out set vs without", "pair/exchange", "lib_timeout", "lib",
                 "/s", "reported")
    busy = probe("busy") or {}
    needs = []
    if "hvx_busy_poll" not in busy_context:
        needs.append("hvx_set_busy_poll in the library (branch lib-remote)")
    if not busy.get("sim_busy_poll"):
        needs.append("hvx-sim --busy-poll (branch sim)")
    pair_row("register exchange with busy-poll (%s us) vs busy-poll floor" % busy.get("spin_us", "?"),
             "pair/busy_poll", "lib", "spin", "/s", ">= 0.60",
             note_missing=("needs " + " and ".join(needs)) if needs else None)
    pair_row("busy-poll floor vs blocking round trip", "pair/busy_poll", "spin", "floor", "/s", "reported")

    for samples, target in (("1024", ">= 0.90"), ("64", "reported")):
        p = pair_row("event drain, %s samples, vs its own shape (same pieces)" % samples,
                     "pair/evcap/" + samples, "lib", "floor", "MB/s", target)
        if not p:
            continue
        run_s, write_s, drain_s = Series(p.col("run_s")), Series(p.col("write_s")), Series(p.col("lib_s"))
        nbytes = Series(p.col("lib_n"))
        whole = Series(n / s for n, s in zip(p.col("lib_n"), p.col("run_s")) if s > 0)
        write = Series(n / s for n, s in zip(p.col("lib_n"), p.col("write_s")) if s > 0)
        rest = run_s.median - write_s.median - drain_s.median
        parts = {"the simulator writing the records": write_s.median,
                 "the drain": drain_s.median, "the rest of the run (set-up, polls)": rest}
        limit = max(parts, key=parts.get)
        rows.append(("whole event run, %s samples (hvx_evcap_execute call to return, %s, %.0f events, "
                     "%.0f fetches)" % (samples, fmt(nbytes.median, "MiB"), statistics.median(p.col("events")),
                                        statistics.median(p.col("fetches"))),
                     cell(whole, "MB/s"), "simulator writes " + cell(write, "MB/s"),
                     "write %s + drain %s + rest %s of %s" % (fmt(write_s.median, "ms"), fmt(drain_s.median, "ms"),
                                                             fmt(rest, "ms"), fmt(run_s.median, "ms")),
                     "limit: " + limit, "info"))

    for on in ("0", "1"):
        pair_row("request without reply, then hvx_reg_read, TCP_NODELAY %s, vs round trip" %
                 ("off" if on == "0" else "on (hvx_set_nodelay(1))"),
                 "pair/nodelay/" + on, "lib", "floor", "us", "reported", inverse=True,
                 note_missing=("needs hvx_set_nodelay in the library (branch lib-remote)"
                               if on == "1" and "hvx_nodelay" not in context else None))

    p = pair_row("capture-run overhead, 1-frame hvx_capture_execute per exchange vs round trip (time ratio)",
                 "pair/capture", "lib", "floor", "us", "<= 1.2", inverse=True)
    if p:
        rows[-1] = ("%s, %.1f exchanges" % (rows[-1][0], statistics.median(p.col("lib_n"))),) + rows[-1][1:]

    for name, what in (("mem-read", "hvx_mem_read"), ("readout", "read-out by hvx_capture_datacopy"),
                       ("readout-all", "read-out by hvx_capture_readout")):
        pr = probe(name)
        if not pr or pr.get("peak_kib", -1) < 0:
            rows.append(("caller-side memory (%s)" % what, "n/a", "n/a", "n/a", "<= buffer + 8 MiB", "missing"))
            continue
        peak, buf = pr["peak_kib"] * 1024, pr["buffer_kib"] * 1024
        over = (peak - buf) / MIB
        rows.append(("caller-side memory, peak resident during %s" % what, fmt(peak, "MiB"),
                     "buffer " + fmt(buf, "MiB"), "%+.1f MiB" % over, "<= buffer + 8 MiB",
                     "ok" if over <= 8 else "SHORT"))

    fp, cap_probe = probe("footprint"), probe("capture")
    if fp and fp.get("idle_kib", -1) >= 0:
        idle = fp["idle_kib"] * 1024
        rows.append(("simulator footprint, idle", fmt(idle, "MiB"), "-", "-", "<= 32 MiB",
                     "ok" if idle <= 32 * MIB else "SHORT"))
        if fp.get("after_kib", -1) >= 0 and cap_probe:
            after, written = fp["after_kib"] * 1024, cap_probe["bytes"]
            grown = after - idle
            rows.append(("simulator footprint, after a %s capture" % fmt(written, "MiB"), fmt(after, "MiB"),
                         "written " + fmt(written, "MiB"), "grew %s" % fmt(grown, "MiB"),
                         "grows with what was written",
                         "ok" if written * 0.9 <= grown <= written + 16 * MIB else "SHORT"))
    else:
        rows.append(("simulator footprint", "n/a", "-", "-", "idle <= 32 MiB", "missing"))

    print("Machine: " + machine_line(context))
    if os.environ.get("HVX_BENCH_COMMIT"):
        print("Commit: " + os.environ["HVX_BENCH_COMMIT"])
    if smoke:
        print("Smoke sizes and one short repetition: the figures below mean nothing.")
    print()
    print("Ratio: median of the per-iteration ratios (min - max; 10th - 90th percentile; iterations).")
    print()
    print("| Figure | Library median (min - max) | Floor median (min - max) | Ratio | Target | |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if smoke and r[5] in ("ok", "SHORT", "info"):
            r = r[:5] + ("-",)  # no verdict on smoke sizes
        print("| " + " | ".join(r) + " |")

    def scaling(title, keys, label, sides):
        print()
        print(title)
        print()
        print("| " + label + " | " + " | ".join("%s MB/s | ratio" % s for s, _ in sides) + " | floor MB/s |")
        print("|---|" + "---|---|" * len(sides) + "---|")
        for key, what in keys:
            p = pairs[key]
            cells = []
            for _, side in sides:
                if p.has(side):
                    cells += ["%.0f" % (p.rate(side).median / 1e6), ratio_cell(p.ratio(side, "floor"))]
                else:
                    cells += ["-", "-"]
            print("| %s | %s | %.0f |" % (what, " | ".join(cells), p.rate("floor").median / 1e6))

    if mem_sizes:
        scaling("Scaling: hvx_mem_read against one bulk reply of the same size (paired):",
                [("pair/mem_read/%d" % s, size_text(s)) for s in mem_sizes], "read", [("hvx_mem_read", "lib")])
    if frame_counts:
        scaling("Scaling: read-out of 4 channels x 1024 samples against one bulk reply of the same bytes (paired):",
                [("pair/readout/%d" % f, "%d frame%s, %s" % (f, "" if f == 1 else "s", size_text(f * 4 * 1024 * 2))) for f in frame_counts], "run",
                [("hvx_capture_readout", "readout"), ("hvx_capture_datacopy x 4", "datacopy")])

    sp = pairs.get("pair/split")
    if sp and sp.rows:
        total = sp.col("one_n")[0]
        print()
        print("Large reads: one hvx_mem_read of %s against the same bytes in pieces, one call after another "
              "(paired; ratio to the single read):" % size_text(int(total)))
        print()
        print("| read | MB/s median (min - max) | ratio to one reply |")
        print("|---|---|---|")
        print("| one reply | %s | - |" % cell(sp.rate("one"), "MB/s"))
        for side, div in (("piece256", 256), ("piece64", 64), ("piece16", 16)):
            print("| pieces of %s | %s | %s |" % (size_text(int(total) // div), cell(sp.rate(side), "MB/s"),
                                                 ratio_cell(sp.ratio(side, "one"))))

    inst = probe("instructions")
    if inst:
        counts = {k: callgrind_total(os.path.join(out, "callgrind." + k)) for k in ("reg", "mem", "sim-reg", "sim-mem")}
        print()
        print("Instructions (callgrind, user space; kernel work is not counted):")
        print()
        print("| | per register exchange | per MiB read (1 MiB per hvx_mem_read) |")
        print("|---|---|---|")
        for who, reg, mem in (("library (hvx_reg_read, hvx_mem_read)", "reg", "mem"),
                              ("hvx-sim (connection thread)", "sim-reg", "sim-mem")):
            r = counts[reg] / inst["reg_reads"] if counts[reg] is not None else None
            m = counts[mem] / inst["mem_mib"] if counts[mem] is not None else None
            print("| %s | %s | %s |" % (who, "n/a" if r is None else "%.0f" % r, "n/a" if m is None else "%.0f" % m))

    print()
    short = [r[0] for r in rows if r[5] == "SHORT"]
    pending = [r[0] for r in rows if r[5] == "pending"]
    missing = [r[0] for r in rows if r[5] == "missing"]
    if errors:
        print("Benchmarks that failed:")
        for e in errors:
            print("- " + e)
    elif not smoke:
        print("Every measured figure at its target." if not short else "Short of target: " + "; ".join(short))
    if pending:
        print("Not measured yet: " + "; ".join(pending))
    if missing:
        print("Figures without a measurement: " + "; ".join(missing))
    return 1 if errors or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
