"""System calls and context switches of a server's processes over one wrk run, counted by
`perf stat -p` attached for the run's duration and divided by the requests wrk completed. The
tracepoints cost the server time on every call they count, so these runs are kept apart from the
runs whose CPU per request is reported."""

import signal
import subprocess
import time
from pathlib import Path

# Each figure's key in the results and the perf event that counts it: every system call, the
# ones the serving and logging paths make, and the switches of the server's threads.
EVENTS = [
    ("total", "raw_syscalls:sys_enter"),
    ("recvfrom", "syscalls:sys_enter_recvfrom"),
    ("sendmsg", "syscalls:sys_enter_sendmsg"),
    ("sendto", "syscalls:sys_enter_sendto"),
    ("writev", "syscalls:sys_enter_writev"),
    ("write", "syscalls:sys_enter_write"),
    ("futex", "syscalls:sys_enter_futex"),
    ("epoll_wait", "syscalls:sys_enter_epoll_wait"),
    ("io_uring_enter", "syscalls:sys_enter_io_uring_enter"),
    ("read", "syscalls:sys_enter_read"),
    ("context_switches", "context-switches"),
]


def parse_counts(text):
    """Event name to count from `perf stat -x,` output; an event perf could not count
    ("<not supported>", "<not counted>") maps to None."""
    counts = {}
    for line in text.splitlines():
        fields = line.split(",")
        if line.startswith("#") or len(fields) < 3:
            continue
        try:
            counts[fields[2]] = int(float(fields[0]))
        except ValueError:
            counts[fields[2]] = None
    return counts


def usable_events():
    """The events perf counts on this machine. One unknown tracepoint makes perf refuse the
    whole list, so each is tried on its own, once: a kernel without it, or a user without the
    right to trace, leaves it out, and its figure is recorded as None."""
    usable = []
    for _, event in EVENTS:
        try:
            done = subprocess.run(["perf", "stat", "-x,", "-e", event, "true"],
                                  capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0 and parse_counts(done.stderr).get(event) is not None:
            usable.append(event)
    return usable


class PerfStat:
    """`perf stat` attached to running processes until stop(), its counts written to `out`."""

    def __init__(self, events, pids, out: Path):
        self.out = out
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x,", "-o", str(out), "-e", ",".join(events), "-p",
             ",".join(str(p) for p in pids)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # perf opens the file, then attaches: counting starts a moment later, and requests sent
        # before it would be divided among calls not counted.
        deadline = time.monotonic() + 5
        while not out.exists() and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)

    def stop(self):
        """Ends the count (perf writes its totals on SIGINT) and returns them by event name;
        empty if perf had already failed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        return parse_counts(self.out.read_text()) if self.out.exists() else {}


def per_request(counts, requests):
    """Each figure of EVENTS per request, None where perf did not count its event."""
    return {key: round(counts[event] / requests, 3)
            if requests and counts.get(event) is not None else None
            for key, event in EVENTS}
