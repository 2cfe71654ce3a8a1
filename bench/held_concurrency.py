#!/usr/bin/env python3
"""Holds N concurrent message requests (distinct messages, caching off) against a fresh service
while a poller, in a process of its own, asks /healthcheck every 100 ms on a new connection each
time, timing the exchange and, apart, the exchange with the connect before it. Reports peak RSS, RSS
per waiting request above the idle baseline (RSS is also sampled as the connections open), health
latency percentiles, and every answer with its time: digests and 503s, and how far each 503 came
after its nominal 21 s counted from the moment its request was fully sent. Loopback only; bounded
in count and time; stops what it starts."""

import argparse
import json
import math
import multiprocessing
import os
import re
import resource
import selectors
import socket
import sys
import tempfile
import time
from pathlib import Path

import benchlib

SLOT_WAIT_S = 20.0  # the wait for a slot
NOMINAL_503_S = 21.0  # the 20 s wait for a slot, then the 1 s pause before the 503
NOMINAL_200_S = 5.0  # a message admitted at once, caching off
MAX_CONN = 5
COUNT_CAP = 10000  # requests counted in at once; the rest wait to count in, then for a slot
DIGEST = re.compile(rb"^[0-9a-f]{32}$")


def health_once(port):
    """One /healthcheck on a new connection: (ms from the start of connecting to the last byte,
    ms from the sent request to the last byte, request count or None). The second leaves out
    the connect, which the kernel completes without the service: with 10,000 connections open
    to the same port, the connect alone sometimes takes milliseconds."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        t1 = time.monotonic()
        s.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = bytearray()
        while chunk := s.recv(4096):
            data += chunk
    t2 = time.monotonic()
    m = re.search(rb"Request Count : (\d+)", data)
    return (t2 - t0) * 1000, (t2 - t1) * 1000, int(m.group(1)) if m else None


def health_poller(port, stop, out, start):
    """Runs in its own process, so the opener's work never delays a poll."""
    samples, late = [], []
    while not stop.is_set():
        at = round(time.monotonic() - start, 3)
        try:
            total, exchange, count = health_once(port)
            samples.append((at, round(exchange, 3), count, round(total, 3)))
        except OSError:
            samples.append((at, None, None, None))
        t0 = time.monotonic()
        time.sleep(0.1)
        # How late this process itself wakes: the floor under any latency it measures.
        late.append(round((time.monotonic() - t0 - 0.1) * 1000, 3))
    out.put((samples, late))


def open_requests(port, n, sel, tag, pid, rss_samples):
    conns = {}
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        # Read before sending: a pause of this process right after the send would otherwise
        # make the reply look early. So the figure errs on the late side by the send's own time.
        sent = time.monotonic()
        s.sendall(benchlib.message_request(f"held-{i}-{tag}"))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns[s] = (i, sent, benchlib.Response())
        if (i + 1) % 250 == 0:
            rss_samples.append((i + 1, benchlib.rss_kib(pid)))
    return conns


def collect(sel, conns, limit_s, mark_at=None, on_mark=None):
    """Reads the answers until all have come or `limit_s` has passed; calls `on_mark` once, as
    soon as the monotonic clock reaches `mark_at`."""
    answers = []
    deadline = time.monotonic() + limit_s
    while conns and time.monotonic() < deadline:
        if on_mark and time.monotonic() >= mark_at:
            on_mark()
            on_mark = None
        timeout = 1 if not on_mark else min(1, max(0, mark_at - time.monotonic()))
        for key, _ in sel.select(timeout=timeout):
            s = key.fileobj
            i, sent, resp = conns[s]
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                resp.feed(data, time.monotonic())
                if not resp.done_at:
                    continue
            done = resp.done_at or time.monotonic()
            answers.append({"i": i, "status": resp.status(), "after_send_s": done - sent,
                            "digest": bool(DIGEST.match(resp.body()))})
            sel.unregister(s)
            s.close()
            del conns[s]
    return answers


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def run(binary, n, tmp):
    svc = benchlib.Service(binary, tmp)
    ctx = multiprocessing.get_context("fork")
    stop, queue = ctx.Event(), ctx.Queue()
    poller = None
    try:
        time.sleep(0.3)
        idle = benchlib.rss_kib(svc.proc.pid)
        sel, start = selectors.DefaultSelector(), time.monotonic()
        poller = ctx.Process(target=health_poller, args=(svc.port, stop, queue, start))
        poller.start()
        rss_samples = [(0, idle)]
        conns = open_requests(svc.port, n, sel, int(start), svc.proc.pid, rss_samples)
        opened = time.monotonic() - start
        time.sleep(1)
        held, (_, _, waiting) = benchlib.rss_kib(svc.proc.pid), health_once(svc.port)
        cpu_held = cpu_seconds(svc.proc.pid)
        # Past the count's cap, requests wait to count in until earlier ones leave, then wait for
        # a slot in turn: one more round of the 503 wait per cap's worth of requests.
        rounds = math.ceil(n / COUNT_CAP)
        # The service's CPU is read again half a second before the first slot wait can reach
        # its deadline: what the refusals cost starts there, not with the 20 s of holding.
        marked = {}
        answers = collect(sel, conns, NOMINAL_503_S * rounds + opened + 30,
                          mark_at=start + SLOT_WAIT_S - 0.5,
                          on_mark=lambda: marked.setdefault("cpu", cpu_seconds(svc.proc.pid)))
        cpu_end = cpu_seconds(svc.proc.pid)
        cpu_refusing = marked.get("cpu", cpu_held)
        peak = peak_rss_kib(svc.proc.pid)
        stop.set()
        polls, late = queue.get(timeout=30)
        return dict(idle=idle, held=held, waiting=waiting, peak=peak, opened=opened,
                    cpu_answering=[b - a for a, b in zip(cpu_refusing, cpu_end)],
                    cpu_since_held=[b - a for a, b in zip(cpu_held, cpu_end)],
                    rss_samples=rss_samples, answers=answers, polls=polls, poller_late=late,
                    unanswered=len(conns))
    finally:
        stop.set()
        if poller:
            poller.join(timeout=10)
            if poller.is_alive():
                poller.kill()
        svc.stop()


