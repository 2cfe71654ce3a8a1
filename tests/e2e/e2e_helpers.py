"""Helpers the end-to-end tests share: posting messages and raw bodies, reading the request count,
checking replies, log lines and the process, and talking to memcached directly.
A plain module, so test files import from it and never from each other."""

import concurrent.futures
import fcntl
import hashlib
import hmac
import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import uuid
from pathlib import Path

from conftest import DIGEST_KEY
from raw_http import post as post_request

TOLERANCE = 1.5  # seconds either way: the machines are shared and noisy
LONG, SHORT = 5.0, 1.0

# What the service answers and prints about admission.
BUSY = (503, "503 too busy\n")
COMPUTING = "New connection coming...\n"
REFUSED = "Up to MAX connection limit...\n"

# Log lines. The local time every line is stamped with; a line of the service logger (standard
# output and server.log) and a line of the plain stamped one (standard error, fatal start-up
# errors), each with the stamp as group 1 and the message as group 2.
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
MYLOG_LINE = re.compile(rf"\[Server\] ({STAMP}) ([^\n]*)\n")
STAMPED_LINE = re.compile(rf"({STAMP}) ([^\n]*)\n")
LAUNCH = "Launch Server Successfully!"


def lines(text: str) -> list[str]:
    """The text cut after each line feed (and only there), each line keeping its line feed."""
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


def mylog_lines(text: str) -> list[str]:
    """The service logger's lines of an output, each checked against the full line format."""
    found = [line for line in lines(text) if line.startswith("[Server] ")]
    for line in found:
        mylog_message(line)
    return found


def mylog_message(line: str) -> str:
    """The message of one whole service logger line, its format checked."""
    found = MYLOG_LINE.fullmatch(line)
    assert found, repr(line)
    return found.group(2)


def digest(msg: str, key: str = DIGEST_KEY) -> str:
    return hmac.new(key.encode(), msg.encode(), hashlib.md5).hexdigest()


def fresh(tag: str) -> str:
    """A message no other test or earlier run has sent."""
    return f"{tag}-{uuid.uuid4().hex}"


def message_request(msg: str) -> bytes:
    """The bytes of a POST of a message, for tests that send by hand."""
    return post_request(json.dumps({"msg": msg}))


