#!/usr/bin/env python3
"""Bursts of parallel connections at a status server on 127.0.0.1.

usage: status_burst.py PORT [--clients 200] [--runs 12] [--limit 65]

Every client connects at once (a barrier), sends one GET and reads until the
server closes, bounded by --limit seconds; the runs are bounded by --runs.
Prints per run how many were answered, closed without an answer, reset, or
still waiting at the limit, and how long the slowest answered client took.
docs/administration.md gives what it measured."""
import argparse, socket, threading, time, collections

def client(port, barrier, limit, out, i):
    start = None
    try:
        barrier.wait()
        start = time.monotonic()
        s = socket.socket()
        s.settimeout(limit)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        out[i] = ("answered" if data.startswith(b"HTTP/1.0 200") else "closed", time.monotonic() - start)
    except socket.timeout:
        out[i] = ("waiting", time.monotonic() - start)
    except ConnectionResetError:
        out[i] = ("reset", time.monotonic() - start)
    except OSError as e:
        out[i] = ("error " + str(e.errno), time.monotonic() - (start or time.monotonic()))

def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--runs", type=int, default=12)
    p.add_argument("--limit", type=float, default=65.0)
    a = p.parse_args()
    for run in range(a.runs):
        out = [None] * a.clients
        barrier = threading.Barrier(a.clients)
        threads = [threading.Thread(target=client, args=(a.port, barrier, a.limit, out, i)) for i in range(a.clients)]
        for t in threads: t.start()
        for t in threads: t.join()
        kinds = collections.Counter(k for k, _ in out)
        slowest = max((t for k, t in out if k == "answered"), default=0)
        print(f"run {run + 1}: " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())) +
              f"; slowest answer {slowest:.2f} s", flush=True)

main()
