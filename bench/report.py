#!/usr/bin/env python3
"""Turns the raw results of one suite run (JSON files in a results directory) into REPORT.md and
small PNG plots: the figures, each target met or missed, the machine and the exact commands."""

import argparse
import json
import statistics
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import report_candidates  # noqa: E402
from tpfigures import (ROUTES, TP_TARGETS, YARDSTICKS, cpu_text, figure_text,  # noqa: E402
                       rps_text, run_median, runs_of)

plt.rcParams.update({"font.size": 8, "figure.dpi": 80})


def load(raw, name):
    path = raw / name
    return json.loads(path.read_text()) if path.exists() else None


def verdict(ok):
    return "met" if ok else "**MISSED**"


def save(fig, out, name):
    fig.tight_layout()
    fig.savefig(out / name, dpi=80)
    plt.close(fig)
    return f"![{name}]({name})"


# ---- 1. throughput ------------------------------------------------------------------------------

# Each server's colour in the throughput plot; other builds of the service are orange.
COLORS = {"service": "tab:blue", "nginx": "tab:gray", "nginx_logged": "tab:brown"}


def builds_table(tp, servers):
    """Every server side by side, when another build of the service ran in the same rounds."""
    lines = ["", "Each server in the same rounds, medians (min–max):", "",
             "| route | server | req/s | CPU µs/request (user / system) | cores used | p99 ms |",
             "|---|---|---|---|---|---|"]
    for route in ROUTES:
        for server in servers:
            runs = runs_of(tp, route, server)
            if not runs:
                continue
            p99 = statistics.median([r["latency_ms"]["p99"] or 0 for r in runs])
            lines.append(f"| {route} | {server} | {rps_text(tp, route, server)} | "
                         f"{cpu_text(tp, route, server)} | "
                         f"{figure_text(tp, route, server, 'cores_used', '{:.2f}')} | "
                         f"{p99:.2f} |")
    return lines


def comparison(tp, route, other):
    """Service over `other` on a route: (req/s ratio, per-core ratio, the CPU µs/req of both),
    each None where either server has no figure."""
    rps = [run_median(tp, route, s, "rps") for s in ("service", other)]
    cpu = [run_median(tp, route, s, "cpu_us_per_request") for s in ("service", other)]
    rps_ratio = rps[0] / rps[1] if rps[0] is not None and rps[1] else None
    core_ratio = cpu[1] / cpu[0] if cpu[0] and cpu[1] is not None else None
    return rps_ratio, core_ratio, cpu


def ratio_text(ratio):
    return "–" if ratio is None else f"{ratio:.2f}"


def comparisons(tp):
    """The service against each nginx, route by route, and the targets met or missed."""
    lines = ["", "Service against nginx, medians. Req/s per server core is req/s over the cores "
             "the server kept busy, that is requests per CPU second: service / nginx is nginx's "
             "CPU µs/request over the service's.", "",
             "| route | against | req/s, service / it | target | req/s per server core, "
             "service / it | target | result |", "|---|---|---|---|---|---|---|"]
    results = []
    for route in ROUTES:
        yardstick, rps_target, core_target = TP_TARGETS[route]
        for other in sorted(YARDSTICKS, key=lambda s: s != yardstick):
            rps_ratio, core_ratio, cpu = comparison(tp, route, other)
            if other != yardstick:
                if rps_ratio is not None:
                    lines.append(f"| {route} | {other} (logs nothing) | {ratio_text(rps_ratio)} | "
                                 f"| {ratio_text(core_ratio)} | | |")
                continue
            oks = [core_ratio is not None and core_ratio >= core_target]
            if rps_target is not None:
                oks.append(rps_ratio is not None and rps_ratio >= rps_target)
                rps_med = [run_median(tp, route, s, "rps") for s in ("service", other)]
                results.append((f"Req/s {route} / {other}",
                                "not run" if rps_ratio is None else
                                f"{rps_ratio:.2f} ({rps_med[0]:,.0f} vs {rps_med[1]:,.0f})",
                                f">= {rps_target}", oks[-1]))
            results.append((f"Req/s per server core {route} / {other}",
                            "not recorded" if core_ratio is None else
                            f"{core_ratio:.2f} (CPU {cpu[0]:.1f} vs {cpu[1]:.1f} µs/request)",
                            f">= {core_target}", oks[0]))
            lines.append(f"| {route} | {other} | {ratio_text(rps_ratio)} | "
                         f"{'' if rps_target is None else f'>= {rps_target}'} | "
                         f"{ratio_text(core_ratio)} | >= {core_target} | {verdict(all(oks))} |")
    return lines, results


