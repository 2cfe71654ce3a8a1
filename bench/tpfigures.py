"""The figures of a throughput run, route by route and server by server: medians over the
rounds, as the report's throughput section and its side-by-side builds show them."""

import statistics

ROUTES = ["healthcheck", "refund", "empty_post"]
# nginx logs nothing; nginx_logged writes one access-log line per POST, as the service does for
# its logged routes, and ran on those routes only.
YARDSTICKS = ["nginx", "nginx_logged"]
# Each route against the nginx doing the same work: requests per second (None: no target) and
# requests per second per server core, which is the inverse ratio of CPU per request.
TP_TARGETS = {"healthcheck": ("nginx", None, 1.0), "refund": ("nginx_logged", 1.0, 1.0),
              "empty_post": ("nginx_logged", 1.0, 1.0)}


def runs_of(tp, route, server):
    return [r for r in tp["runs"] if r["route"] == route and r["server"] == server]


def run_median(tp, route, server, key):
    """The median of one figure over a server's runs of a route; None where it was not recorded
    (a server that did not run the route, or results from before the figure was recorded)."""
    vals = [r[key] for r in runs_of(tp, route, server) if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def figure_text(tp, route, server, key, fmt="{:.1f}"):
    value = run_median(tp, route, server, key)
    return "–" if value is None else fmt.format(value)


def rps_text(tp, route, server):
    """Median req/s with the range over the rounds, or "–" where the server did not run."""
    rps = [r["rps"] for r in runs_of(tp, route, server)]
    if not rps:
        return "–"
    return f"{statistics.median(rps):,.0f} ({min(rps):,.0f}–{max(rps):,.0f})"


def cpu_text(tp, route, server):
    """Median CPU µs/request with its user / system split, or "–" where it was not recorded."""
    user = run_median(tp, route, server, "cpu_user_us_per_request")
    system = run_median(tp, route, server, "cpu_system_us_per_request")
    split = f" ({user:.1f} / {system:.1f})" if None not in (user, system) else ""
    return figure_text(tp, route, server, "cpu_us_per_request") + split
