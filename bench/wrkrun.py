"""What one wrk run against a server yields: wrk's own figures read from its output, and the CPU
time the server's processes spent over the run, read from /proc just before and just after wrk.
Shared by the throughput rounds, the system-call counts and the runs at fixed rates."""

import os
import re
import subprocess
import time
from pathlib import Path


def child_pids(parent):
    """The children of `parent`, found by their parent pid (the per-task "children" files need a
    kernel option that is not always there)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if stat_fields(entry.name)[1] == str(parent):
                    found.append(int(entry.name))
            except OSError:
                pass  # gone since the listing
    return found


def stat_fields(pid):
    """The fields of /proc/<pid>/stat from the state on (field 3): the command name before it is
    in parentheses and may itself contain spaces and parentheses."""
    text = Path(f"/proc/{pid}/stat").read_text()
    return text[text.rindex(")") + 2:].split()


def cpu_ticks(pids):
    """User and system clock ticks of the processes, all their threads included. Time of reaped
    children (cutime, cstime) counts too, so that a worker nginx replaced mid-run is not lost."""
    user = system = 0
    for pid in pids:
        try:
            f = stat_fields(pid)
        except OSError:
            continue  # exited; its time is now in its parent's cutime/cstime
        user += int(f[11]) + int(f[13])  # fields 14 (utime) and 16 (cutime)
        system += int(f[12]) + int(f[14])  # fields 15 (stime) and 17 (cstime)
    return user, system


def cpu_per_request(before, after, requests, wall_s):
    tick = 1 / os.sysconf("SC_CLK_TCK")
    user, system = (after[0] - before[0]) * tick, (after[1] - before[1]) * tick
    # Cores the server kept busy on average over the run: its CPU seconds per wall second.
    cores = {"cores_used": round((user + system) / wall_s, 3)}
    if not requests:
        return dict.fromkeys(("cpu_us_per_request", "cpu_user_us_per_request",
                              "cpu_system_us_per_request")) | cores
    us = 1e6 / requests
    return {"cpu_us_per_request": round((user + system) * us, 3),
            "cpu_user_us_per_request": round(user * us, 3),
            "cpu_system_us_per_request": round(system * us, 3)} | cores


def parse_wrk(text):
    def number(pattern, default=0.0):
        m = re.search(pattern, text)
        return float(m.group(1)) if m else default

    def ms(value, unit):
        return round(float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit], 3)

    lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)\.000%?\s+([\d.]+)(us|ms|s)", text, re.M)}
    if not lat:
        lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)", text, re.M)}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {
        "rps": number(r"Requests/sec:\s+([\d.]+)"),
        "requests": int(number(r"(\d+) requests in")),
        "non_2xx": int(number(r"Non-2xx or 3xx responses: (\d+)")),
        "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "latency_ms": {"p50": lat.get("50"), "p99": lat.get("99")},
    }


def timed_wrk(command, pids, timeout):
    """Runs wrk and returns its figures with the CPU the processes `pids` spent meanwhile, per
    request and in cores."""
    ticks = cpu_ticks(pids)
    start = time.monotonic()
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout).stdout
    wall = time.monotonic() - start
    result = parse_wrk(out)
    result.update(cpu_per_request(ticks, cpu_ticks(pids), result["requests"], wall))
    return result


def log_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def rotated(servers, rnd):
    """Each round starts one server later, so over the rounds each takes each place in turn."""
    k = rnd % len(servers)
    return servers[k:] + servers[:k]
