#!/usr/bin/env python3
"""Capacity model of a cluster of server_demo_hard instances behind a least-connections balancer.

Each instance has 5 slots; a message holds one for 5 s, or 1 s when it is a repeat (the shared
memcached knows it); a message waits for a slot first come first served and, if none comes within
20 s, is answered 503 one second later. The balancer sends each new request to the instance with
the fewest requests inside (HAProxy's `balance leastconn`: the requests it has open to that
instance, which is working + waiting, plus a turned-away request during its last second).

Two predictions, printed side by side:

- `simulate`: a discrete-event simulation of exactly that: Poisson arrivals, each one a repeat with
  probability `repeat_share`, least-connections choice (ties in turn), per-instance FIFO slots with
  the 20 s limit. Because each instance is first come first served and a turned-away request never
  holds a slot, a request's wait is known the moment it arrives: it is the time until the earliest
  of its instance's 5 slots frees (counting only requests ahead of it), so the simulation keeps,
  per instance, the 5 times at which its slots free, and one heap of departures for the
  balancer's counts.
- `analytic`: the cluster taken as one pool of 5N slots (what least-connections approaches when
  it keeps the queues even) with an M/G/c approximation: Erlang C for the chance of waiting, an
  exponential tail of the wait with the usual (1 + cs^2) / 2 correction for the service-time
  spread, and the fluid limit (share turned away = 1 - 1/load) once the load exceeds the slots.

    bench/capacity_sim.py --rate 1.2 --instances 2              # one prediction
    bench/capacity_sim.py --rate 100 --repeat 0.3               # smallest N under 0.1 % 503s
    bench/capacity_sim.py --table                               # the operator table (minutes)

Python 3 standard library only.
"""

import argparse
import heapq
import json
import math
import random
import sys

SLOTS = 5           # messages worked on at once per instance
LONG = 5.0          # seconds a new message takes
SHORT = 1.0         # seconds a repeated one takes
PATIENCE = 20.0     # seconds a message may wait for a slot
REFUSAL = 1.0       # seconds from giving up the wait to the 503


def mean_service(repeat_share):
    return LONG * (1 - repeat_share) + SHORT * repeat_share


def capacity_per_instance(repeat_share):
    """Messages/s one instance finishes with every slot busy."""
    return SLOTS / mean_service(repeat_share)


