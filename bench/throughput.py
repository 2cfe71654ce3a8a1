#!/usr/bin/env python3
"""Fast-path throughput: wrk with keep-alive on "/healthcheck", a refund POST and an empty-body
POST, against the service (caching off, standard output to a file) and against nginx answering
the same routes with same-size bodies; optionally against other builds of the service too
(--candidate NAME=BINARY, each with variables of its own environment; --baseline is one more),
started the same way. nginx runs twice: "nginx" logs nothing, "nginx_logged" writes
one access-log line per POST to a file with a write of its own, the work the service does for its
logged routes, and is measured on those routes only. The servers take turns in rounds, the order
rotating each round, so that all see the same machine load; the figures are medians over the
rounds.

Beside requests per second, each run records the CPU time the server spent per request: user and
system time of its processes (the service's one process with all its threads; nginx's master and
workers) read from /proc just before and just after wrk, divided by the requests wrk completed;
and the server cores used, that CPU time over the run's wall time. On a machine where wrk and the
server share the cores, req/s depends on how the cores are split; CPU per request is the server's
own cost.

After the rounds, optionally: one run per server and route under `perf stat` for the system calls
and context switches per request (--syscalls, perfcount.py), and the latency of the logged
routes at fixed request rates for each build (--rates, paced.py). With --stdout pipe, every
build's standard output is a pipe drained into its file, as a log collector would read it.
Loopback only; every run is bounded in time; every server is stopped at the end."""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import urllib.request
from pathlib import Path

import benchlib
import paced
import perfcount
from wrkrun import child_pids, log_lines, parse_wrk, rotated, timed_wrk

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
    it is measured on the logged routes only; whether it is a build of the service."""

    def __init__(self, name, port, pids, log=None, logged_only=False, build=False):
        self.name, self.port, self.pids, self.log = name, port, pids, log
        self.logged_only = logged_only
        # A build of the service (not a yardstick): measured at the fixed rates too.
        self.build = build


def wrk_command(port, route, args, duration=None):
    _, path, script, _ = route
    cmd = ["wrk", "-t1", f"-c{args.connections}", f"-d{duration or args.duration}s", "--latency",
           "--timeout", "2s"]
    if script:
        cmd += ["-s", str(script)]
    return cmd + [f"http://127.0.0.1:{port}{path}"]


def run_one(server, route, args):
    log = server.log if route[3] else None
    before = log_lines(log) if log else 0
    result = timed_wrk(wrk_command(server.port, route, args), server.pids(), args.duration + 30)
    if log:
        result["log_lines"] = log_lines(log) - before
    cpu = result["cpu_us_per_request"]
    cpu_text = (f"{cpu:8.1f} us CPU/request (user {result['cpu_user_us_per_request']:.1f}, "
                f"system {result['cpu_system_us_per_request']:.1f})") if cpu is not None else ""
    print(f"  {server.name:12} {route[0]:12} {result['rps']:10.0f} req/s {cpu_text} "
          f"{result['cores_used']:5.2f} cores", flush=True)
    return result


# Server names the yardsticks and the default build take; a candidate needs one of its own.
RESERVED = ("service", "nginx", "nginx_logged")


def parse_candidate(text):
    """NAME=BINARY[,VAR=VALUE...] into (name, absolute binary path, environment)."""
    name, _, rest = text.partition("=")
    binary, *pairs = rest.split(",")
    if not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or not binary:
        raise argparse.ArgumentTypeError(f"{text!r}: expected NAME=BINARY[,VAR=VALUE...], NAME "
                                         "of letters, digits, '_', '.', '-'")
    env = {}
    for pair in pairs:
        var, eq, value = pair.partition("=")
        if not var or not eq:
            raise argparse.ArgumentTypeError(f"{text!r}: {pair!r} is not VAR=VALUE")
        env[var] = value
    # The service starts in its own directory, where a relative path would not find it.
    return name, os.path.abspath(binary), env


def candidates_of(args):
    """The extra builds to measure: --baseline is one more, under --baseline-name."""
    extra = list(args.candidate or [])
    if args.baseline:
        extra.append((args.baseline_name, os.path.abspath(args.baseline), {}))
    names = [name for name, _, _ in extra]
    for name in names:
        if name in RESERVED or names.count(name) > 1:
            raise SystemExit(f"throughput: candidate name {name!r} must differ from "
                             f"{', '.join(RESERVED)} and from the other candidates")
    return extra


def start_servers(args, tmp, started):
    """Starts the servers, appending each to `started` at once so that the caller stops it even
    if a later one fails to start."""
    builds = ([] if args.no_service else [("service", args.binary, {})]) + args.candidates
    servers = []
    for name, binary, env in builds:
        svc = benchlib.Service(binary, tmp, name=name, admin=args.admin and name == "service",
                               stdout=args.stdout, env=env)
        started.append(svc)
        if svc.admin_port:
            started.append(Scraper(svc.admin_port))
        servers.append(Server(name, svc.port, lambda svc=svc: [svc.proc.pid], service_log(svc),
                              build=True))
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
            for server in rotated(on_route(servers, route), rnd):
                runs.append({"round": rnd, "server": server.name, "route": route[0],
                             **run_one(server, route, args)})
    return runs


def on_route(servers, route):
    """The servers measured on a route: nginx_logged on the logged ones only."""
    return [s for s in servers if route[3] or not s.logged_only]


def count_syscalls(server, route, events, args, tmp):
    """One wrk run under `perf stat`: the server's system calls and switches per request."""
    perf = perfcount.PerfStat(events, server.pids(), tmp / f"perf-{server.name}-{route[0]}.txt")
    try:
        out = subprocess.run(wrk_command(server.port, route, args, args.syscalls_duration),
                             capture_output=True, text=True,
                             timeout=args.syscalls_duration + 30).stdout
    finally:
        counts = perf.stop()
    result = parse_wrk(out)
    per = perfcount.per_request(counts, result["requests"])
    print(f"  {server.name:12} {route[0]:12} {per['total']} system calls/request, "
          f"{per['context_switches']} switches/request", flush=True)
    return {"server": server.name, "route": route[0], "requests": result["requests"],
            "rps": result["rps"], "per_request": per}