def post(port: int, msg: str, timeout=40.0):
    """Posts a message; returns (status, body, seconds until the reply)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        start = time.monotonic()
        conn.request("POST", "/", body=json.dumps({"msg": msg}))
        reply = conn.getresponse()
        return reply.status, reply.read().decode(), time.monotonic() - start
    finally:
        conn.close()


def post_body(port: int, body: bytes, timeout=10.0):
    """Posts `body` as it is (any document, or none); returns (status, reply body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/", body=body)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def post_all(requests):
    """Posts (port, msg) pairs all at once; returns their results in the same order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(requests)) as pool:
        futures = [pool.submit(post, port, msg) for port, msg in requests]
        return [f.result(timeout=60) for f in futures]


def assert_answered(result, msg, after):
    """A result of post(): the message's digest, after about `after` seconds."""
    status, body, took = result
    assert (status, body) == (200, digest(msg)), (msg, result)
    assert abs(took - after) < TOLERANCE, f"{msg!r} took {took:.2f} s, expected about {after} s"


def timed(call, *args):
    """What call(*args) returns, and the seconds it took."""
    start = time.monotonic()
    result = call(*args)
    return result, time.monotonic() - start


def wait_for(predicate, timeout: float = 3.0, interval: float = 0.05) -> bool:
    """Polls `predicate` until it holds or `timeout` seconds have passed; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def health(port: int) -> int:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/healthcheck")
        body = conn.getresponse().read().decode()
    finally:
        conn.close()
    assert body.startswith("Request Count : "), body
    return int(body.split(": ")[1])


def wait_idle(port: int, timeout=5.0) -> bool:
    return wait_for(lambda: health(port) == 0, timeout)


def assert_alive(svc, settle=0.0):
    """The service process is still running, `settle` seconds from now."""
    time.sleep(settle)
    assert svc.proc.poll() is None, f"service ended: {svc.proc.returncode}\n{svc.stderr()[-4000:]}"


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def instrumented(pid: int) -> bool:
    """True for a sanitizer build: its allocator keeps freed memory in quarantine and never gives
    it back, so resident memory says nothing about leaks there."""
    return "libasan" in Path(f"/proc/{pid}/maps").read_text()


# --- A standard output the test reads only when it says so ----------------------------------------

PIPE_SIZE = 4096  # the smallest pipe the kernel allows: a few kilobytes of lines fill it


class PipeReader:
    """The read end of the service's standard output, read only when the test says so."""

    def __init__(self, fd: int):
        self.fd = fd
        os.set_blocking(fd, False)
        self.data = bytearray()

    def read_until(self, done, timeout: float):
        deadline = time.monotonic() + timeout
        while not done(bytes(self.data)):
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"output so far ends with: {bytes(self.data[-300:])!r}"
            ready, _, _ = select.select([self.fd], [], [], min(remaining, 0.1))
            if ready:
                chunk = os.read(self.fd, 1 << 20)
                assert chunk, "standard output closed"
                self.data += chunk

    def lines(self):
        return bytes(self.data).split(b"\n")[:-1]


def start_with_stdout_pipe(make_service, blocking: bool, extra="", wrapper=()):
    """Starts a service whose standard output is a small pipe; returns it with the pipe's reader.
    `extra` adds settings to [Default]; `wrapper` is a command to start it through."""
    svc = make_service(extra=extra, start=False)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    os.set_blocking(write_end, blocking)
    try:
        svc.start(stdout=write_end, wait=False, wrapper=wrapper)
    finally:
        os.close(write_end)
    out = PipeReader(read_end)
    out.read_until(lambda d: LAUNCH.encode() + b"\n" in d, 10)
    svc.wait_listening()
    return svc, out

# --- The admin listener's metrics ----------------------------------------------------------------

SAMPLE = re.compile(r'^([a-zA-Z_:][\w:]*)(?:\{(.*)\})? (\S+)$')


def parse_metrics(text: str):
    """{(name, ((label, value), ...)): value} of a /metrics text."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def scrape(admin_port: int, conn: http.client.HTTPConnection = None):
    """The samples of one /metrics scrape, on a new connection or on `conn` (kept open)."""
    if conn is not None:
        conn.request("GET", "/metrics")
        reply = conn.getresponse()
        text = reply.read().decode()
    else:
        with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/metrics", timeout=5) as reply:
            text = reply.read().decode()
    assert reply.status == 200
    assert reply.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return parse_metrics(text)


def metric_value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


# --- Load from another process -------------------------------------------------------------------


def flood(port: int, path: str, connections: int, seconds: float) -> int:
    """GETs `path` over and over on `connections` keep-alive connections for `seconds`; how many
    replies came. Run it in a process of its own (start_flood), so the test's own timing is not
    held up by these threads."""
    request = f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode()
    end = time.monotonic() + seconds
    counts = [0] * connections

    def loop(i):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            data = b""
            while time.monotonic() < end:
                s.sendall(request)
                while b"\r\n\r\n" not in data:
                    data += s.recv(65536)
                head, _, data = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
                while len(data) < length:
                    data += s.recv(65536)
                data = data[length:]
                counts[i] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts)


def start_flood(port: int, path: str, connections: int, seconds: float) -> subprocess.Popen:
    """flood() in a child process, which prints its count and ends after `seconds`."""
    code = (f"from e2e_helpers import flood\n"
            f"print(flood({port}, {path!r}, {connections}, {seconds}))")
    return subprocess.Popen([sys.executable, "-c", code], cwd=Path(__file__).parent,
                            stdout=subprocess.PIPE, text=True)


# --- Talking to memcached directly ---------------------------------------------------------------


def mc_command(port: int, command: bytes, ends: tuple) -> bytes:
    """Sends one command to memcached and reads its reply up to one of the `ends` markers."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(command)
        reply = b""
        while not reply.endswith(ends):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply


def mc_get(port: int, key: str):
    """The value memcached holds under `key` (text), or None."""
    reply = mc_command(port, b"get " + key.encode() + b"\r\n", (b"END\r\n", b"ERROR\r\n"))
    if reply == b"END\r\n":
        return None
    header, _, rest = reply.partition(b"\r\n")
    assert header.startswith(b"VALUE ") and rest.endswith(b"\r\nEND\r\n"), reply
    return rest[: -len(b"\r\nEND\r\n")].decode()


def mc_stats(port: int) -> dict:
    reply = mc_command(port, b"stats\r\n", (b"END\r\n",))
    lines = [line for line in reply.decode().splitlines() if line.startswith("STAT ")]
    return {name: value for _, name, value in (line.split(" ", 2) for line in lines)}