def throughput(tp, out):
    if not tp:
        return ["Not run."], []
    # Another build of the service measured in the same rounds, if any, under its own name.
    builds = sorted({r["server"] for r in tp["runs"]} - {"service", *YARDSTICKS})
    ran = {r["server"] for r in tp["runs"]}
    servers = [s for s in ["service", *builds, *YARDSTICKS] if s in ran]
    main = ["service", *YARDSTICKS]
    order = f"{', '.join(servers[:-1])} and {servers[-1]} in rotating order" + (
        " (nginx_logged on the logged routes only)" if "nginx_logged" in servers else "")
    lines = [f"wrk, keep-alive, 1 thread, {tp['connections']} connections, {tp['duration_s']} s "
             f"per run, {tp['rounds']} rounds, {order}; medians over the rounds (min–max in "
             "brackets). nginx answers the same routes with same-size bodies and logs nothing; "
             "nginx_logged is the same nginx writing one access-log line per POST to a file, with a "
             "write of its own, the work the service does for a logged request. CPU µs/request: "
             "the server's user + system time (nginx: master and workers) over the run, divided "
             "by the requests answered; cores used: that time over the run's wall time.", "",
             "| route | " + " | ".join(f"{s} req/s" for s in main) + " | "
             + " | ".join(f"{s} CPU µs/req" for s in main) + " | "
             + " | ".join(f"{s} cores used" for s in main) + " | service p99 ms |",
             "|---|" + "---|" * (3 * len(main) + 1)]
    for route in ROUTES:
        p99 = statistics.median([r["latency_ms"]["p99"] or 0
                                 for r in runs_of(tp, route, "service")] or [0])
        lines.append(f"| {route} | " + " | ".join(rps_text(tp, route, s) for s in main) + " | "
                     + " | ".join(figure_text(tp, route, s, "cpu_us_per_request") for s in main)
                     + " | " + " | ".join(figure_text(tp, route, s, "cores_used", "{:.2f}")
                                          for s in main) + f" | {p99:.2f} |")
    cmp_lines, results = comparisons(tp)
    lines += cmp_lines
    best = {}
    for route in ROUTES:
        rps = [r["rps"] for r in runs_of(tp, route, TP_TARGETS[route][0])]
        if rps and run_median(tp, route, "service", "rps") is not None:
            best[route] = run_median(tp, route, "service", "rps") / max(rps)
    lines += ["", "nginx's own figure varies from run to run by up to a third on this machine (how "
              "its two workers and wrk share the two cores), so the ratio of the medians moves with "
              "it. Service req/s against the best run of the nginx it is held to instead: "
              + (", ".join(f"{route} {ratio:.2f} ({TP_TARGETS[route][0]})"
                           for route, ratio in best.items()) or "–") + "."]
    bad = sum(r["non_2xx"] + r["socket_errors"] for r in tp["runs"])
    logged = []
    for server, where in (("service", "server.log; the same lines went to standard output, a "
                                      "file"), ("nginx_logged", "access.log")):
        counted = [(r["requests"], r["log_lines"]) for r in tp["runs"]
                   if r["server"] == server and "log_lines" in r]
        if counted:
            logged.append(f"{server} {sum(n for _, n in counted):,} log lines for "
                          f"{sum(q for q, _ in counted):,} requests ({where})")
    lines += ["", f"Non-2xx answers or socket errors over all runs: {bad}. Logged routes: "
              + ("; ".join(logged) or "no log lines counted") + "."]
    if builds:
        lines += builds_table(tp, servers)
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    width = 0.76 / len(servers)
    for k, server in enumerate(servers):
        xs, vals, err = [], [], [[], []]
        for x, route in enumerate(ROUTES):
            rps = [r["rps"] for r in runs_of(tp, route, server)]
            if not rps:
                continue
            med = statistics.median(rps)
            xs.append(x + (k - (len(servers) - 1) / 2) * width)
            vals.append(med)
            err[0].append(med - min(rps))
            err[1].append(max(rps) - med)
        ax.bar(xs, vals, width, yerr=err, label=server, color=COLORS.get(server, "tab:orange"),
               capsize=3)
    ax.set_xticks(range(len(ROUTES)), ROUTES)
    ax.set_ylabel("requests/s (median)")
    ax.legend(fontsize=7)
    ax.set_title("Keep-alive throughput, service vs nginx (logging nothing, and logging POSTs)")
    lines += ["", save(fig, out, "throughput.png")]
    return lines, results


