#!/usr/bin/env python3
"""Runs the benchmarks of docs/performance.md several times and sums them up.

    bench/perf_runs.py [--runs N] [--build DIR] [--out DIR] [SUITE ...]
    bench/perf_runs.py [--runs N] [--out DIR] -- COMMAND [ARG ...]

SUITE is one of engine, packlet2, tls, server, load, concurrency, or all (the
default), each the command that docs/performance.md gives (--list prints
them). A COMMAND after -- runs as given instead; its output is read by the
name of its program (engine_bench, packlet2_bench, tls_bench, server_bench,
load_table.py, concurrency_table.py).

Each suite runs N times (3), run after run of the whole set, from the source
folder. The machine (CPU model, cores, memory, kernel, the commit and build
type) and the one-minute load average at the start of every run go into
machine.md; each run's output into SUITE.RUN.out; the summary into
summary.md, which is printed too: for each workload, the median of the runs'
figures and their range, as table rows ready to paste. Where a benchmark
compares with a baseline of the same run, the ratio is taken in each run and
then summed up the same way.
"""
import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 3600  # seconds for any one run of a suite


def suites(build):
    b = os.path.join(build, "bin")
    return {
        "engine": [os.path.join(b, "engine_bench"), "100000", "2000"],
        "packlet2": [os.path.join(b, "packlet2_bench")],
        "tls": [os.path.join(b, "tls_bench")],
        "server": [os.path.join(b, "server_bench")],
        "load": ["python3", "tools/tests/load_table.py", ".", build],
        "concurrency": ["python3", "tools/tests/concurrency_table.py", ".", build, "5", "10000"],
    }


# ---- reading one run's output: {workload: {figure: value}} in the order met

def number(text):
    try:
        return float(text.replace(",", ""))
    except ValueError:
        return None


def read_engine(out, _json):
    """engine_bench: "workload | median low high | ... | rounds" lines."""
    rows, heads = {}, []
    for line in out.splitlines():
        if line.startswith("#"):
            heads = [h.strip() for h in line[1:].split("|")][1:]
            continue
        cells = [c.strip() for c in line.split("|")]
        if len(cells) < 3:
            continue
        figures = {}
        for head, cell in zip(heads, cells[1:]):
            values = cell.split()
            name = head.replace(" median low high", "")
            if len(values) == 3:
                figures[name] = float(values[0])
                figures[name + " rounds low"] = float(values[1])
                figures[name + " rounds high"] = float(values[2])
            elif len(values) == 1:
                figures[name] = float(values[0])
        rows[cells[0]] = figures
    return rows


def read_gbench(_out, data, ratios):
    """Google Benchmark's JSON: times in their unit, rates, counters; then
    each (label, numerator, denominator, figure) of `ratios` of this run."""
    rows = {}
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "family_index", "per_family_instance_index", "time_unit", "label", "aggregate_name", "error_occurred",
            "error_message"}
    for b in (data or {}).get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        unit = b.get("time_unit", "ns")
        figures = {}
        for k, v in b.items():
            if k in skip or not isinstance(v, (int, float)):
                continue
            figures[k + (" " + unit if k in ("real_time", "cpu_time") else "")] = float(v)
        name = b["name"] + (" (" + b["label"] + ")" if b.get("label") else "")
        rows[name] = figures
    for label, num, den, figure in ratios:
        a = next((f for n, f in rows.items() if re.fullmatch(num, n)), None)
        c = next((f for n, f in rows.items() if re.fullmatch(den, n)), None)
        key = next((k for k in (a or {}) if k.startswith(figure)), None)
        if a and c and key and c.get(key):
            rows[label] = {"ratio (" + key + ")": a[key] / c[key]}
    return rows


PACKLET2_RATIOS = [("encode: arena store over memcpy coder", r"BM_EncodeAnswer", r"BM_EncodeAnswerMemcpyCoder",
                    "real_time")] + [
    ("decode over plain copy, body %d" % k, r"BM_DecodeBody/%d( .*)?" % k, r"BM_CopyBody/%d( .*)?" % k, "real_time")
    for k in range(3)]