def measure_syscalls(servers, args, tmp):
    """After the rounds, one run per server and route under `perf stat`; their req/s and CPU
    are not the rounds' figures (the tracepoints slow the server)."""
    events = perfcount.usable_events()
    print(f"system calls ({len(events)} of {len(perfcount.EVENTS)} events countable)", flush=True)
    runs = [count_syscalls(server, route, events, args, tmp)
            for route in ROUTES for server in on_route(servers, route)] if events else []
    return {"duration_s": args.syscalls_duration,
            "events": {key: event if event in events else None
                       for key, event in perfcount.EVENTS},
            "runs": runs}


def measure_all(servers, args, tmp):
    """The rounds, then the system-call runs and the fixed rates, when asked for."""
    found = {"runs": measure(servers, args), "syscalls": None, "rates": None}
    if args.syscalls:
        found["syscalls"] = measure_syscalls(servers, args, tmp)
    if args.rates:
        logged = [r for r in ROUTES if r[3]]
        builds = [s for s in servers if s.build]
        found["rates"] = {"duration_s": args.rate_duration, "rates": args.rates,
                          "runs": paced.measure_rates(builds, logged, args.rates, args)}
    return found


def rate_list(text):
    rates = [int(r) for r in text.split(",") if r.strip()]
    if not rates or min(rates) < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: expected R1,R2,... requests per second")
    return rates


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(benchlib.DEFAULT_BINARY))
    ap.add_argument("--no-service", action="store_true",
                    help="measure the candidates only, not --binary as \"service\"")
    ap.add_argument("--candidate", action="append", type=parse_candidate,
                    metavar="NAME=BINARY[,VAR=VALUE...]",
                    help="another build of the service, measured in the same rounds, with "
                    "variables added to its environment (repeatable)")
    ap.add_argument("--baseline", metavar="BINARY",
                    help="another build of the service, measured in the same rounds")
    ap.add_argument("--baseline-name", default="baseline",
                    help="its server name in the results")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--stdout", choices=("file", "pipe"), default="file",
                    help="the service's standard output: a file, or a pipe drained into it")
    ap.add_argument("--syscalls", action="store_true",
                    help="after the rounds, count system calls per request under perf stat")
    ap.add_argument("--syscalls-duration", type=int, default=3, help="seconds per counted run")
    ap.add_argument("--rates", type=rate_list, metavar="R1,R2,...",
                    help="latency of the logged routes at these total req/s, each build")
    ap.add_argument("--rate-duration", type=int, help="seconds per run at a rate "
                    "(default: --duration)")
    ap.add_argument("--rate-connections", type=int, default=50,
                    help="about this many connections per run at a rate (see paced.py)")
    ap.add_argument("--json", required=True)
    ap.add_argument("--admin", action="store_true",
                    help="run the service with its admin listener on, scraped every second")
    args = ap.parse_args()
    args.rate_duration = args.rate_duration or args.duration
    args.candidates = candidates_of(args)
    args.binary = os.path.abspath(args.binary)
    if args.no_service and not args.candidates:
        raise SystemExit("throughput: --no-service needs at least one --candidate")
    return args


def main():
    benchlib.exit_on_sigterm()
    args = parse_args()
    needs = ["wrk", "nginx"] + (["perf"] if args.syscalls else [])
    if not all(shutil.which(tool) for tool in needs):
        raise SystemExit(f"throughput: needs {', '.join(needs)}")
    loadavg = os.getloadavg()
    started = []
    with tempfile.TemporaryDirectory(prefix="bench-tp-") as d:
        try:
            found = measure_all(start_servers(args, Path(d), started), args, Path(d))
        finally:
            for proc in started:
                proc.stop()
    binaries = {} if args.no_service else {"service": args.binary}
    binaries |= {name: binary for name, binary, _ in args.candidates}
    Path(args.json).write_text(json.dumps({
        "connections": args.connections, "duration_s": args.duration, "rounds": args.rounds,
        "admin": args.admin, "stdout": args.stdout,
        "commands": {r[0]: " ".join(wrk_command("PORT", r, args)).replace(str(HERE.parent) + "/", "")
                     for r in ROUTES},
        "binaries": binaries,
        "candidates": {name: {"binary": binary, "env": env}
                       for name, binary, env in args.candidates},
        "loadavg": {"start": [round(x, 2) for x in loadavg],
                    "end": [round(x, 2) for x in os.getloadavg()]},
        **found,
    }, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
