#!/usr/bin/env python3
"""Delay precision at light load: rounds of 5 distinct messages at a time (the number of working
slots), each reply timed from the moment its request was sent to its last byte, less the nominal
delay. Two services run side by side, each driven by a process of its own: one with caching off
(every message waits 5 s) and one with caching on against a loopback memcached (a message new to
the cache waits 5 s after its lookup and add, one seen before 1 s after its lookup). The
difference between the two services' overshoots is the cache step's cost seen end to end.
A third process measures the machine's own floor meanwhile: how late a bare sleep wakes.
Loopback only; bounded in count and time; stops what it starts."""

import argparse
import json
import multiprocessing
import selectors
import socket
import sys
import tempfile
import time
from pathlib import Path

import benchlib

PER_ROUND = 5


def one_round(port, messages, nominal_s):
    """Sends the messages at once, each on its own connection; returns overshoots in ms."""
    sel, conns = selectors.DefaultSelector(), {}
    for msg in messages:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        sent = time.monotonic()  # before the send: errs late by the send itself, never early
        s.sendall(benchlib.message_request(msg))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = (sent, benchlib.Response())
    out, deadline = [], time.monotonic() + nominal_s + 10
    while conns and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sent, resp = conns[s]
            data = s.recv(65536)
            if data:
                resp.feed(data, time.monotonic())
            if data and not resp.done_at:
                continue
            if resp.done_at and resp.status() == "200":
                out.append(round((resp.done_at - sent - nominal_s) * 1000, 3))
            sel.unregister(s)
            s.close()
            del conns[s]
    for s in conns:
        s.close()
    return out


def drive(port, plan, tag, results):
    """Runs the rounds of `plan` ([(kind, nominal_s, round_index)]) one after another."""
    series = {}
    for kind, nominal_s, index in plan:
        messages = [f"delay-{tag}-{index}-{j}" for j in range(PER_ROUND)]
        series.setdefault(kind, []).extend(one_round(port, messages, nominal_s))
    results.put(series)


def floor(duration_s, results):
    """The yardstick: how late a bare 100 ms sleep wakes on this machine while the rounds run.
    No service can answer more precisely than its process is woken."""
    late, deadline = [], time.monotonic() + duration_s
    while time.monotonic() < deadline:
        t0 = time.monotonic()
        time.sleep(0.1)
        late.append(round((time.monotonic() - t0 - 0.1) * 1000, 3))
    results.put({"sleep_100ms": late})


def main():
    benchlib.exit_on_sigterm()
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(benchlib.DEFAULT_BINARY))
    ap.add_argument("--rounds-off", type=int, default=6, help="5 s rounds, caching off")
    ap.add_argument("--rounds-miss", type=int, default=3, help="5 s rounds of new messages")
    ap.add_argument("--rounds-hit", type=int, default=15, help="1 s rounds of the same messages")
    ap.add_argument("--memcached-port", type=int, help="use this memcached instead of starting one")
    ap.add_argument("--json", required=True)
    args = ap.parse_args()
    tag = int(time.time())
    # Each service's first round after start-up is kept apart: it also pays for what a process
    # does once (the second thread's first allocations, the first connections to memcached).
    off_plan = [("first_off_5s", 5.0, -1)] + [("off_5s", 5.0, i) for i in range(args.rounds_off)]
    # Misses first; the hit rounds then repeat the messages of the miss rounds, which are cached.
    on_plan = [("first_miss_5s", 5.0, -1)] + [("miss_5s", 5.0, i) for i in range(args.rounds_miss)]
    on_plan += [("hit_1s", 1.0, i % args.rounds_miss) for i in range(args.rounds_hit)]
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    mc, svcs, procs = None, [], []
    with tempfile.TemporaryDirectory(prefix="bench-delay-") as d:
        try:
            mc_port = args.memcached_port
            if not mc_port:
                mc = benchlib.Memcached()
                mc_port = mc.port
            off = benchlib.Service(args.binary, Path(d), name="off")
            on = benchlib.Service(args.binary, Path(d), memcached_port=mc_port, name="on")
            svcs = [off, on]
            if not on.caching_on():
                raise SystemExit("delay_precision: the service did not turn caching on")
            for port, plan in ((off.port, off_plan), (on.port, on_plan)):
                procs.append(ctx.Process(target=drive, args=(port, plan, tag, results)))
            busy_s = max(sum(nominal for _, nominal, _ in plan) for plan in (off_plan, on_plan))
            procs.append(ctx.Process(target=floor, args=(busy_s, results)))
            for p in procs:
                p.start()
            series = {}
            for _ in procs:
                series.update(results.get(timeout=120))
        finally:
            for p in procs:
                p.join(timeout=10)
                if p.is_alive():
                    p.kill()
            for s in svcs:
                s.stop()
            if mc:
                mc.stop()
    expected = {"off_5s": args.rounds_off, "miss_5s": args.rounds_miss, "hit_1s": args.rounds_hit,
                "first_off_5s": 1, "first_miss_5s": 1}
    out = {k: benchlib.summary(v, 3) for k, v in series.items()}
    out["missing"] = {k: n * PER_ROUND - len(series.get(k, [])) for k, n in expected.items()}
    out["raw"] = series
    print(json.dumps({k: v for k, v in out.items() if k != "raw"}, indent=2))
    Path(args.json).write_text(json.dumps(out))
    return 0 if not any(out["missing"].values()) else 1


if __name__ == "__main__":
    sys.exit(main())