# ---- 2. held concurrency ------------------------------------------------------------------------

RSS_TARGET = 2048  # bytes of resident memory per waiting request, and per request at the peak
CPU_503_TARGET = 50  # µs of service CPU per 503: half of what it took before (about 100 µs)


def stat_text(s, keys=("p50", "p99", "max"), unit=" ms"):
    """A summary's figures joined by " / ", or "–" where there were no samples."""
    return " / ".join(str(s[k]) for k in keys) + unit if s else "–"


def with_answer(h):
    """Requests that got an HTTP answer: a connection closed before any ("none") got none."""
    return h["answered"] - h["statuses"].get("none", 0)


def answered_all(h):
    """Every request got an HTTP answer."""
    return with_answer(h) == h["requests"] and h["unanswered"] == 0


def statuses_text(h):
    return ", ".join(f"{k}: {v:,}" for k, v in sorted(h["statuses"].items()))


def cpu_503_text(h):
    cpu, c = h.get("cpu_per_503_us"), h.get("cpu_answering_s")
    if cpu is None:
        return "–"
    total = f" (user {c['user']} s, system {c['system']} s in all)" if c else ""
    held = h.get("cpu_per_503_since_held_us")
    since = f"; {held:.1f} µs counted from the end of opening, the 20 s of holding included" \
        if held is not None else ""
    return f"{cpu:.1f} µs{total}{since}"


def peak_per_request(h):
    """Bytes per request of the peak resident memory above idle: the high-water mark takes in
    the burst of 503s, when every waiting request is answered and closed at once."""
    return round((h["peak_rss_kib"] - h["idle_rss_kib"]) * 1024 / h["requests"])


