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
    bench/capacity_sim.py --table                               # the operator table
    bench/capacity_sim.py --cross-check                         # simulation vs approximation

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
    """Simulated seconds measured: about 200,000 arrivals, 120 s at least."""
    return max(120.0, 200_000 / rate)


WARMUP = 100.0      # simulated seconds before measuring: queues settle well within that


def smallest_instances(rate, repeat_share, target=0.001, seed=1, log=None):
    """Smallest N whose 503 share is below target in both the approximation and the
    least-connections simulation. The approximation (cheap, and on the safe side near 100 % load)
    gives the first candidate; the simulation then steps up from it. The approximation is kept as
    a floor because near 100 % load the queue of a large cluster wanders for longer than any
    affordable simulated window, so a simulation started empty looks better than the long run."""
    n = max(1, math.ceil(rate / capacity_per_instance(repeat_share)))
    while analytic(n, rate, repeat_share)["share_503"] >= target:
        n += 1
    while True:
        r = simulate(n, rate, repeat_share, duration=steady_window(rate), warmup=WARMUP,
                     seed=seed)
        if log:
            log(f"  {rate} messages/s, {repeat_share:.0%} repeats: N={n}: "
                f"simulated 503 share {r['share_503']:.5f}")
        if r["share_503"] < target:
            return n, r
        n += 1


def table(rates, shares, target, seed, headroom=0.8):
    """Per rate and repeat share: the smallest N under the target, and the N that keeps the load
    at or under `headroom`, each with its figures."""
    rows = []
    for rate in rates:
        for share in shares:
            n, r = smallest_instances(rate, share, target, seed,
                                      log=lambda s: print(s, file=sys.stderr, flush=True))
            cap = capacity_per_instance(share)
            a = analytic(n, rate, share)
            n_room = max(n, math.ceil(rate / (cap * headroom) - 1e-9))
            room = simulate(n_room, rate, share, duration=steady_window(rate), warmup=WARMUP,
                            seed=seed)
            rows.append({"rate": rate, "repeat_share": share, "instances": n,
                         "instances_at_full_load": rate / cap, "load": r["load"],
                         "spare_capacity": n * cap / rate - 1,
                         "share_503": r["share_503"], "p99_reply_s": r["p99_reply_s"],
                         "slots_busy_mean": r["slots_busy_mean"],
                         "waiting_mean": r["waiting_mean"],
                         "analytic_503": a["share_503"], "analytic_p99_reply_s": a["p99_reply_s"],
                         "analytic_503_rate_plus_10pct":
                             analytic(n, rate * 1.1, share)["share_503"],
                         "instances_at_headroom": n_room, "headroom_load": room["load"],
                         "headroom_share_503": room["share_503"],
                         "headroom_p99_reply_s": room["p99_reply_s"],
                         "headroom_rate_plus_25pct_503":
                             analytic(n_room, rate * 1.25, share)["share_503"]})
    return rows


def markdown(rows):
    """The operator table, as Markdown."""
    print("| messages/s | repeats | N: < 0.1 % 503s | its load | 503s sim. / approx. "
          "| p99 reply sim. / approx. | 503s at rate +10 % | N at <= 80 % load "
          "| p99 reply there | 503s there at rate +25 % |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['rate']:,} | {r['repeat_share']:.0%} | **{r['instances']:,}** "
              f"| {r['load']:.1%} | {r['share_503']:.3%} / {r['analytic_503']:.3%} "
              f"| {r['p99_reply_s']:.1f} s / {r['analytic_p99_reply_s']:.1f} s "
              f"| {r['analytic_503_rate_plus_10pct']:.1%} "
              f"| **{r['instances_at_headroom']:,}** | {r['headroom_p99_reply_s']:.1f} s "
              f"| {r['headroom_rate_plus_25pct_503']:.2%} |")


CROSS_CHECK = [(2, 1.6, 0.0), (2, 1.8, 0.0), (2, 1.9, 0.0), (2, 2.0, 0.0), (2, 2.2, 0.0),
               (10, 9.0, 0.0), (10, 9.5, 0.0), (10, 10.0, 0.0), (4, 4.8, 0.3), (4, 5.26, 0.3),
               (2, 6.4, 0.9), (2, 7.14, 0.9)]


def cross_check(seed=7):
    """The simulation (least-connections, and one pool) beside the approximation near capacity,
    where they can disagree most; long windows (400,000 arrivals each)."""
    print("| N | messages/s | repeats | load | 503s sim. (least-conn.) | 503s sim. (one pool) "
          "| 503s approx. | p99 reply sim. / approx. | waiting per instance sim. / approx. |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n, rate, share in CROSS_CHECK:
        window = 400_000 / rate
        s = simulate(n, rate, share, duration=window, warmup=200, seed=seed)
        q = simulate(n, rate, share, duration=window, warmup=200, seed=seed, pooled=True)
        a = analytic(n, rate, share)
        print(f"| {n} | {rate} | {share:.0%} | {s['load']:.1%} | {s['share_503']:.3%} "
              f"| {q['share_503']:.3%} | {a['share_503']:.3%} "
              f"| {s['p99_reply_s']:.1f} / {a['p99_reply_s']:.1f} s "
              f"| {s['waiting_mean']:.2f} / {a['waiting_mean']:.2f} |", flush=True)


def main():
    ap = argparse.ArgumentParser(description="Capacity model of a server_demo_hard cluster.")
    ap.add_argument("--rate", type=float, help="messages/s arriving (Poisson)")
    ap.add_argument("--repeat", type=float, default=0.0, help="share of repeated messages, 0..1")
    ap.add_argument("--instances", type=int, help="N; without it, the smallest N meeting --target")
    ap.add_argument("--target", type=float, default=0.001, help="503 share to stay under")
    ap.add_argument("--duration", type=float, default=None, help="simulated seconds measured")
    ap.add_argument("--warmup", type=float, default=WARMUP)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pooled", action="store_true",
                    help="simulate one pool of 5N slots (an ideal balancer) instead")
    ap.add_argument("--table", action="store_true", help="10..10,000 messages/s x 0/30/90 %%")
    ap.add_argument("--cross-check", action="store_true",
                    help="simulation beside approximation near capacity (a minute)")
    ap.add_argument("--render", metavar="JSON", help="print a table saved with --table --json")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()

    if args.cross_check:
        cross_check()
        return
    if args.table or args.render:
        if args.render:
            with open(args.render) as f:
                rows = json.load(f)
        else:
            rows = table([10, 100, 1000, 10000], [0.0, 0.3, 0.9], args.target, args.seed)
        if args.json:
            print(json.dumps(rows, indent=1))
        else:
            markdown(rows)
        return

    if args.rate is None:
        ap.error("--rate (or --table) is needed")
    if args.instances is None:
        n, r = smallest_instances(args.rate, args.repeat, args.target, args.seed,
                                  log=lambda s: print(s, file=sys.stderr))
    else:
        n = args.instances
        dur = args.duration or steady_window(args.rate)
        r = simulate(n, args.rate, args.repeat, duration=dur, warmup=args.warmup, seed=args.seed,
                     pooled=args.pooled)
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
    print(f"  approx.:   503 share {a['share_503']:.4%}, p99 reply {a['p99_reply_s']:.2f} s, "
          f"slots busy {a['slots_busy_mean']:.2f}/5, waiting {a['waiting_mean']:.2f} per instance")


if __name__ == "__main__":
    main()
