#!/usr/bin/env python3
"""Measures a loopback cluster under Poisson message load, to check the capacity model
(bench/capacity_sim.py, docs/capacity.md) against the real thing.

    SERVER_BIN=build/release/server_demo_hard bench/capacity_validate.py \
        --instances 2 --rates 1.2,3 --duration 90 --out bench/results/capacity

For each rate it sends distinct messages ({"msg": "<run>-<n>"}, so every one misses the cache
unless --repeat-share asks for repeats) at Poisson times for --duration seconds, waits for every
reply, and records each request's send time, status and reply time. Meanwhile it reads every
instance's admin /metrics once a second (slots busy, waiting, inside). It then runs the simulator
on the same send times (trace replay) and on fresh Poisson arrivals (several seeds), and writes
one JSON file per rate plus a summary on standard output.

It starts its own cluster with deploy/cluster/cluster.sh in a fresh private state directory under
/tmp (SERVER_BIN selects the binary, as for cluster.sh) and stops it on every way out.
Loopback only; at most --max-threads requests in flight; every run is bounded in time.
"""

import argparse
import http.client
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import capacity_sim  # noqa: E402

CLUSTER_SH = ROOT / "deploy" / "cluster" / "cluster.sh"
REPLY_LIMIT = 40.0  # seconds; a message takes at most about 26 s, 503 included


def loopback(hostport):
    host, _, port = hostport.rpartition(":")
    if host not in ("127.0.0.1", "localhost", "::1", "[::1]"):
        raise SystemExit(f"refusing a non-loopback address: {hostport}")
    return host, int(port)