def held_main(h):
    """The table of the first run of 10,000 waiting requests."""
    per = h["rss_per_request_bytes"]
    hp = h["health_ms"]
    lines = [f"{h['requests']:,} message requests opened in {h['open_seconds']} s and held "
             f"(caching off), /healthcheck polled every 100 ms from another process.", "",
             "| figure | value | target | result |", "|---|---|---|---|",
             f"| RSS idle / held / peak | {h['idle_rss_kib']:,} / {h['held_rss_kib']:,} / "
             f"{h['peak_rss_kib']:,} KiB | | |",
             f"| RSS per waiting request ({h['requests']:,} waiting) | {per:,} B | "
             f"<= {RSS_TARGET} B | {verdict(per <= RSS_TARGET)} |",
             f"| peak RSS per request, (peak − idle) / {h['requests']:,} | "
             f"{peak_per_request(h):,} B | <= {RSS_TARGET} B (each of 3 runs, below) | |",
             f"| /healthcheck p50 / p99 / max, request sent to last byte ({hp['n']} polls, "
             f"{h['health_failures']} failed) | {hp['p50']} / {hp['p99']} / {hp['max']} ms | "
             f"p99 < 5 ms | {verdict(hp['p99'] < 5 and h['health_failures'] == 0)} |",
             f"| answers | {with_answer(h):,} of {h['requests']:,} ({statuses_text(h)}; "
             f"{h['digests_ok']} well-formed digests) | all answered | "
             f"{verdict(answered_all(h))} |"]
    hc = h.get("health_with_connect_ms")
    if hc:
        lines.append(f"| the same polls counted from the start of connecting: p50 / p99 / max | "
                     f"{hc['p50']} / {hc['p99']} / {hc['max']} ms | (not the service's part) | |")
    with_connect = h.get("health_with_connect_ms_by_phase") or {}
    for phase, s in (h.get("health_ms_by_phase") or {}).items():
        if s:
            c = with_connect.get(phase) or {}
            lines.append(f"| /healthcheck while {phase} ({s['n']} polls): p50 / p99 / max; with "
                         f"connect p99 / max | {s['p50']} / {s['p99']} / {s['max']} ms; "
                         f"{c.get('p99')} / {c.get('max')} ms | | |")
    fl = h.get("poller_sleep_late_ms")
    if fl:
        lines.append(f"| yardstick: how late the poller's own 100 ms sleeps woke, p50 / p99 / max | "
                     f"{fl['p50']} / {fl['p99']} / {fl['max']} ms | (machine floor) | |")
    if h.get("cpu_per_503_us") is not None:
        lines.append(f"| service CPU per 503, while the 503s are answered | {cpu_503_text(h)} | "
                     f"<= {CPU_503_TARGET} µs (median of 3 runs, below) | |")
    t = h["t503_s"]
    if t:
        lines.append(f"| 503 times after send min / p50 / p99 / max | {t['min']} / {t['p50']} / "
                     f"{t['p99']} / {t['max']} s | | |")
    return lines


def held_repeats(tens):
    """The same load three times: the 503s' timing varies from run to run on this machine, so
    one good run says little about the next."""
    lines = ["", "Three runs of 10,000 waiting (the first is the one above):", "",
             "| run | RSS per waiting request | peak RSS per request | CPU per 503 | "
             "503 overshoot p50 / p99 / max | /healthcheck p99 |", "|---|---|---|---|---|---|"]
    for k, h in enumerate(tens, 1):
        if not h:
            lines.append(f"| {k} | not run | | | | |")
            continue
        cpu = h.get("cpu_per_503_us")
        lines.append(f"| {k} | {h['rss_per_request_bytes']:,} B | {peak_per_request(h):,} B | "
                     f"{'–' if cpu is None else f'{cpu:.1f} µs'} | "
                     f"{stat_text(h['overshoot_503_ms'])} | {h['health_ms']['p99']} ms |")
    return lines


def held_big(b):
    """Past the service's count of 10,000, requests wait to be counted in, then for a slot."""
    if not b:
        return ["", "More requests than the count holds: not run."]
    per = b["rss_per_request_bytes"]
    keys = ("min", "p50", "max")
    t, later = b["t503_s"], b.get("t503_after_count_in_s")
    return ["", f"{b['requests']:,} requests held, opened in {b['open_seconds']} s: the first "
            "10,000 are counted in at once; each of the rest is counted in when an earlier one "
            "leaves, then waits its own 20 s for a slot and 1 s more before its 503.", "",
            "| figure | value | target | result |", "|---|---|---|---|",
            f"| answers | {with_answer(b):,} of {b['requests']:,} ({statuses_text(b)}) | "
            f"all answered | {verdict(answered_all(b))} |",
            f"| RSS idle / held / peak | {b['idle_rss_kib']:,} / {b['held_rss_kib']:,} / "
            f"{b['peak_rss_kib']:,} KiB | | |",
            f"| RSS per waiting request ({b['requests']:,} waiting) | {per:,} B | "
            f"<= {RSS_TARGET} B | {verdict(per <= RSS_TARGET)} |",
            f"| request count /healthcheck reported at the sample | {b['waiting_at_sample']:,} "
            "(the count stops at 10,000) | | |",
            f"| /healthcheck p50 / p99 / max, request sent to last byte | "
            f"{stat_text(b['health_ms'])} | | |",
            f"| service CPU per 503, while the 503s are answered | {cpu_503_text(b)} | | |",
            f"| 503 times after send, first 10,000: min / p50 / max | "
            f"{stat_text(t, keys, ' s')} | | |",
            f"| 503 times after send, the rest (counted in later): min / p50 / max | "
            f"{stat_text(later, keys, ' s')} | | |"]


