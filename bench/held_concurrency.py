#!/usr/bin/env python3
"""Holds N concurrent message requests (distinct messages, caching off) against a fresh service
while a poller asks /healthcheck every 100 ms. Reports peak RSS, RSS per waiting request above
the idle baseline, health latency percentiles, and every answer with its time. Loopback only;
bounded in count and time; stops what it starts."""

import argparse
import json
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(binary, tmp):
    port = free_port()
    (tmp / "log").mkdir()
    conf = tmp / "conf.toml"
    conf.write_text(
        f'[Memcache_server]\nMemcache_host = "127.0.0.1"\nMemcache_port = "{free_port()}"\n'
        f'[Default]\nLog_path = "{tmp / "log"}"\nListen_addr = "127.0.0.1:{port}"\n'
    )
    proc = subprocess.Popen([binary, str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("service did not start")


def health_poller(port, stop, latencies):
    while not stop.is_set():
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while s.recv(4096):
                pass
        latencies.append((time.monotonic() - t0) * 1000)
        time.sleep(0.1)


def open_requests(port, n, sel, start):
    conns = {}
    for i in range(n):
        body = json.dumps({"msg": f"held-{i}-{start}"}).encode()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = bytearray()
    return conns


def collect(sel, conns, start, limit):
    answers = []
    deadline = time.monotonic() + limit
    while conns and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if data:
                conns[s] += data
                continue
            status = conns[s].split(b" ", 2)[1].decode() if conns[s] else "none"
            answers.append((status, time.monotonic() - start))
            sel.unregister(s)
            s.close()
            del conns[s]
    return answers


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--binary", default=str(ROOT / "build/release/server_demo_hard"))
    ap.add_argument("--json", help="write the figures here as JSON")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as d:
        proc, port = start_service(args.binary, Path(d))
        try:
            time.sleep(0.3)
            idle = rss_kib(proc.pid)
            stop, latencies = threading.Event(), []
            poller = threading.Thread(target=health_poller, args=(port, stop, latencies))
            poller.start()
            sel, start = selectors.DefaultSelector(), time.monotonic()
            conns = open_requests(port, args.n, sel, int(start))
            opened = time.monotonic() - start
            time.sleep(2)
            held = rss_kib(proc.pid)
            answers = collect(sel, conns, start, 60)
            stop.set()
            poller.join()
        finally:
            proc.kill()
            proc.wait()
    statuses = {}
    for st, _ in answers:
        statuses[st] = statuses.get(st, 0) + 1
    t503 = [t for st, t in answers if st == "503"]
    out = {
        "requests": args.n, "answered": len(answers), "statuses": statuses,
        "open_seconds": round(opened, 2), "idle_rss_kib": idle, "held_rss_kib": held,
        "rss_per_request_bytes": round((held - idle) * 1024 / args.n),
        "health_ms": {"p50": round(pct(latencies, 50), 2), "p99": round(pct(latencies, 99), 2),
                      "max": round(max(latencies), 2), "samples": len(latencies)},
        "t503_s": {"min": round(min(t503), 3), "median": round(statistics.median(t503), 3),
                   "max": round(max(t503), 3)} if t503 else None,
    }
    print(json.dumps(out, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(out, indent=2))
    return 0 if len(answers) == args.n else 1


if __name__ == "__main__":
    sys.exit(main())