def report(n, r):
    answers, polls = r["answers"], r["polls"]
    statuses = {}
    for a in answers:
        statuses[a["status"]] = statuses.get(a["status"], 0) + 1
    # The first cap's worth counted in at once, so their 503 is due 21 s after sending; the rest
    # counted in only when earlier requests left, so they have no fixed due time of their own.
    t503 = [a["after_send_s"] for a in answers if a["status"] == "503" and a["i"] < COUNT_CAP]
    t503_later = [a["after_send_s"] for a in answers
                  if a["status"] == "503" and a["i"] >= COUNT_CAP]
    n503 = statuses.get("503", 0)
    user, system = r["cpu_answering"]
    first = [a["after_send_s"] for a in answers if a["status"] == "200" and a["i"] < MAX_CONN]
    latencies = [lat for _, lat, _, _ in polls if lat is not None]
    totals = [total for _, _, _, total in polls if total is not None]
    # The same polls by phase: while the requests arrive, while they all wait, and from the
    # first 503 deadline on (the 503s come over as long as the requests took to arrive).
    phases = {"opening": (0, r["opened"]), "holding": (r["opened"], NOMINAL_503_S - 1),
              "answering": (NOMINAL_503_S - 1, float("inf"))}
    by_phase = {name: benchlib.summary([lat for at, lat, _, _ in polls
                                        if lat is not None and lo <= at < hi], 2)
                for name, (lo, hi) in phases.items()}
    total_by_phase = {name: benchlib.summary([t for at, _, _, t in polls
                                              if t is not None and lo <= at < hi], 2)
                      for name, (lo, hi) in phases.items()}
    return {
        "requests": n, "answered": len(answers), "unanswered": r["unanswered"],
        "statuses": statuses,
        "digests_ok": sum(1 for a in answers if a["status"] == "200" and a["digest"]),
        "open_seconds": round(r["opened"], 2), "idle_rss_kib": r["idle"], "held_rss_kib": r["held"],
        "peak_rss_kib": r["peak"], "waiting_at_sample": r["waiting"],
        "rss_per_request_bytes": round((r["held"] - r["idle"]) * 1024 / n),
        # Service CPU from just before the first slot wait reached its deadline to the last
        # answer, per 503 (the five digests and the health polls of that time are in it too, a
        # small part); and the same counted from the end of opening, 20 s of holding included.
        "cpu_answering_s": {"user": round(user, 3), "system": round(system, 3)},
        "cpu_per_503_us": round((user + system) * 1e6 / n503, 1) if n503 else None,
        "cpu_per_503_since_held_us": round(sum(r["cpu_since_held"]) * 1e6 / n503, 1)
        if n503 else None,
        "health_ms": benchlib.summary(latencies, 2),
        "health_with_connect_ms": benchlib.summary(totals, 2),
        "health_failures": sum(1 for _, lat, _, _ in polls if lat is None),
        "health_ms_by_phase": by_phase,
        "health_with_connect_ms_by_phase": total_by_phase,
        "poller_sleep_late_ms": benchlib.summary(r["poller_late"], 2),
        "t503_s": benchlib.summary(t503, 3),
        "t503_after_count_in_s": benchlib.summary(t503_later, 3),
        "overshoot_503_ms": benchlib.summary([(t - NOMINAL_503_S) * 1000 for t in t503], 2),
        "overshoot_first_200_ms": benchlib.summary([(t - NOMINAL_200_S) * 1000 for t in first], 2),
        "raw": {"rss_samples": r["rss_samples"], "polls": polls,
                "overshoot_503_ms": [round((t - NOMINAL_503_S) * 1000, 2) for t in t503]},
    }


def main():
    benchlib.exit_on_sigterm()
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--binary", default=str(benchlib.DEFAULT_BINARY))
    ap.add_argument("--json", help="write the figures here as JSON")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.n + 100:
        raise SystemExit(f"held_concurrency: needs {args.n + 100} descriptors, have {hard}")
    with tempfile.TemporaryDirectory(prefix="bench-held-") as d:
        out = report(args.n, run(args.binary, args.n, Path(d)))
    brief = {k: v for k, v in out.items() if k != "raw"}
    print(json.dumps(brief, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(out))
    return 0 if out["answered"] == args.n else 1


if __name__ == "__main__":
    sys.exit(main())
