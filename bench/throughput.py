#!/usr/bin/env python3
"""Fast-path throughput: wrk with keep-alive on "/healthcheck", a refund POST and an empty-body
POST, against the service (caching off, standard output to a file) and against nginx answering
the same routes with same-size bodies; optionally against a second build of the service too
(--baseline), started the same way. nginx runs twice: "nginx" logs nothing, "nginx_logged" writes
one access-log line per POST to a file with a write of its own, the work the service does for its
logged routes, and is measured on those routes only. The servers take turns in rounds, the order
rotating each round, so that all see the same machine load; the figures are medians over the
rounds.

Beside requests per second, each run records the CPU time the server spent per request: user and
system time of its processes (the service's one process with all its threads; nginx's master and
workers) read from /proc just before and just after wrk, divided by the requests wrk completed;
and the server cores used, that CPU time over the run's wall time. On a machine where wrk and the
server share the cores, req/s depends on how the cores are split; CPU per request is the server's
own cost. Loopback only; every run is bounded in time; every server is stopped at the end."""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import benchlib
from wrkrun import child_pids, cpu_per_request, cpu_ticks, log_lines, parse_wrk

HERE = Path(__file__).resolve().parent
ROUTES = [
    # name, path, wrk script (None: GET), logged by the service
    ("healthcheck", "/healthcheck", None, False),
    ("refund", "/", HERE / "wrk" / "refund.lua", True),
    ("empty_post", "/", HERE / "wrk" / "empty_post.lua", True),
]


