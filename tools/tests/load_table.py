#!/usr/bin/env python3
"""The end-to-end load table of docs/performance.md (a benchmark, not a test).

    load_table.py SOURCE_DIR BUILD_DIR [REQUESTS_PER_ROW] [KIND]

Lays out the demo folder on free loopback ports with the request trace off,
starts the program plain (security level 0) and then with TLS (level 3, the
demo's client certificate), and runs tarnload for 1, 8, 32 and 128
connections, REQUESTS_PER_ROW requests in all per row (20000), of KIND (gen).
Each row prints the server's figures beside the raw loopback ping-pong that
tarnload measured in the same run. Every run is bounded by --max-seconds.
"""
import os
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarn_server import run_table, tarnload  # noqa: E402

TOP, BUILD = sys.argv[1], sys.argv[2]
TOTAL = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
KIND = sys.argv[4] if len(sys.argv) > 4 else "gen"
CONNECTIONS = (1, 8, 32, 128)


def load(port, connections, tls_args):
    return tarnload(BUILD, ["--port", str(port), "--db", "D:\\", "--kind", KIND, "-c", str(connections),
                            "-n", str(max(1, TOTAL // connections)), "--max-seconds", "120", "--quiet"] + tls_args)


def rows(demo, server):
    tls = os.path.join(demo, "tls")
    print("load average before: " + open("/proc/loadavg").read().strip())
    print("| transport | connections | server req/s | p50 us | p99 us | p99.9 us | baseline req/s "
          "| p50 us | p99 us | rate ratio | errors |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    commands = []
    for level, name, tls_args in (
            (0, "plain", []),
            (3, "TLS level 3", ["--tls", "3", "--cert", os.path.join(tls, "client-cert.pem"),
                            "--key", os.path.join(tls, "client-key.pem"),
                            "--ca", os.path.join(tls, "ca-cert.pem")])):
        server.start(level, {("Server", "Trace"): "0"})
        for c in CONNECTIONS:
            cmd, mine, base, (errors, broken) = load(server.port, c, tls_args)
            commands.append(cmd)
            ratio = float(mine[0]) / float(base[0])
            print("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %.3f | %s/%s |" % (
                name, c, format(round(float(mine[0])), ","), mine[1], mine[2], mine[3],
                format(round(float(base[0])), ","), base[1], base[2], ratio, errors, broken), flush=True)
        server.stop()
    return commands


def main():
    run_table(TOP, BUILD, "tarn_load_", rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