TLS_RATIOS = [("%s, %d thread(s): library over OpenSSL" % (w, t), r"BM_Kel%s/real_time/threads:%d" % (w, t),
               r"BM_Raw%s/real_time/threads:%d" % (w, t), "items_per_second")
              for w in ("RoundTrip", "Handshake") for t in (1, 8)]

SERVER_LINE = re.compile(r"^  (server|raw)\s+\d+ in\s+[\d.]+ s:\s+([\d.]+) req/s; latency mean\s+([\d.]+) us, "
                         r"p50\s+([\d.]+), p99\s+([\d.]+)")
SERVER_RATIO = re.compile(r"^  ratio\s+rate ([\d.]+) of raw; latency mean ([\d.]+)x, p99 ([\d.]+)x")
SERVER_DIRECT = re.compile(r"^  direct .*: ([\d.]+) ms each \(([\d.]+) rows/s\)")


def read_server(out, _json):
    rows, title = {}, "?"
    for line in out.splitlines():
        if not line.startswith(" ") and ": " in line and not line.startswith("server_bench"):
            title = re.sub(r" x \d+ requests$", "", line.strip())
            continue
        m = SERVER_LINE.match(line)
        if m:
            row = rows.setdefault(title, {})
            for name, v in zip(("req/s", "mean us", "p50 us", "p99 us"), m.groups()[1:]):
                row[m.group(1) + " " + name] = float(v)
            if m.group(1) == "server" and "type 6" in title:
                row["server ms each"] = 1000.0 / float(m.group(2)) if float(m.group(2)) else 0.0
            continue
        m = SERVER_RATIO.match(line)
        if m:
            row = rows.setdefault(title, {})
            row.update(zip(("rate ratio", "mean x raw", "p99 x raw"), map(float, m.groups())))
            continue
        m = SERVER_DIRECT.match(line)
        if m:
            rows.setdefault(title, {}).update({"direct ms each": float(m.group(1)),
                                               "direct rows/s": float(m.group(2))})
    return rows


