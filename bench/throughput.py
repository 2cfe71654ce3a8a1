#!/usr/bin/env python3
"""Fast-path throughput: wrk with keep-alive on "/healthcheck", a refund POST and an empty-body
POST, against the service (caching off, standard output to a file) and against nginx answering
the same routes with same-size bodies. The two servers alternate in rounds so that both see the
same machine load; the figures are medians over the rounds. Loopback only; every run is bounded
in time; both servers are stopped at the end."""

import argparse
import json
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import benchlib

HERE = Path(__file__).resolve().parent
ROUTES = [
    # name, path, wrk script (None: GET), logged by the service
    ("healthcheck", "/healthcheck", None, False),
    ("refund", "/", HERE / "wrk" / "refund.lua", True),
    ("empty_post", "/", HERE / "wrk" / "empty_post.lua", True),
]


class Nginx:
    def __init__(self, tmp: Path):
        self.prefix = tmp / "nginx"
        (self.prefix / "tmp").mkdir(parents=True)
        self.port = benchlib.free_port()
        conf = (HERE / "nginx.conf.in").read_text()
        conf = conf.replace("@PREFIX@", str(self.prefix)).replace("@PORT@", str(self.port))
        (self.prefix / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(self.prefix), "-c", str(self.prefix / "nginx.conf"), "-e",
             str(self.prefix / "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        benchlib.wait_listening(self.port, self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # fast shutdown: the master stops its workers
        self.proc.wait(timeout=10)


def wrk_command(port, route, args):
    _, path, script, _ = route
    cmd = ["wrk", "-t1", f"-c{args.connections}", f"-d{args.duration}s", "--latency",
           "--timeout", "2s"]
    if script:
        cmd += ["-s", str(script)]
    return cmd + [f"http://127.0.0.1:{port}{path}"]


def parse_wrk(text):
    def number(pattern, default=0.0):
        m = re.search(pattern, text)
        return float(m.group(1)) if m else default

    def ms(value, unit):
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)\.000%?\s+([\d.]+)(us|ms|s)", text, re.M)}
    if not lat:
        lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)", text, re.M)}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {
        "rps": number(r"Requests/sec:\s+([\d.]+)"),
        "requests": int(number(r"(\d+) requests in")),
        "non_2xx": int(number(r"Non-2xx or 3xx responses: (\d+)")),
        "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "latency_ms": {"p50": lat.get("50"), "p99": lat.get("99")},
    }


def log_lines(svc):
    path = svc.dir / "log" / "server.log"
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def run_one(name, port, route, args, svc=None):
    before = log_lines(svc) if svc else 0
    out = subprocess.run(wrk_command(port, route, args), capture_output=True, text=True,
                         timeout=args.duration + 30).stdout
    result = parse_wrk(out)
    if svc:
        result["log_lines"] = log_lines(svc) - before
    print(f"  {name:8} {route[0]:12} {result['rps']:10.0f} req/s", flush=True)
    return result


def main():
    benchlib.exit_on_sigterm()
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(benchlib.DEFAULT_BINARY))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--json", required=True)
    args = ap.parse_args()
    if not shutil.which("wrk") or not shutil.which("nginx"):
        raise SystemExit("throughput: needs wrk and nginx")
    runs = []
    with tempfile.TemporaryDirectory(prefix="bench-tp-") as d:
        svc, ngx = None, None
        try:
            svc = benchlib.Service(args.binary, Path(d))
            ngx = Nginx(Path(d))
            servers = [("service", svc.port, svc), ("nginx", ngx.port, None)]
            for name, port, s in servers:  # warm-up, not counted
                subprocess.run(["wrk", "-t1", "-c8", "-d1s", f"http://127.0.0.1:{port}/healthcheck"],
                               capture_output=True, timeout=30)
            for rnd in range(args.rounds):
                print(f"round {rnd + 1}/{args.rounds}", flush=True)
                for route in ROUTES:
                    order = servers if rnd % 2 == 0 else servers[::-1]
                    for name, port, s in order:
                        result = run_one(name, port, route, args, s if route[3] else None)
                        runs.append({"round": rnd, "server": name, "route": route[0], **result})
        finally:
            for proc in (svc, ngx):
                if proc:
                    proc.stop()
    Path(args.json).write_text(json.dumps({
        "connections": args.connections, "duration_s": args.duration, "rounds": args.rounds,
        "commands": {r[0]: " ".join(wrk_command("PORT", r, args)).replace(str(HERE.parent) + "/", "")
                     for r in ROUTES},
        "runs": runs,
    }, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
