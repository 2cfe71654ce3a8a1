"""The report's section on builds of the service measured side by side (bench/candidates.sh, or
throughput.py with --candidate): per route, each build's req/s, CPU, ratios to the nginx doing
the same work, system calls and context switches per request; and, when they ran, the latency of
each build at fixed request rates."""

import statistics
from pathlib import Path

from tpfigures import ROUTES, TP_TARGETS, YARDSTICKS, cpu_text, rps_text, run_median

ROOT = str(Path(__file__).resolve().parents[1]) + "/"
# Below this many calls per request a system call is left out of the main ones.
MAIN_CALL_MIN = 0.05


def builds_of(tp):
    """The builds that ran, the default one ("service") first, then the candidates in order."""
    ran = {r["server"] for r in tp["runs"]}
    return [s for s in ["service", *tp["candidates"]] if s in ran]


def ratio_text(num, den):
    return "–" if num is None or not den else f"{num / den:.2f}"


def number_text(value, fmt="{:.1f}"):
    return "–" if value is None else fmt.format(value)


def syscalls_by_run(tp):
    """Per-request counts by (server, route), from the runs under perf stat."""
    return {(r["server"], r["route"]): r["per_request"]
            for r in (tp.get("syscalls") or {}).get("runs", [])}


def calls_text(per):
    """Total system calls per request, with the main ones by name, most frequent first."""
    if not per or per.get("total") is None:
        return "–"
    main = sorted(((v, k) for k, v in per.items()
                   if k not in ("total", "context_switches") and v is not None
                   and v >= MAIN_CALL_MIN), reverse=True)
    names = ", ".join(f"{k} {v:.2f}" for v, k in main)
    return f"{per['total']:.2f}" + (f" ({names})" if names else "")


def switches_text(per):
    value = per and per.get("context_switches")
    return "–" if value is None else f"{value:.2f}"


def paired_text(tp, route, server, base):
    """CPU per request of `server` over `base`'s in the same round, median (min–max) over the
    rounds: the machine's drift from round to round moves both alike, so the ratio shows a
    difference that the spread of either median hides."""
    if server == base:
        return "1 (the base)"
    by_round = {}
    for r in tp["runs"]:
        if r["route"] == route and r["server"] in (server, base) and r.get("cpu_us_per_request"):
            by_round.setdefault(r["round"], {})[r["server"]] = r["cpu_us_per_request"]
    ratios = [v[server] / v[base] for v in by_round.values() if server in v and base in v]
    if not ratios:
        return "–"
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def route_table(tp, route, builds):
    """One route: every build, then the yardsticks that ran it, against the route's nginx."""
    against = TP_TARGETS[route][0]
    calls = syscalls_by_run(tp)
    rps_y = run_median(tp, route, against, "rps")
    cpu_y = run_median(tp, route, against, "cpu_us_per_request")
    lines = ["", f"**{route}**, against {against}:", "",
             f"| candidate | req/s median (min–max) | CPU µs/request (user / system) | "
             f"CPU/request vs {builds[0]}, same round | "
             f"req/s per server core vs {against} | req/s vs {against} | "
             "system calls per request: total (main ones) | context switches per request |",
             "|---|---|---|---|---|---|---|---|"]
    for server in builds + YARDSTICKS:
        if run_median(tp, route, server, "rps") is None:
            continue  # nginx_logged on healthcheck
        per = calls.get((server, route))
        lines.append(
            f"| {server} | {rps_text(tp, route, server)} | {cpu_text(tp, route, server)} | "
            f"{paired_text(tp, route, server, builds[0])} | "
            f"{ratio_text(cpu_y, run_median(tp, route, server, 'cpu_us_per_request'))} | "
            f"{ratio_text(run_median(tp, route, server, 'rps'), rps_y)} | {calls_text(per)} | "
            f"{switches_text(per)} |")
    return lines


def intro(tp, builds):
    output = ("through a pipe that a `cat` drains into a file, as a log collector reads it"
              if tp.get("stdout") == "pipe" else "to a file")
    lines = [f"Builds of the service in the same rounds as nginx: {tp['rounds']} rounds of "
             f"{tp['duration_s']} s, {tp['connections']} connections, the order rotating each "
             f"round; each build's standard output {output}. Medians over the rounds (min–max "
             "in brackets). Req/s per server core against nginx is nginx's CPU µs/request over "
             "the build's; req/s against nginx is the build's over nginx's. The yardsticks' own "
             "rows close each table.", ""]
    for name in builds:
        build = tp["candidates"].get(name) or {"binary": tp["binaries"].get(name, "?"), "env": {}}
        env = ", ".join(f"{k}={v}" for k, v in build["env"].items())
        lines.append(f"- {name}: `{build['binary'].replace(ROOT, '')}`"
                     + (f", with {env}" if env else ""))
    return lines


def syscalls_note(tp):
    sc = tp.get("syscalls")
    if not sc:
        return ["", "System calls per request: not counted (throughput.py --syscalls)."]
    refused = [key for key, event in sc["events"].items() if event is None]
    return ["", f"System calls and context switches: one run of {sc['duration_s']} s per server "
            "and route after the rounds, under `perf stat -e <events> -p <the server's pids>` for "
            "the length of wrk, divided by the requests wrk completed; the main ones are those "
            f"made at least {MAIN_CALL_MIN} times per request. The tracepoints slow the server, "
            "so these runs are not among the rounds above."
            + (f" Not counted here (perf refused the event): {', '.join(refused)}."
               if refused else "")]


def rates_table(tp, builds):
    rates = tp.get("rates")
    if not rates:
        return []
    lines = ["", f"Latency at fixed rates: {rates['duration_s']} s per run, the builds in turn, the "
             "order rotating from one rate to the next. Each connection waits before every request "
             "a random whole number of milliseconds from 0 to twice its mean wait "
             "(bench/wrk/paced.lua), so C connections with a mean wait of D ms offer "
             "C × 1000 / D req/s; a connection waits for its reply before its next wait, so a "
             "slower reply lowers the rate achieved rather than queueing requests. Latency: "
             "request sent to last byte, wrk --latency.", "",
             "| route | rate (connections × mean wait) | build | achieved req/s | p50 ms | "
             "p99 ms | CPU µs/req |", "|---|---|---|---|---|---|---|"]
    order = {name: k for k, name in enumerate(builds)}
    runs = sorted(rates["runs"], key=lambda r: (ROUTES.index(r["route"]), r["rate"],
                                                order.get(r["server"], len(order))))
    for r in runs:
        lat = r["latency_ms"]
        lines.append(f"| {r['route']} | {r['rate']:,} ({r['connections']} × {r['delay_ms']} ms) | "
                     f"{r['server']} | {r['rps']:,.0f} | {number_text(lat['p50'], '{:.3f}')} | "
                     f"{number_text(lat['p99'], '{:.3f}')} | {number_text(r['cpu_us_per_request'])} |")
    return lines


def section(tp):
    """The section's lines, or None when the run measured no candidates."""
    if not tp or not tp.get("candidates"):
        return None
    builds = builds_of(tp)
    lines = intro(tp, builds)
    for route in ROUTES:
        lines += route_table(tp, route, builds)
    return lines + syscalls_note(tp) + rates_table(tp, builds)