class Nginx:
    """nginx from nginx.conf.in; with `logged`, each POST to "/" writes its line to access.log."""

    def __init__(self, tmp: Path, name="nginx", logged=False):
        self.prefix = tmp / name
        (self.prefix / "tmp").mkdir(parents=True)
        self.port = benchlib.free_port()
        self.log = self.prefix / "access.log" if logged else None
        conf = (HERE / "nginx.conf.in").read_text()
        conf = conf.replace("@ROOT_LOG@", f"{self.log} plain" if logged else "off")
        conf = conf.replace("@PREFIX@", str(self.prefix)).replace("@PORT@", str(self.port))
        (self.prefix / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(self.prefix), "-c", str(self.prefix / "nginx.conf"), "-e",
             str(self.prefix / "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        benchlib.wait_listening(self.port, self.proc)

    def pids(self):
        return [self.proc.pid] + child_pids(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # fast shutdown: the master stops its workers
        self.proc.wait(timeout=10)


class Scraper:
    """Reads the service's /metrics every second, as Prometheus would, so that recording and
    exposing the metrics are both part of what is measured."""

    def __init__(self, port):
        self.stopping = threading.Event()
        self.scrapes = 0
        self.thread = threading.Thread(target=self.run, args=(port,), daemon=True)
        self.thread.start()

    def run(self, port):
        while not self.stopping.wait(1.0):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
                    r.read()
                self.scrapes += 1
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)


class Server:
    """One server under measurement: its name in the results, its port, how to find its
    processes, the file whose lines its logged routes write (None for plain nginx), and whether
    it is measured on the logged routes only."""

    def __init__(self, name, port, pids, log=None, logged_only=False):
        self.name, self.port, self.pids, self.log = name, port, pids, log
        self.logged_only = logged_only


def wrk_command(port, route, args):
    _, path, script, _ = route
    cmd = ["wrk", "-t1", f"-c{args.connections}", f"-d{args.duration}s", "--latency",
           "--timeout", "2s"]
    if script:
        cmd += ["-s", str(script)]
    return cmd + [f"http://127.0.0.1:{port}{path}"]


def run_one(server, route, args):
    log = server.log if route[3] else None
    before = log_lines(log) if log else 0
    pids = server.pids()
    ticks = cpu_ticks(pids)
    start = time.monotonic()
    out = subprocess.run(wrk_command(server.port, route, args), capture_output=True, text=True,
                         timeout=args.duration + 30).stdout
    wall = time.monotonic() - start
    ticks_after = cpu_ticks(pids)
    result = parse_wrk(out)
    result.update(cpu_per_request(ticks, ticks_after, result["requests"], wall))
    if log:
        result["log_lines"] = log_lines(log) - before
    cpu = result["cpu_us_per_request"]
    cpu_text = (f"{cpu:8.1f} us CPU/request (user {result['cpu_user_us_per_request']:.1f}, "
                f"system {result['cpu_system_us_per_request']:.1f})") if cpu is not None else ""
    print(f"  {server.name:12} {route[0]:12} {result['rps']:10.0f} req/s {cpu_text} "
          f"{result['cores_used']:5.2f} cores", flush=True)
    return result


def rotated(servers, rnd):
    """Each round starts one server later, so over the rounds each takes each place in turn."""
    k = rnd % len(servers)
    return servers[k:] + servers[:k]


def start_servers(args, tmp, started):
    """Starts the servers, appending each to `started` at once so that the caller stops it even
    if a later one fails to start."""
    svc = benchlib.Service(args.binary, tmp, admin=args.admin)
    started.append(svc)
    if args.admin:
        started.append(Scraper(svc.admin_port))
    servers = [Server("service", svc.port, lambda: [svc.proc.pid], service_log(svc))]
    if args.baseline:
        base = benchlib.Service(args.baseline, tmp, name="baseline")
        started.append(base)
        servers.append(Server(args.baseline_name, base.port, lambda: [base.proc.pid],
                              service_log(base)))
    ngx = Nginx(tmp)
    started.append(ngx)
    servers.append(Server("nginx", ngx.port, ngx.pids))
    logged = Nginx(tmp, "nginx_logged", logged=True)
    started.append(logged)
    return servers + [Server("nginx_logged", logged.port, logged.pids, logged.log,
                             logged_only=True)]


def service_log(svc):
    return svc.dir / "log" / "server.log"


def measure(servers, args):
    for server in servers:  # warm-up, not counted
        subprocess.run(["wrk", "-t1", "-c8", "-d1s", f"http://127.0.0.1:{server.port}/healthcheck"],
                       capture_output=True, timeout=30)
    runs = []
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}/{args.rounds}", flush=True)
        for route in ROUTES:
            for server in rotated([s for s in servers if route[3] or not s.logged_only], rnd):
                runs.append({"round": rnd, "server": server.name, "route": route[0],
                             **run_one(server, route, args)})
    return runs


def main():
    benchlib.exit_on_sigterm()
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(benchlib.DEFAULT_BINARY))
    ap.add_argument("--baseline", metavar="BINARY",
                    help="another build of the service, measured in the same rounds")
    ap.add_argument("--baseline-name", default="baseline",
                    help="its server name in the results")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--json", required=True)
    ap.add_argument("--admin", action="store_true",
                    help="run the service with its admin listener on, scraped every second")
    args = ap.parse_args()
    if not shutil.which("wrk") or not shutil.which("nginx"):
        raise SystemExit("throughput: needs wrk and nginx")
    if args.baseline_name in ("service", "nginx", "nginx_logged"):
        raise SystemExit("throughput: --baseline-name must differ from service, nginx and "
                         "nginx_logged")
    # The service starts in its own directory, where a relative path would not find it.
    args.binary = os.path.abspath(args.binary)
    args.baseline = args.baseline and os.path.abspath(args.baseline)
    loadavg = os.getloadavg()
    started = []
    with tempfile.TemporaryDirectory(prefix="bench-tp-") as d:
        try:
            runs = measure(start_servers(args, Path(d), started), args)
        finally:
            for proc in started:
                proc.stop()
    binaries = {"service": args.binary}
    if args.baseline:
        binaries[args.baseline_name] = args.baseline
    Path(args.json).write_text(json.dumps({
        "connections": args.connections, "duration_s": args.duration, "rounds": args.rounds,
        "admin": args.admin,
        "commands": {r[0]: " ".join(wrk_command("PORT", r, args)).replace(str(HERE.parent) + "/", "")
                     for r in ROUTES},
        "binaries": binaries,
        "loadavg": {"start": [round(x, 2) for x in loadavg],
                    "end": [round(x, 2) for x in os.getloadavg()]},
        "runs": runs,
    }, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
