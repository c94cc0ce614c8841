#!/usr/bin/env python3
"""The statements-of-one-database rows of docs/performance.md (a benchmark, not a test).

    concurrency_table.py SOURCE_DIR BUILD_DIR [EXEC_POOL_SIZE] [REQUESTS_PER_ROW]

Lays out the demo folder with five empty folders f1..f5 in its data folder,
starts the program plain with ExecPoolSize EXEC_POOL_SIZE (5) and the request
trace off, and runs tarnload three times for each row: type-3 one-row
SELECTs on one folder at 1 and 32 connections and on five folders at 32;
type-3 one-row INSERTs, a table per connection, on one folder at 1 and 32
connections. Each row prints the median rate of the three runs, each run's
rate, and the median of each run's ratio to the raw loopback ping-pong that
tarnload measured in the same run. Every run is bounded by --max-seconds.
"""
import os
import statistics
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarn_server import run_table, tarnload  # noqa: E402

TOP, BUILD = sys.argv[1], sys.argv[2]
POOL = int(sys.argv[3]) if len(sys.argv) > 3 else 5
TOTAL = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
RUNS = 3
ONE = ["D:\\f1"]
FIVE = ["D:\\f%d" % i for i in range(1, 6)]
ROWS = (("select", 1, ONE), ("select", 32, ONE), ("select", 32, FIVE), ("insert", 1, ONE), ("insert", 32, ONE))


def load(port, kind, connections, folders):
    args = ["--port", str(port), "--kind", kind, "-c", str(connections), "-n", str(max(1, TOTAL // connections)),
            "--max-seconds", "120", "--quiet"]
    for f in folders:
        args += ["--db", f]
    cmd, mine, base, errors = tarnload(BUILD, args)
    return cmd, float(mine[0]), float(mine[0]) / float(base[0]), errors


def rows(demo, server):
    for i in range(1, 6):
        os.makedirs(os.path.join(demo, "data", "f%d" % i), exist_ok=True)
    server.start(0, {("Server", "Trace"): "0", ("Server", "ExecPoolSize"): str(POOL)})
    print("ExecPoolSize %d; load average before: %s" % (POOL, open("/proc/loadavg").read().strip()))
    print("| kind | connections | folders | median req/s | req/s of 3 runs | median ratio to baseline | errors |")
    print("|---|---:|---:|---:|---|---:|---:|")
    commands = []
    for kind, connections, folders in ROWS:
        rates, ratios, errs = [], [], []
        for _ in range(RUNS):
            cmd, rate, ratio, (errors, broken) = load(server.port, kind, connections, folders)
            rates.append(rate)
            ratios.append(ratio)
            errs.append("%s/%s" % (errors, broken))
        commands.append(cmd)
        print("| %s | %d | %d | %s | %s | %.4f | %s |" % (
            kind, connections, len(folders), format(round(statistics.median(rates)), ","),
            ", ".join(format(round(r), ",") for r in rates), statistics.median(ratios), " ".join(errs)),
            flush=True)
    server.stop()
    return commands


def main():
    return 1 if run_table(TOP, BUILD, "tarn_conc_", rows).failures else 0


if __name__ == "__main__":
    sys.exit(main())
