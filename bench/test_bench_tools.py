"""The benchmark tooling's own arithmetic and parsing, which a wrong figure in the report would
otherwise be the first sign of: candidate arguments, the pacing of runs at fixed rates, perf's
counts, and the report from results with and without candidates. No server is started.
Run: /usr/bin/python3 -m pytest -q bench/test_bench_tools.py"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import paced  # noqa: E402
import perfcount  # noqa: E402
import throughput  # noqa: E402


@pytest.mark.parametrize("text, name, env", [
    ("a=/bin/x", "a", {}),
    ("je.1=/bin/x,LD_PRELOAD=/lib/libj.so,MALLOC_CONF=", "je.1",
     {"LD_PRELOAD": "/lib/libj.so", "MALLOC_CONF": ""}),
    ("b=/bin/x,A=1=2", "b", {"A": "1=2"}),
])
def test_candidate_parsed(text, name, env):
    assert throughput.parse_candidate(text) == (name, "/bin/x", env)


@pytest.mark.parametrize("text", ["=/bin/x", "a", "a/b=/bin/x", "a=/bin/x,NOVALUE", "a=/bin/x,=1"])
def test_candidate_refused(text):
    with pytest.raises(argparse.ArgumentTypeError):
        throughput.parse_candidate(text)


@pytest.mark.parametrize("rate, expected", [
    (1000, (50, 50)), (20000, (40, 2)), (100000, (100, 1)), (3000, (51, 17)), (10, (50, 5000)),
])
def test_pacing_offers_about_the_rate(rate, expected):
    conns, delay, offered = paced.pacing(rate, 50)
    assert (conns, delay) == expected
    assert delay >= 1 and offered == conns * 1000 / delay
    assert abs(offered - rate) / rate < 0.05


def test_perf_counts_parsed():
    text = ("# started on Fri Dec 18 09:14:07 2026\n\n"
            "1234,,raw_syscalls:sys_enter,1000,100.00,,\n"
            "<not supported>,,syscalls:sys_enter_io_uring_enter,0,100.00,,\n"
            "56,,context-switches,1000,100.00,,\n")
    counts = perfcount.parse_counts(text)
    per = perfcount.per_request(counts, 100)
    assert per["total"] == 12.34 and per["context_switches"] == 0.56
    assert per["io_uring_enter"] is None and per["futex"] is None


def run(server, route, rps, cpu, rnd=0):
    return {"round": rnd, "server": server, "route": route, "rps": rps, "requests": rps * 2,
            "non_2xx": 0, "socket_errors": 0, "latency_ms": {"p50": 0.5, "p99": 2.0},
            "cpu_us_per_request": cpu, "cpu_user_us_per_request": cpu / 2,
            "cpu_system_us_per_request": cpu / 2, "cores_used": 0.5}


def old_layout():
    """A throughput JSON as the rounds wrote it before candidates existed."""
    runs = [run(s, r, 30000, 20.0) for r in ("healthcheck", "refund", "empty_post")
            for s in ("service", "nginx")]
    runs += [run("nginx_logged", r, 25000, 16.0) for r in ("refund", "empty_post")]
    return {"connections": 50, "duration_s": 2, "rounds": 1, "admin": False,
            "binaries": {"service": "/x"}, "runs": runs}


def render(tmp, files):
    raw, out = tmp / "raw", tmp / "out"
    raw.mkdir()
    for name, data in files.items():
        (raw / name).write_text(json.dumps(data))
    subprocess.run([sys.executable, str(HERE / "report.py"), "--raw", str(raw), "--out",
                    str(out)], check=True, capture_output=True, timeout=120)
    return (out / "REPORT.md").read_text()


def test_report_without_candidates(tmp_path):
    md = render(tmp_path, {"throughput.json": old_layout()})
    assert "## 1. Fast-path throughput" in md and "Candidates side by side" not in md


def test_report_with_candidates(tmp_path):
    tp = old_layout()
    tp["runs"] = [r | {"server": "glibc"} if r["server"] == "service" else r for r in tp["runs"]]
    tp["runs"].append(run("glibc", "refund", 20000, 32.0, rnd=1))  # median 25,000, CPU 26
    per = dict.fromkeys(k for k, _ in perfcount.EVENTS) | {"total": 4.0, "recvfrom": 2.0,
                                                           "context_switches": 0.25}
    tp |= {"stdout": "pipe", "candidates": {"glibc": {"binary": "/x", "env": {"A": "1"}}},
           "syscalls": {"duration_s": 2, "events": {k: e for k, e in perfcount.EVENTS},
                        "runs": [{"server": "glibc", "route": "refund", "requests": 1,
                                  "rps": 1, "per_request": per}]},
           "rates": {"duration_s": 2, "rates": [1000], "runs": [
               {"route": "refund", "rate": 1000, "server": "glibc", "connections": 50,
                "delay_ms": 50, "offered_rps": 1000.0, **run("glibc", "refund", 990, 40.0)}]}}
    md = render(tmp_path, {"throughput.json": old_layout(), "candidates.json": tp})
    side = md.split("## 6. Candidates side by side")[1]
    # refund: nginx_logged 16 µs and 25,000 req/s against glibc's medians of 26 µs and 25,000.
    assert "| glibc | 25,000 (20,000–30,000) | 26.0 (13.0 / 13.0) | 1 (the base) | 0.62 | 1.00 | " \
           "4.00 (recvfrom 2.00) | 0.25 |" in side
    # Paired by round: nginx_logged ran in round 0 only, against glibc's 20 µs there (16 / 20), not
    # against glibc's median over both rounds (16 / 26).
    assert "| 16.0 (" in side and "| 0.80 (0.80–0.80) | 1.00 |" in side
    assert "| refund | 1,000 (50 × 50 ms) | glibc | 990 | 0.500 | 2.000 | 40.0 |" in side
    assert "with A=1" in side
