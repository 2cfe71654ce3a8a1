"""Helpers shared by the benchmark scripts: free loopback ports, a service started with its own
temporary configuration and log directory, a loopback memcached, resident memory, percentiles,
and small HTTP exchanges timed on the monotonic clock. Everything started here is stopped by the
caller's `finally` (the scripts also turn SIGTERM into an exit so that `finally` runs)."""

import getpass
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_BINARY = ROOT / "build" / "bench" / "server_demo_hard"


def exit_on_sigterm():
    """A SIGTERM (from run.sh's trap) unwinds through `finally` blocks like Ctrl-C does."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"process {proc.args[0]} exited early with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


class Service:
    """The service on a free loopback port. Its standard output goes to a file (as a deployment
    would send it somewhere that is read), never to a pipe nobody drains. With stdout="pipe" it
    goes to a pipe that a `cat` drains into the same file as it comes, as a log collector reads
    it: the service then meets a reader that can fall behind, and the file still holds every
    line. `env` adds variables to this process's environment only (a malloc preloaded)."""

    def __init__(self, binary, tmp: Path, memcached_port=None, name="svc", admin=False,
                 stdout="file", env=None):
        self.dir = tmp / name
        (self.dir / "log").mkdir(parents=True)
        self.port = free_port()
        mc_port = memcached_port if memcached_port else free_port()  # free: nothing listens
        self.config = self.dir / "conf.toml"
        self.config.write_text(
            f'[Memcache_server]\nMemcache_host = "127.0.0.1"\nMemcache_port = "{mc_port}"\n'
            f'[Default]\nLog_path = "{self.dir / "log"}"\n'
            f'Listen_addr = "127.0.0.1:{self.port}"\n'
        )
        # The admin listener (metrics and status page), when asked for; None otherwise.
        self.admin_port = free_port() if admin else None
        if admin:
            with open(self.config, "a") as f:
                f.write(f'Admin_addr = "127.0.0.1:{self.admin_port}"\n')
        # The `cat` that drains the pipe, with stdout="pipe"; None when the output is a file.
        self.reader = None
        with open(self.dir / "stdout.txt", "wb") as out, open(self.dir / "stderr.txt", "wb") as err:
            self.proc = subprocess.Popen([str(binary), str(self.config)],
                                         stdout=subprocess.PIPE if stdout == "pipe" else out,
                                         stderr=err, cwd=self.dir,
                                         env={**os.environ, **env} if env else None)
            try:
                if stdout == "pipe":
                    self.reader = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=out)
                    self.proc.stdout.close()  # the reader's end now, not ours
                wait_listening(self.port, self.proc)
            except BaseException:
                self.stop()  # not yet the caller's to stop
                raise

    def first_line(self, timeout=2.0):
        """The first line of standard output, once it is there: through a pipe it reaches the
        file a moment after the service wrote it."""
        deadline = time.monotonic() + timeout
        while True:
            out = (self.dir / "stdout.txt").read_text(errors="replace")
            if "\n" in out or time.monotonic() > deadline:
                return out.split("\n")[0]
            time.sleep(0.02)

    def caching_on(self):
        """A failed start-up probe prints its error (a plain line and a log line) before the
        launch line; with caching on, the launch line comes first."""
        line = self.first_line()
        return line.startswith("[Server] ") and "Launch Server Successfully!" in line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        if self.reader:
            try:
                self.reader.wait(timeout=10)  # ends at the pipe's end, all of it in the file
            except subprocess.TimeoutExpired:
                self.reader.kill()
                self.reader.wait(timeout=10)


class Memcached:
    """A loopback memcached on a free port, for the runs with caching on."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["memcached", "-l", "127.0.0.1", "-p", str(self.port), "-U", "0", "-m", "64", "-u",
             getpass.getuser()],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


def summary(values, digits=3):
    if not values:
        return None
    return {"n": len(values), "p50": round(pct(values, 50), digits),
            "p99": round(pct(values, 99), digits), "max": round(max(values), digits),
            "min": round(min(values), digits)}


def message_request(msg, close=True):
    body = json.dumps({"msg": msg}).encode()
    conn = b"Connection: close\r\n" if close else b""
    return (b"POST / HTTP/1.1\r\nHost: bench\r\n%sContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (conn, len(body), body))


class Response:
    """Collects one HTTP response and says when it is complete (header block plus
    Content-Length bytes), so its time is the time of its last byte, not of the close."""

    def __init__(self):
        self.data = bytearray()
        self.done_at = None

    def feed(self, chunk, now):
        self.data += chunk
        if self.done_at is None and self.complete():
            self.done_at = now

    def complete(self):
        head_end = self.data.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        length = 0
        for line in bytes(self.data[:head_end]).split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        return len(self.data) >= head_end + 4 + length

    def status(self):
        parts = bytes(self.data[:16]).split(b" ", 2)
        return parts[1].decode() if len(parts) > 1 else "none"

    def body(self):
        head_end = self.data.find(b"\r\n\r\n")
        return bytes(self.data[head_end + 4:]) if head_end >= 0 else b""