def read_markdown(keys):
    """A table of "| a | b | ... |" rows: the first `keys` cells name the
    row, the other cells that hold one number are its figures."""
    def read(out, _json):
        rows, heads = {}, []
        for line in out.splitlines():
            if not line.startswith("|") or line.startswith("|---"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not heads:
                # A name met twice (the baseline's p50 after the server's) is the baseline's.
                for h in cells:
                    if h in heads:
                        h = ("baseline " if any(x.startswith("baseline") for x in heads) else "second ") + h
                    heads.append(h)
                continue
            figures = {h: number(c) for h, c in zip(heads[keys:], cells[keys:]) if number(c) is not None}
            figures.update({h + " (text)": c for h, c in zip(heads[keys:], cells[keys:]) if "/" in c})
            rows[", ".join(cells[:keys])] = figures
        return rows
    return read


READERS = {
    "engine_bench": read_engine,
    "packlet2_bench": lambda out, data: read_gbench(out, data, PACKLET2_RATIOS),
    "tls_bench": lambda out, data: read_gbench(out, data, TLS_RATIOS),
    "server_bench": read_server,
    "load_table.py": read_markdown(2),
    "concurrency_table.py": read_markdown(3),
}


def program(cmd):
    return os.path.basename(next((c for c in cmd if not c.startswith("python")), cmd[0]))


# ---- the machine

def first(path, pattern):
    try:
        with open(path) as f:
            for line in f:
                m = re.match(pattern, line)
                if m:
                    return m.group(1).strip()
    except OSError:
        pass
    return "?"


def output_of(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30, cwd=TOP).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def machine(build):
    cores = os.cpu_count()
    mem = first("/proc/meminfo", r"MemTotal:\s+(\d+)")
    flags = first("/proc/cpuinfo", r"flags\s*:(.*)")
    vm = output_of(["systemd-detect-virt", "--vm"]) or "none"
    if vm in ("?", "none") and " hypervisor" in " " + flags:
        vm = "a hypervisor"
    container = output_of(["systemd-detect-virt", "--container"]) or "none"
    commit = output_of(["git", "rev-parse", "--short", "HEAD"])
    if output_of(["git", "status", "--porcelain", "--untracked-files=no"]):
        commit += " (with changes not committed)"
    return [
        ("CPU", first("/proc/cpuinfo", r"model name\s*:(.*)")),
        ("cores", str(cores)),
        ("memory", "%.1f GiB" % (int(mem) / 1048576.0) if mem.isdigit() else "?"),
        ("CPU MHz (first core, now)", first("/proc/cpuinfo", r"cpu MHz\s*:(.*)")),
        ("virtual machine", vm),
        ("container", container),
        ("system", first("/etc/os-release", r'PRETTY_NAME="?([^"]*)"?')),
        ("kernel", platform.release()),
        ("commit", commit),
        ("build", "%s, %s (%s)" % (build, first(os.path.join(TOP, build, "CMakeCache.txt"),
                                                r"CMAKE_BUILD_TYPE:\w+=(.*)"),
                                   output_of([first(os.path.join(TOP, build, "CMakeCache.txt"),
                                                    r"CMAKE_CXX_COMPILER:\w+=(.*)"), "-dumpfullversion"]))),
    ]


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# ---- summing up

def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return format(round(v), ",")
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.3f" % v


def spread(values):
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return "%s (%s-%s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def summarise(name, cmd, runs, loads):
    """runs: one {workload: {figure: value}} per run that gave figures."""
    lines = ["## %s" % name, "", "`%s`, %d run(s); one-minute load average at their starts: %s" % (
        " ".join(cmd), len(runs), ", ".join("%.1f" % x for x in loads)), ""]
    workloads, figures = [], []
    for r in runs:
        for w, f in r.items():
            if w not in workloads:
                workloads.append(w)
            for k in f:
                if k not in figures and " rounds " not in k:
                    figures.append(k)
    if not workloads:
        return lines + ["(no figures read)", ""]
    # One table per set of figures, in the order the workloads came.
    groups = []
    for w in workloads:
        keys = tuple(k for k in figures if any(k in r.get(w, {}) for r in runs))
        if groups and groups[-1][0] == keys:
            groups[-1][1].append(w)
        else:
            groups.append((keys, [w]))
    for keys, members in groups:
        rounds = [k for k in keys if any(k + " rounds low" in r.get(w, {}) for r in runs for w in members)]
        head = ["workload"] + ["%s, median (range) of runs" % k for k in keys if not k.endswith("(text)")]
        head += [k for k in keys if k.endswith("(text)")]
        head += ["%s, rounds' range over all runs" % k for k in rounds]
        lines += ["| " + " | ".join(head) + " |", "|---" + "|---:" * (len(head) - 1) + "|"]
        for w in members:
            cells = [w]
            for k in keys:
                if not k.endswith("(text)"):
                    cells.append(spread([r[w][k] for r in runs if k in r.get(w, {})]))
            for k in keys:
                if k.endswith("(text)"):
                    cells.append(", ".join(r[w][k] for r in runs if k in r.get(w, {})))
            for k in rounds:
                lows = [r[w][k + " rounds low"] for r in runs if k + " rounds low" in r.get(w, {})]
                highs = [r[w][k + " rounds high"] for r in runs if k + " rounds high" in r.get(w, {})]
                cells.append("%s-%s" % (fmt(min(lows)), fmt(max(highs))) if lows else "-")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default="build/release", help="build folder, relative to the source folder")
    ap.add_argument("--out", help="where the outputs go (build/perf/UTC-TIME)")
    ap.add_argument("--list", action="store_true", help="print the suites' commands and stop")
    ap.add_argument("what", nargs="*", help="suites, or -- and a command")
    args = ap.parse_args()
    known = suites(args.build)
    if args.list:
        for name, cmd in known.items():
            print("%-12s %s" % (name, " ".join(cmd)))
        return 0
    if "--" in sys.argv:
        command = sys.argv[sys.argv.index("--") + 1:]
        if not command:
            ap.error("no command after --")
        plan = [(program(command), command)]
    else:
        names = args.what or ["all"]
        if "all" in names:
            names = list(known)
        unknown = [n for n in names if n not in known]
        if unknown:
            ap.error("unknown suite(s): %s (known: %s, all)" % (", ".join(unknown), ", ".join(known)))
        plan = [(n, known[n]) for n in names]
    for name, cmd in plan:
        if program(cmd) not in READERS:
            ap.error("%s: no reader for the output of %s" % (name, program(cmd)))
    missing = [c for _, cmd in plan for c in cmd[:2] if "/" in c and not os.path.exists(os.path.join(TOP, c))]
    if missing:
        ap.error("not built or not found: %s" % ", ".join(missing))
    if args.runs < 1:
        ap.error("--runs must be 1 or more")
    out = args.out or os.path.join(TOP, "build", "perf", time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
    os.makedirs(out, exist_ok=True)

    about = machine(args.build)
    cores = os.cpu_count() or 1
    results = {name: [] for name, _ in plan}
    loads = {name: [] for name, _ in plan}
    log = ["# Benchmark runs", ""] + ["- %s: %s" % kv for kv in about] + [
        "- started: %s UTC" % time.strftime("%Y-%m-%d %H:%M", time.gmtime()), "", "| run | suite | load1 at start | "
        "seconds | result |", "|---:|---|---:|---:|---|"]
    started = time.time()
    for run in range(1, args.runs + 1):
        for name, cmd in plan:
            base = os.path.join(out, "%s.%d" % (name, run))
            full = list(cmd)
            if program(cmd) in ("packlet2_bench", "tls_bench"):
                full += ["--benchmark_out=" + base + ".json", "--benchmark_out_format=json"]
            load = load1()
            loads[name].append(load)
            if load > cores / 2:
                print("perf_runs: warning: load average %.1f on %d cores: the figures will be the machine's"
                      % (load, cores), file=sys.stderr)
            print("perf_runs: run %d/%d of %s: %s" % (run, args.runs, name, " ".join(full)), file=sys.stderr,
                  flush=True)
            t0 = time.time()
            try:
                p = subprocess.run(full, cwd=TOP, capture_output=True, text=True, timeout=TIMEOUT)
                text, status = p.stdout, ("exit %d" % p.returncode if p.returncode else "ok")
                err = p.stderr
            except subprocess.TimeoutExpired as e:
                text = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
                err, status = "", "killed after %d s" % TIMEOUT
            seconds = time.time() - t0
            with open(base + ".out", "w") as f:
                f.write(text)
            if err:
                with open(base + ".err", "w") as f:
                    f.write(err)
            data = None
            if os.path.exists(base + ".json"):
                try:
                    with open(base + ".json") as f:
                        data = json.load(f)
                except ValueError:
                    status += ", JSON not readable"
            figures = READERS[program(cmd)](text, data) if status == "ok" else {}
            if status == "ok" and not figures:
                status = "no figures read"
            if figures:
                results[name].append(figures)
            log.append("| %d | %s | %.1f | %.0f | %s |" % (run, name, load, seconds, status))
            print("perf_runs: %s run %d: %s in %.0f s" % (name, run, status, seconds), file=sys.stderr, flush=True)
    log += ["", "- finished after %.0f s" % (time.time() - started), ""]
    with open(os.path.join(out, "machine.md"), "w") as f:
        f.write("\n".join(log))
    summary = ["# Summary", ""] + ["- %s: %s" % kv for kv in about] + [""]
    for name, cmd in plan:
        summary += summarise(name, cmd, results[name], loads[name])
    text = "\n".join(summary)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write(text)
    print(text)
    print("perf_runs: outputs in %s (summary.md, machine.md, SUITE.RUN.out)" % out, file=sys.stderr)
    return 0 if all(results[name] for name, _ in plan) else 1


if __name__ == "__main__":
    sys.exit(main())