def _pct(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def _overlap(a, b, lo, hi):
    return max(0.0, min(b, hi) - max(a, lo))


def simulate(instances, rate, repeat_share=0.0, duration=600.0, warmup=120.0, seed=1,
             arrivals=None, pooled=False, lb_counts_refusal=True):
    """One run. Arrivals come for warmup + duration seconds (or are given: [(time, repeat)]);
    figures are over requests that arrive in [warmup, warmup + duration], and gauges are time
    averages over that window, per instance. `pooled` makes it one instance of 5N slots (the
    ideal balancer). Returns a dict of figures."""
    rng = random.Random(seed)
    end = warmup + duration
    if arrivals is None:
        def gen():
            t = rng.expovariate(rate)
            while t < end:
                yield t, rng.random() < repeat_share
                t += rng.expovariate(rate)
        arrivals = gen()

    n_inst = 1 if pooled else instances
    slots = SLOTS * instances if pooled else SLOTS
    free = [[0.0] * slots for _ in range(n_inst)]      # per instance: heap of slot free times
    count = [0] * n_inst                                # the balancer's count per instance
    # Instances by count: buckets[k] holds (in insertion order) the instances with k inside.
    buckets = [dict.fromkeys(range(n_inst))]
    low = 0                                             # lowest non-empty bucket
    leaving = []                                        # heap of (time, instance)

    third = warmup + duration * 2 / 3
    busy_time = wait_time = busy_late = wait_late = 0.0
    took = []
    turned_away = 0
    total = 0
    waited = 0

    def move(i, k_from, k_to):
        nonlocal low
        del buckets[k_from][i]
        if k_to == len(buckets):
            buckets.append({})
        buckets[k_to][i] = None
        if k_to < low:
            low = k_to
        while not buckets[low]:
            low += 1

    for t, repeat in arrivals:
        while leaving and leaving[0][0] <= t:
            _, i = heapq.heappop(leaving)
            count[i] -= 1
            move(i, count[i] + 1, count[i])
        i = next(iter(buckets[low]))                    # fewest inside; ties in turn
        heap = free[i]
        slot_free = heap[0]
        wait = slot_free - t if slot_free > t else 0.0
        if wait > PATIENCE:                             # no slot within 20 s: 503 a second later
            reply = PATIENCE + REFUSAL
            leave = t + (reply if lb_counts_refusal else PATIENCE)
            w0, w1, b0, b1 = t, t + PATIENCE, 0.0, 0.0
            refused = True
        else:
            service = SHORT if repeat else LONG
            start = t + wait
            heapq.heapreplace(heap, start + service)
            reply = wait + service
            leave = t + reply
            w0, w1, b0, b1 = t, start, start, start + service
            refused = False
        count[i] += 1
        move(i, count[i] - 1, count[i])
        heapq.heappush(leaving, (leave, i))

        busy_time += _overlap(b0, b1, warmup, end)
        wait_time += _overlap(w0, w1, warmup, end)
        busy_late += _overlap(b0, b1, third, end)
        wait_late += _overlap(w0, w1, third, end)
        if warmup <= t < end:
            total += 1
            took.append(reply)
            turned_away += refused
            waited += wait > 0

    took.sort()
    span = duration * instances
    return {
        "instances": instances, "rate": rate, "repeat_share": repeat_share, "pooled": pooled,
        "requests": total,
        "share_503": turned_away / total if total else float("nan"),
        "share_waited": waited / total if total else float("nan"),
        "p50_reply_s": _pct(took, 50),
        "p99_reply_s": _pct(took, 99),
        "slots_busy_mean": busy_time / span,
        "waiting_mean": wait_time / span,
        "slots_busy_last_third": busy_late / (span / 3),
        "waiting_last_third": wait_late / (span / 3),
        "load": rate * mean_service(repeat_share) / (SLOTS * instances),
    }


def erlang_c(c, a):
    """Chance that an arrival waits in M/M/c with offered load a Erlangs (a < c)."""
    b = 1.0
    for k in range(1, c + 1):
        b = a * b / (k + a * b)                         # Erlang B, stable for any size
    rho = a / c
    return b / (1 - rho * (1 - b))


def analytic(instances, rate, repeat_share=0.0):
    """Pooled approximation (c = 5N slots), see the module text. Returns the same figures as
    `simulate` (p99 approximate)."""
    c = SLOTS * instances
    m = mean_service(repeat_share)
    es2 = LONG ** 2 * (1 - repeat_share) + SHORT ** 2 * repeat_share
    a = rate * m
    rho = a / c
    if abs(rho - 1) < 1e-9:
        rho = 1 + 1e-9                                  # the formulas' limit is continuous there
    pw = erlang_c(c, a) if rho < 1 else 1.0             # chance of waiting at all
    # With every slot busy the wait moves like a random walk: drift -(1 - rho) s per s, variance
    # rate * E[S^2] / c^2 per s. Reflected at 0 and cut off at the 20 s limit, it rests on
    # [0, 20] with a density proportional to exp(-theta w); the work the cut-off sheds balances
    # the drift, which gives the share turned away.
    sigma2 = rate * es2 / (c * c)
    theta = 2 * (1 - rho) / sigma2
    x = pw * math.exp(min(700.0, -theta * PATIENCE))
    share = (1 - rho) / rho * x / (1 - x)
    share = min(1.0, max(0.0, share))

    def tail(w):                                        # P(wait > w) for an accepted message
        if w >= PATIENCE:
            return 0.0
        if w <= 0:
            return pw
        e_t = math.exp(min(700.0, -theta * PATIENCE))
        return pw * (math.exp(min(700.0, -theta * w)) - e_t) / (1 - e_t)

    def reply_tail(t):                                  # P(reply > t), 503s included
        refused = share if PATIENCE + REFUSAL > t else 0.0
        ok = (1 - repeat_share) * (1.0 if t < LONG else tail(t - LONG)) + \
            repeat_share * (1.0 if t < SHORT else tail(t - SHORT))
        return refused + (1 - share) * ok

    lo, hi = 0.0, PATIENCE + LONG
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if reply_tail(mid) > 0.01 else (lo, mid)
    # mean wait of an accepted message: the cut-off exponential's mean, times the chance to wait
    if abs(theta) * PATIENCE < 1e-9:
        cond = PATIENCE / 2
    else:
        e_t = math.exp(min(700.0, -theta * PATIENCE))
        cond = 1 / theta - PATIENCE * e_t / (1 - e_t)
    mean_wait = pw * cond * (1 - share) + share * PATIENCE
    return {"instances": instances, "rate": rate, "repeat_share": repeat_share, "load": rho,
            "share_waited": pw, "share_503": share,
            "slots_busy_mean": a * (1 - share) / instances,
            "waiting_mean": rate * mean_wait / instances,
            "p99_reply_s": hi}


def steady_window(rate):
    """Long enough for a 0.1 % share to show: about 400,000 arrivals, 300 s at least."""
    return max(300.0, 400_000 / rate)


def smallest_instances(rate, repeat_share, target=0.001, seed=1, pooled_only=False, log=None):
    """Smallest N whose simulated 503 share is below target. The pooled simulation (fast, and
    never worse than least-connections) gives a lower bound to start from; the least-connections
    simulation then steps up from there."""
    lo = max(1, math.ceil(rate / capacity_per_instance(repeat_share)))
    window = steady_window(rate)
    warm = 200.0

    def pooled_ok(n):
        r = simulate(n, rate, repeat_share, duration=window, warmup=warm, seed=seed, pooled=True)
        return r["share_503"] < target

    # exponential then binary search on the pooled model
    hi = lo
    while not pooled_ok(hi):
        lo, hi = hi + 1, hi + max(1, hi // 8)
    while lo < hi:
        mid = (lo + hi) // 2
        if pooled_ok(mid):
            hi = mid
        else:
            lo = mid + 1
    n = hi
    if pooled_only:
        return n, simulate(n, rate, repeat_share, duration=window, warmup=warm, seed=seed,
                           pooled=True)
    while True:
        r = simulate(n, rate, repeat_share, duration=window, warmup=warm, seed=seed)
        if log:
            log(f"  rate {rate} repeats {repeat_share:.0%}: N={n} 503 share {r['share_503']:.5f}")
        if r["share_503"] < target:
            return n, r
        n += 1


def table(rates, shares, target, seed, pooled_only=False):
    rows = []
    for rate in rates:
        for share in shares:
            n, r = smallest_instances(rate, share, target, seed, pooled_only,
                                      log=lambda s: print(s, file=sys.stderr, flush=True))
            bare = rate / capacity_per_instance(share)
            rows.append({"rate": rate, "repeat_share": share, "instances": n,
                         "instances_at_full_load": bare, "load": r["load"],
                         "share_503": r["share_503"], "p99_reply_s": r["p99_reply_s"],
                         "slots_busy_mean": r["slots_busy_mean"],
                         "waiting_mean": r["waiting_mean"],
                         "analytic_503_at_n": analytic(n, rate, share)["share_503"],
                         "analytic_503_at_n_minus_1": analytic(max(1, n - 1), rate, share)["share_503"]})
    return rows


def main():
    ap = argparse.ArgumentParser(description="Capacity model of a server_demo_hard cluster.")
    ap.add_argument("--rate", type=float, help="messages/s arriving (Poisson)")
    ap.add_argument("--repeat", type=float, default=0.0, help="share of repeated messages, 0..1")
    ap.add_argument("--instances", type=int, help="N; without it, the smallest N meeting --target")
    ap.add_argument("--target", type=float, default=0.001, help="503 share to stay under")
    ap.add_argument("--duration", type=float, default=None, help="simulated seconds measured")
    ap.add_argument("--warmup", type=float, default=200.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pooled-only", action="store_true", help="ideal balancer only (fast)")
    ap.add_argument("--table", action="store_true", help="10..10,000 messages/s x 0/30/90 %%")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()

    if args.table:
        rows = table([10, 100, 1000, 10000], [0.0, 0.3, 0.9], args.target, args.seed,
                     args.pooled_only)
        if args.json:
            print(json.dumps(rows, indent=1))
            return
        print("| messages/s | repeats | instances | at 100 % load | load at N | 503 share (sim) "
              "| p99 reply | analytic 503 at N / N-1 |")
        print("|---:|---:|---:|---:|---:|---:|---:|---|")
        for r in rows:
            print(f"| {r['rate']:,} | {r['repeat_share']:.0%} | **{r['instances']:,}** "
                  f"| {r['instances_at_full_load']:,.1f} | {r['load']:.1%} "
                  f"| {r['share_503']:.4%} | {r['p99_reply_s']:.1f} s "
                  f"| {r['analytic_503_at_n']:.1e} / {r['analytic_503_at_n_minus_1']:.1e} |")
        return

    if args.rate is None:
        ap.error("--rate (or --table) is needed")
    if args.instances is None:
        n, r = smallest_instances(args.rate, args.repeat, args.target, args.seed, args.pooled_only,
                                  log=lambda s: print(s, file=sys.stderr))
    else:
        n = args.instances
        dur = args.duration or steady_window(args.rate)
        r = simulate(n, args.rate, args.repeat, duration=dur, warmup=args.warmup, seed=args.seed,
                     pooled=args.pooled_only)
    out = {"simulated": r, "analytic": analytic(n, args.rate, args.repeat)}
    if args.json:
        print(json.dumps(out, indent=1))
        return
    a = out["analytic"]
    print(f"{n} instances, {args.rate} messages/s, {args.repeat:.0%} repeats: "
          f"load {r['load']:.1%} of {SLOTS * n} slots")
    print(f"  simulated: 503 share {r['share_503']:.4%}, p99 reply {r['p99_reply_s']:.2f} s, "
          f"slots busy {r['slots_busy_mean']:.2f}/5, waiting {r['waiting_mean']:.2f} per instance "
          f"({r['requests']} requests)")
    print(f"  analytic:  503 share {a['share_503']:.4%}, slots busy {a['slots_busy_mean']:.2f}/5, "
          f"waiting {a['waiting_mean']:.2f} per instance")


if __name__ == "__main__":
    main()
