"""Helpers the end-to-end tests share: posting messages and reading the request count, talking to
memcached directly, a memcached process of a test's own, and fixtures that close what they made.
A plain module, so test files import from it and never from each other."""

import concurrent.futures
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import subprocess
import time
import uuid

from conftest import DIGEST_KEY, free_port

TOLERANCE = 1.5  # seconds either way: the machines are shared and noisy
LONG, SHORT = 5.0, 1.0
MEMCACHED_BIN = shutil.which("memcached") or "/usr/bin/memcached"


def digest(msg: str) -> str:
    return hmac.new(DIGEST_KEY.encode(), msg.encode(), hashlib.md5).hexdigest()


def fresh(tag: str) -> str:
    """A message no other test or earlier run has sent."""
    return f"{tag}-{uuid.uuid4().hex}"


def post(port: int, msg: str):
    """Posts a message; returns (status, body, seconds until the reply)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=40)
    try:
        start = time.monotonic()
        conn.request("POST", "/", body=json.dumps({"msg": msg}))
        reply = conn.getresponse()
        return reply.status, reply.read().decode(), time.monotonic() - start
    finally:
        conn.close()


def post_all(requests):
    """Posts (port, msg) pairs all at once; returns their results in the same order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(requests)) as pool:
        futures = [pool.submit(post, port, msg) for port, msg in requests]
        return [f.result(timeout=60) for f in futures]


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
        return int(conn.getresponse().read().decode().split(": ")[1])
    finally:
        conn.close()


def wait_idle(port: int, timeout=5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if health(port) == 0:
            return True
        time.sleep(0.05)
    return False


def closing_all(make):
    """Body of a factory fixture: yields a factory that passes its arguments to `make`, then
    closes everything made."""
    made = []

    def factory(*args):
        made.append(make(*args))
        return made[-1]

    yield factory
    for thing in made:
        thing.close()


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


class Memcached:
    """A memcached process of the test's own on a loopback port; can be killed and restarted."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.proc = None

    def start(self):
        args = [MEMCACHED_BIN, "-l", "127.0.0.1", "-p", str(self.port), "-U", "0", "-m", "64"]
        args += ["-u", "root"] if os.geteuid() == 0 else []
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
        self.stop()
        raise AssertionError(f"memcached did not start on port {self.port}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=5)