def rss_result(name, h):
    if not h:
        return (name, "not run", f"<= {RSS_TARGET} B", False)
    per = h["rss_per_request_bytes"]
    return (name, f"{per:,} B", f"<= {RSS_TARGET} B", per <= RSS_TARGET)


def held_results(tens, big):
    """The targets of this section, each met or missed; a run that is missing misses its own."""
    h, runs = tens[0], [r for r in tens if r]
    answered = [f"{with_answer(r):,}/{r['requests']:,}" for r in [*runs, big] if r]
    p99s = [r["overshoot_503_ms"] and r["overshoot_503_ms"]["p99"] for r in runs]
    cpus = [r["cpu_per_503_us"] for r in runs if r.get("cpu_per_503_us") is not None]
    cpu = statistics.median(cpus) if cpus else None
    peaks = [peak_per_request(r) for r in runs]
    results = [rss_result("RSS per waiting request, 10,000 waiting", h),
               rss_result("RSS per waiting request, 19,000 waiting", big),
               ("Peak RSS per request in the burst of 10,000 ((peak − idle) / n), worst of 3 runs",
                f"{max(peaks):,} B (runs: {' / '.join(f'{p:,} B' for p in peaks)})"
                if peaks else "not run", f"<= {RSS_TARGET} B in 3 of 3",
                len(peaks) == 3 and max(peaks) <= RSS_TARGET)]
    if h:
        hp = h["health_ms"]
        results.append(("/healthcheck p99 under 10k waiting (request to reply)",
                        f"{hp['p99']} ms", "< 5 ms", hp["p99"] < 5))
    results += [
        ("Every held request answered (10,000 and 19,000)", ", ".join(answered) or "not run",
         "all", bool(h and big) and all(answered_all(r) for r in [*runs, big])),
        ("503 overshoot p99 under 10,000 waiting, each of 3 runs",
         " / ".join("–" if p is None else f"{p} ms" for p in p99s) or "not run",
         "< 5 ms in 3 of 3", len(p99s) == 3 and all(p is not None and p < 5 for p in p99s)),
        ("CPU per 503 under 10,000 waiting (median of 3 runs)",
         "not recorded" if cpu is None else f"{cpu:.1f} µs" + (
             "" if len(cpus) == 3 else f" ({len(cpus)} of 3 runs)"),
         f"<= {CPU_503_TARGET} µs (half of about 100 µs before)",
         len(cpus) == 3 and cpu <= CPU_503_TARGET)]
    return results


def held_plot(h, big, out):
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(7, 2.6))
    for run, label in ((h, f"{h['requests']:,} held"), (big, big and f"{big['requests']:,} held")):
        if run:
            xs, ys = zip(*run["raw"]["rss_samples"])
            a1.plot(xs, [y / 1024 for y in ys], ".-", ms=3, label=label)
    if big:
        a1.legend(fontsize=6)
    a1.set_xlabel("requests sent and waiting")
    a1.set_ylabel("RSS (MiB)")
    a1.set_title("RSS as connections open")
    polls = [(at, lat, total) for at, lat, _, total in h["raw"]["polls"] if lat is not None]
    a2.plot([p[0] for p in polls], [p[2] for p in polls], ".", ms=3, color="tab:gray",
            label="with connect")
    a2.plot([p[0] for p in polls], [p[1] for p in polls], ".", ms=3, label="request to reply")
    a2.legend(fontsize=6)
    a2.set_yscale("log")
    a2.axhline(5, color="red", lw=0.8, ls="--")
    a2.set_xlabel("seconds since the first request")
    a2.set_ylabel("/healthcheck latency (ms)")
    a2.set_title("/healthcheck during the load")
    return save(fig, out, "held.png")