def post_message(host, port, msg):
    body = json.dumps({"msg": msg})
    conn = http.client.HTTPConnection(host, port, timeout=REPLY_LIMIT)
    try:
        conn.request("POST", "/", body=body, headers={"Content-Type": "application/json",
                                                       "Connection": "close"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


METRIC_RE = re.compile(r"^(server_demo_hard_(?:slots_busy|slot_waiters|requests_in_flight|"
                       r"busy_replies_total))(?:\{[^}]*\})? ([0-9.eE+-]+)$", re.M)


def scrape(admin):
    host, port = loopback(admin)
    conn = http.client.HTTPConnection(host, port, timeout=2)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    return {name: float(value) for name, value in METRIC_RE.findall(text)}


class Sampler(threading.Thread):
    """Reads every instance's /metrics once a second until stopped."""

    def __init__(self, admins, t0):
        super().__init__(daemon=True)
        self.admins, self.t0 = admins, t0
        self.samples = []
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            now = time.monotonic() - self.t0
            row = {"t": round(now, 3), "instances": []}
            for admin in self.admins:
                try:
                    row["instances"].append(scrape(admin))
                except OSError as e:
                    row["instances"].append({"error": str(e)})
            self.samples.append(row)
            self.stop_flag.wait(1.0)


def run_load(front, admins, rate, duration, repeat_share, max_threads, seed, label):
    host, port = loopback(front)
    rng = random.Random(seed)
    run_id = f"cap-{label}-{os.getpid()}-{int(time.time())}"
    results = []
    answered = []  # messages answered 200: in the cache, so sending one again is a repeat
    lock = threading.Lock()
    slots = threading.BoundedSemaphore(max_threads)
    dropped = 0

    def one(n, msg, repeat, sent):
        try:
            try:
                status = post_message(host, port, msg)
            except OSError as e:
                status = f"error: {e.__class__.__name__}"
            took = time.monotonic() - t0 - sent
            with lock:
                results.append({"n": n, "sent": round(sent, 4), "status": status,
                                "took": round(took, 4), "repeat": repeat})
                if status == 200 and not repeat:
                    answered.append(msg)
        finally:
            slots.release()

    t0 = time.monotonic()
    sampler = Sampler(admins, t0)
    sampler.start()
    threads = []
    next_at = rng.expovariate(rate)
    n = 0
    while next_at < duration:
        delay = next_at - (time.monotonic() - t0)
        if delay > 0:
            time.sleep(delay)
        repeat = False
        with lock:
            if repeat_share > 0 and answered and rng.random() < repeat_share:
                msg, repeat = rng.choice(answered), True
            else:
                msg = f"{run_id}-{n}"
        if slots.acquire(blocking=False):
            th = threading.Thread(target=one, args=(n, msg, repeat, next_at), daemon=True)
            th.start()
            threads.append(th)
        else:
            dropped += 1  # the generator's own bound, never reached at the rates used here
        n += 1
        next_at += rng.expovariate(rate)
    for th in threads:
        th.join(REPLY_LIMIT + 5)
    sampler.stop_flag.set()
    sampler.join(5)
    return {"rate": rate, "duration": duration, "repeat_share": repeat_share, "seed": seed,
            "sent": n, "not_sent_thread_bound": dropped,
            "requests": sorted(results, key=lambda r: r["n"]), "samples": sampler.samples}


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def measured_summary(run, n_instances):
    reqs = run["requests"]
    took = [r["took"] for r in reqs]
    busy = sum(1 for r in reqs if r["status"] == 503)
    other = sum(1 for r in reqs if r["status"] not in (200, 503))
    # Gauges over the window in which load was offered (the tail, draining, is left out, as in
    # the simulator's figures).
    rows = [s for s in run["samples"] if s["t"] <= run["duration"]]

    def mean_gauge(name):
        vals = [sum(i.get(name, 0.0) for i in s["instances"]) / n_instances for s in rows]
        return sum(vals) / len(vals) if vals else float("nan")

    def late_gauge(name):  # the last third of the window: closer to steady state when overloaded
        part = rows[len(rows) * 2 // 3:]
        vals = [sum(i.get(name, 0.0) for i in s["instances"]) / n_instances for s in part]
        return sum(vals) / len(vals) if vals else float("nan")

    ok = [r["took"] for r in reqs if r["status"] == 200]
    return {
        "sent": len(reqs),
        "rate_offered": round(len(reqs) / run["duration"], 3),
        "share_503": round(busy / len(reqs), 4) if reqs else float("nan"),
        "other_status": other,
        "p50_reply_s": round(pct(took, 50), 3),
        "p99_reply_s": round(pct(took, 99), 3),
        "p99_reply_200_s": round(pct(ok, 99), 3),
        "slots_busy_mean": round(mean_gauge("server_demo_hard_slots_busy"), 3),
        "waiting_mean": round(mean_gauge("server_demo_hard_slot_waiters"), 3),
        "slots_busy_last_third": round(late_gauge("server_demo_hard_slots_busy"), 3),
        "waiting_last_third": round(late_gauge("server_demo_hard_slot_waiters"), 3),
    }


def predicted(n_instances, rate, duration, repeat_share, trace, seeds):
    """The simulator on the measured send times, and on fresh Poisson arrivals (several seeds)."""
    replay = capacity_sim.simulate(n_instances, rate, repeat_share, duration=duration, warmup=0,
                                   arrivals=[(r["sent"], r["repeat"]) for r in trace],
                                   )
    fresh = [capacity_sim.simulate(n_instances, rate, repeat_share, duration=duration, warmup=0,
                                   seed=s) for s in range(seeds)]

    def spread(key):
        vals = sorted(f[key] for f in fresh)
        return {"mean": round(sum(vals) / len(vals), 4), "p5": round(pct(vals, 5), 4),
                "p95": round(pct(vals, 95), 4)}

    keys = ("share_503", "p99_reply_s", "slots_busy_mean", "waiting_mean",
            "slots_busy_last_third", "waiting_last_third")
    return {"replay": {k: replay[k] for k in keys}, "poisson": {k: spread(k) for k in keys}}


class Cluster:
    def __init__(self, instances, memcached):
        self.dir = tempfile.mkdtemp(prefix="capacity-cluster-", dir="/tmp")  # mode 0700
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ, CLUSTER_DIR=self.dir)
        self.started = False
        out = subprocess.run([str(CLUSTER_SH), "start", str(instances), str(memcached)],
                             env=self.env, capture_output=True, text=True, timeout=120)
        self.started = True  # stop even after a failed start: it stops what it recorded
        if out.returncode != 0:
            raise SystemExit(f"cluster start failed ({out.returncode}):\n{out.stderr}")
        state = json.loads((Path(self.dir) / "state.json").read_text())
        self.front = state["front"]
        self.admins = [i["admin"] for i in state["instances"]]

    def stop(self):
        if self.started:
            subprocess.run([str(CLUSTER_SH), "stop"], env=self.env, timeout=120,
                           stdout=subprocess.DEVNULL)
            self.started = False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--instances", type=int, default=2)
    ap.add_argument("--memcached", type=int, default=1)
    ap.add_argument("--rates", default="1.2,3", help="messages/s, comma separated")
    ap.add_argument("--duration", type=float, default=90.0, help="seconds of load per rate")
    ap.add_argument("--repeat-share", type=float, default=0.0)
    ap.add_argument("--max-threads", type=int, default=200)
    ap.add_argument("--pause", type=float, default=10.0, help="idle seconds between rates")
    ap.add_argument("--seeds", type=int, default=40, help="Poisson runs of the simulator")
    ap.add_argument("--out", default=None, help="directory for the JSON results")
    args = ap.parse_args()
    if args.duration > 600 or args.max_threads > 1000:
        raise SystemExit("keep it modest: --duration <= 600, --max-threads <= 1000")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    cluster = None
    summaries = []
    try:
        cluster = Cluster(args.instances, args.memcached)
        print(f"cluster: front {cluster.front}, state in {cluster.dir}", flush=True)
        for i, rate in enumerate(float(r) for r in args.rates.split(",")):
            if i:
                time.sleep(args.pause)
            run = run_load(cluster.front, cluster.admins, rate, args.duration,
                           args.repeat_share, args.max_threads, seed=1000 + i, label=f"r{rate}")
            meas = measured_summary(run, args.instances)
            pred = predicted(args.instances, rate, args.duration, args.repeat_share,
                             run["requests"], args.seeds)
            summary = {"instances": args.instances, "rate": rate, "duration": args.duration,
                       "repeat_share": args.repeat_share, "measured": meas, "predicted": pred,
                       "loadavg_after": os.getloadavg()}
            summaries.append(summary)
            print(json.dumps(summary, indent=1), flush=True)
            if args.out:
                out = Path(args.out)
                out.mkdir(parents=True, exist_ok=True)
                name = f"n{args.instances}-rate{rate}-rep{args.repeat_share}"
                (out / f"{name}.json").write_text(json.dumps({**summary, "run": run}) + "\n")
    finally:
        if cluster:
            cluster.stop()
            print(f"cluster: stopped ({cluster.dir})", flush=True)
    return summaries


if __name__ == "__main__":
    main()
