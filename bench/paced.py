"""Latency at fixed request rates: wrk with a wait before each request (wrk/paced.lua), so
that the offered load is about a set number of requests per second rather than all the server
can take. Each run records the rate achieved, the p50 and p99 latency and the server's CPU per
request; the builds take turns at each rate, the order rotating from one rate to the next.

The pacing: delay() takes whole milliseconds, so the rate is set by the connections and the mean
wait together. C connections each waiting D ms on average offer C x 1000 / D requests per second.
For a rate R with about N connections (--rate-connections), D = round(N x 1000 / R), at least
1 ms, and C = round(R x D / 1000): R = 1,000 gives 50 connections waiting 50 ms, R = 20,000
gives 40 waiting 2 ms, R = 100,000 gives 100 waiting 1 ms. A connection waits for its reply before
its next wait, so the rate achieved falls short of the offered one by the reply's share of the
cycle, which grows as D shrinks: the results record both."""

from pathlib import Path

from wrkrun import rotated, timed_wrk

SCRIPT = Path(__file__).resolve().parent / "wrk" / "paced.lua"


def pacing(rate, connections):
    """(connections, mean wait in ms, offered req/s) for a total rate and about `connections`."""
    delay = max(1, round(connections * 1000 / rate))
    conns = max(1, round(rate * delay / 1000))
    return conns, delay, conns * 1000 / delay


def paced_command(port, route, rate, args):
    """The wrk command line for one route at one rate."""
    _, path, script, _ = route
    conns, delay, _ = pacing(rate, args.rate_connections)
    return ["wrk", "-t1", f"-c{conns}", f"-d{args.rate_duration}s", "--latency", "--timeout", "2s",
            "-s", str(SCRIPT), f"http://127.0.0.1:{port}{path}", "--", str(delay), str(script)]


def run_paced(server, route, rate, args):
    """One wrk run of a route at a rate against one server, with its CPU per request."""
    conns, delay, offered = pacing(rate, args.rate_connections)
    result = timed_wrk(paced_command(server.port, route, rate, args), server.pids(),
                       args.rate_duration + 30)
    lat = result["latency_ms"]
    print(f"  {server.name:12} {route[0]:12} {rate:>7} req/s offered: {result['rps']:8.0f} req/s "
          f"p50 {lat['p50']} ms p99 {lat['p99']} ms", flush=True)
    return {"route": route[0], "rate": rate, "server": server.name, "connections": conns,
            "delay_ms": delay, "offered_rps": round(offered, 1), **result}


def measure_rates(builds, routes, rates, args):
    """Every route at every rate against every build; at the k-th rate the order starts k builds
    later, as the rounds do."""
    runs = []
    print("fixed rates", flush=True)
    for route in routes:
        for k, rate in enumerate(rates):
            for server in rotated(builds, k):
                runs.append(run_paced(server, route, rate, args))
    return runs