def held(tens, big, out):
    """tens: the three runs of 10,000 waiting (None where one did not run), the first shown in
    full; big: the run past the count's cap."""
    h = tens[0]
    if not any([*tens, big]):
        return ["Not run."], []
    lines = held_main(h) if h else ["10,000 waiting, first run: not run."]
    lines += held_repeats(tens) + held_big(big)
    if h:
        lines += ["", held_plot(h, big, out)]
    return lines, held_results(tens, big)


# ---- 3. delay precision -------------------------------------------------------------------------

def delay(d, h, out):
    if not d:
        return ["Not run."], []
    rows = [("light, caching off (5 s)", d.get("off_5s")),
            ("first round after start-up, caching off (5 s)", d.get("first_off_5s")),
            ("first round after start-up, caching on, new messages (5 s)",
             d.get("first_miss_5s")),
            ("light, caching on, new message (5 s, after lookup + add)", d.get("miss_5s")),
            ("light, caching on, seen before (1 s, after lookup)", d.get("hit_1s")),
            (f"{h['requests']:,} waiting: the 503s (21 s)" if h else "503s", h and h["overshoot_503_ms"]),
            ("10,000 waiting: first 5 admitted at once (5 s)" if h else "first 5",
             h and h["overshoot_first_200_ms"])]
    lines = ["Reply time minus the nominal delay, counted from just before each request was sent "
             "to its last byte. Light load: 5 messages at a time, each round waiting for the last "
             "reply; each service's first round after start-up is shown on its own row. Percentiles are "
             "nearest-rank: with fewer than 100 samples the p99 is the largest one.", "", "| load | n | p50 ms | p99 ms | max ms | target p99 < 5 ms |",
             "|---|---|---|---|---|---|"]
    results = []
    for name, s in rows:
        if not s:
            continue
        ok = s["p99"] < 5
        if name.startswith("first round"):  # shown, but the target is for a running service
            lines.append(f"| {name} | {s['n']} | {s['p50']} | {s['p99']} | {s['max']} | "
                         f"(start-up; {'under' if ok else 'over'} 5 ms) |")
            continue
        lines.append(f"| {name} | {s['n']} | {s['p50']} | {s['p99']} | {s['max']} | {verdict(ok)} |")
        results.append((f"Delay overshoot p99, {name}", f"{s['p99']} ms", "< 5 ms", ok))
    fl = d.get("sleep_100ms")
    if fl:
        lines.append(f"| yardstick, same time: a bare 100 ms sleep in another process | {fl['n']} | "
                     f"{fl['p50']} | {fl['p99']} | {fl['max']} | (machine floor) |")
    missing = {k: v for k, v in d.get("missing", {}).items() if v}
    if missing:
        lines += ["", f"Replies missing or not 200 at light load: {missing}."]
    fig, axes = plt.subplots(1, 3, figsize=(8, 2.4))
    series = [("off, 5 s", d["raw"].get("off_5s")), ("cache hit, 1 s", d["raw"].get("hit_1s")),
              ("503 at 10k, 21 s", h and h["raw"]["overshoot_503_ms"])]
    for ax, (title, vals) in zip(axes, series):
        if vals:
            ax.hist(vals, bins=30, color="tab:blue")
        ax.axvline(5, color="red", lw=0.8, ls="--")
        ax.set_title(f"overshoot: {title}")
        ax.set_xlabel("ms")
    lines += ["", save(fig, out, "delay.png")]
    return lines, results


# ---- 4. decoder speed ---------------------------------------------------------------------------

def decoder(jb, out):
    if not jb:
        return ["Not run (needs libbenchmark-dev and libsimdjson-dev)."], []
    gbps = {}
    for b in jb["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue  # with repetitions, the median of each benchmark
        fn, kind, size = b.get("run_name", b["name"]).split("/")[:3]
        gbps[fn, kind, size] = b.get("bytes_per_second", 0) / 1e9
    impl = jb["context"].get("simdjson_implementation", "?")
    lines = [f"Google Benchmark, one binary, medians of 3 repetitions run in random order; "
             f"simdjson {impl} kernel, DOM parser (validates the "
             "whole document, grammar and UTF-8, and unescapes strings) then a copy of \"msg\", "
             "the fairest full-validation equivalent of DecodeMsgInfo (simdjson's on-demand "
             "parser would leave unread parts unchecked). ValidateJson checks the grammar only "
             "(no UTF-8: the decoder repairs what it copies). GB/s = 10^9 bytes/s of body.", "",
             "| body | size | DecodeMsgInfo GB/s | ValidateJson GB/s | simdjson GB/s | "
             "Decode / simdjson | targets (ASCII: >= 1 GB/s, >= 0.5) |", "|---|---|---|---|---|---|---|"]
    results = []
    kinds = ["ascii", "utf8", "escapes", "nested"]
    sizes = ["1KiB", "64KiB", "1MiB"]
    for kind in kinds:
        for size in sizes:
            dec, val, sj = (gbps.get((f, kind, size), 0) for f in
                            ("DecodeMsgInfo", "ValidateJson", "simdjson_dom"))
            ratio = dec / sj if sj else 0
            ok = dec >= 1 and ratio >= 0.5
            mark = verdict(ok) if kind == "ascii" else ("(>= 0.5)" if ratio >= 0.5 else "(below 0.5)")
            lines.append(f"| {kind} | {size} | {dec:.2f} | {val:.2f} | {sj:.2f} | {ratio:.2f} | {mark} |")
            if kind == "ascii":
                results.append((f"Decode ASCII {size}", f"{dec:.2f} GB/s, {ratio:.2f} of simdjson",
                                ">= 1 GB/s and >= 0.5", ok))
    fig, ax = plt.subplots(figsize=(7, 2.8))
    labels = [f"{k}\n{s}" for k in kinds for s in sizes]
    for k, (fn, color) in enumerate((("DecodeMsgInfo", "tab:blue"), ("ValidateJson", "tab:cyan"),
                                     ("simdjson_dom", "tab:gray"))):
        ax.bar([x + (k - 1) * 0.27 for x in range(len(labels))],
               [gbps.get((fn, kk, s), 0) for kk in kinds for s in sizes], 0.27, label=fn, color=color)
    ax.set_xticks(range(len(labels)), labels)
    ax.set_yscale("log")
    ax.set_ylabel("GB/s")
    ax.legend(fontsize=7)
    ax.set_title("Decoder speed by body kind and size")
    lines += ["", save(fig, out, "json.png")]
    return lines, results


# ---- 5. cache cost ------------------------------------------------------------------------------

def cache(c, d, out):
    if not c:
        return ["Not run."], []
    lines = [f"cache_bench: the service's cached delay with both waits at zero, {c['messages']:,} "
             "messages per pass against a loopback memcached; new messages first (lookup + add), "
             "then the same again (lookup, hit); two threads as in the service.", "",
             "| workers at once | case | p50 µs | p99 µs | max µs | target p99 < 1 ms |",
             "|---|---|---|---|---|---|"]
    results = []
    for r in c["rounds"]:
        for case, key in (("miss: lookup + add", "miss_us"), ("hit: lookup", "hit_us")):
            s = r[key]
            ok = s["p99"] < 1000
            lines.append(f"| {r['workers']} | {case} | {s['p50']} | {s['p99']} | {s['max']} | "
                         f"{verdict(ok)} |")
            results.append((f"Cache {case}, {r['workers']} at once", f"p99 {s['p99']} µs",
                            "< 1000 µs", ok))
    if d and d.get("off_5s") and d.get("miss_5s") and d.get("hit_1s"):
        base = d["off_5s"]["p50"]
        lines += ["", f"Seen end to end at light load (p50 overshoot less the caching-off p50 of "
                      f"{base} ms): miss {d['miss_5s']['p50'] - base:+.2f} ms, hit "
                      f"{d['hit_1s']['p50'] - base:+.2f} ms."]
    fig, ax = plt.subplots(figsize=(6, 2.6))
    for r in c["rounds"]:
        for key, ls in (("miss_us", "-"), ("hit_us", "--")):
            vals = sorted(r[key]["raw"])
            ax.plot(vals, [i / len(vals) for i in range(len(vals))], ls,
                    label=f"{key[:-3]}, {r['workers']} at once")
    ax.set_xscale("log")
    ax.axvline(1000, color="red", lw=0.8, ls="--")
    ax.set_xlabel("µs per message")
    ax.set_ylabel("fraction")
    ax.legend(fontsize=7)
    ax.set_title("Cache step latency (CDF)")
    lines += ["", save(fig, out, "cache.png")]
    return lines, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True, help="directory of the run's JSON results")
    ap.add_argument("--out", required=True, help="directory for REPORT.md and the plots")
    args = ap.parse_args()
    raw, out = Path(args.raw), Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.png"):
        old.unlink()
    meta = load(raw, "meta.json") or {}
    tens = [load(raw, name) for name in ("held.json", "held_2.json", "held_3.json")]
    h, d = tens[0], load(raw, "delay.json")
    sections = [("1. Fast-path throughput", throughput(load(raw, "throughput.json"), out)),
                ("2. Held concurrency", held(tens, load(raw, "held_19k.json"), out)),
                ("3. Delay precision", delay(d, h, out)),
                ("4. Decoder speed", decoder(load(raw, "json_bench.json"), out)),
                ("5. Cache cost", cache(load(raw, "cache.json"), d, out))]
    # Builds side by side: bench/candidates.sh's run, or the throughput run's own candidates.
    side = (report_candidates.section(load(raw, "candidates.json"))
            or report_candidates.section(load(raw, "throughput.json")))
    if side:
        sections.append(("6. Candidates side by side", (side, [])))
    md = ["# Benchmark report", "", "Written by `./bench/run.sh`; every figure below comes from "
          "the one run described here.", "",
          f"- Date: {meta.get('date', '?')}; commit {meta.get('commit', '?')}",
          f"- Machine: {meta.get('nproc', '?')} cores, {meta.get('cpu', '?')}, "
          f"kernel {meta.get('kernel', '?')}, {meta.get('mem', '?')}",
          f"- Load average when the run began: {meta.get('loadavg', '?')}; other busy processes: "
          f"{meta.get('busy', 'none') or 'none'}. When it ended (the run's own load included): "
          f"{meta.get('loadavg_end', '?')}; other busy processes: "
          f"{meta.get('busy_end', 'none') or 'none'}",
          f"- Tools: {meta.get('tools', '?')}", "", "## Targets", "",
          "| measure | figure | target | result |", "|---|---|---|---|"]
    for _, (_, results) in sections:
        for name, fig_, target, ok in results:
            md.append(f"| {name} | {fig_} | {target} | {verdict(ok)} |")
    for title, (lines, _) in sections:
        md += ["", f"## {title}", ""] + lines
    md += ["", "## Commands", "", "```"] + meta.get("commands", []) + ["```", ""]
    # What limits the missed targets, written by hand after looking at the profiles.
    notes = Path(__file__).resolve().parent / "analysis.md"
    if notes.exists():
        md += [notes.read_text().strip(), ""]
    (out / "REPORT.md").write_text("\n".join(md))
    print(f"report: {out / 'REPORT.md'}")


if __name__ == "__main__":
    main()
