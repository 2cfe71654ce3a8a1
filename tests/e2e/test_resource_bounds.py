"""What clients can make the service hold is given back or bounded: a client that hangs up while
its reply waits for a stalled standard output gives its descriptor back, a request keeps only what
it still needs (its log line, its decoded message), freed memory goes back to the system, and one
byte budget bounds the request bytes of all connections together."""

import concurrent.futures
import fcntl
import json
import os
import select
import shutil
import socket
import threading
import time

import pytest

from e2e_helpers import (MYLOG_LINE, health, instrumented, open_fds, rss_mib, start_with_stdout_pipe,
                         wait_for)
from raw_http import Conn, post as post_request

MIB = 1 << 20
PRLIMIT = shutil.which("prlimit")


def refund_body(refund_id: str) -> bytes:
    return json.dumps({"refund_id": refund_id}).encode()


def send_and_hang_up(port: int, body: bytes):
    """Posts `body` and closes the connection at once, without waiting for the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(post_request(body))


def health_within(port: int, seconds: float) -> bool:
    """True when "/healthcheck" on a new connection answers within `seconds`."""
    start = time.monotonic()
    try:
        health(port)
    except OSError:
        return False
    return time.monotonic() - start < seconds


def refund_ids_logged(data: bytes, prefix: str):
    """The refund identifiers of the service logger's lines in `data`; every line must be whole."""
    found = []
    for line in data.split(b"\n")[:-1]:
        if not line.startswith(b"[Server] "):
            continue
        match = MYLOG_LINE.fullmatch(line.decode() + "\n")
        assert match, f"not a whole line: {line[:200]!r}"
        if match.group(2).startswith(prefix):
            found.append(match.group(2))
    return found


@pytest.mark.skipif(PRLIMIT is None, reason="prlimit (util-linux) is not installed")
def test_clients_that_hang_up_while_their_line_waits_give_their_descriptors_back(make_service):
    svc, out = start_with_stdout_pipe(make_service, blocking=True,
                                      wrapper=(PRLIMIT, "--nofile=256:256", "--"))
    idle_fds = open_fds(svc.proc.pid)
    # Standard output stalls: the pipe fills up with the first lines and nobody reads it.
    ids = [f"gone-{i:03d}" for i in range(200)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        list(pool.map(lambda i: send_and_hang_up(svc.port, refund_body(i)), ids))
    assert wait_for(lambda: open_fds(svc.proc.pid) <= idle_fds + 10, timeout=3), (
        f"{open_fds(svc.proc.pid)} descriptors open, {idle_fds} when idle")
    assert health_within(svc.port, 1.0)
    # Once standard output takes lines again, every refund's line is there, whole.
    out.read_until(lambda d: all(f"Refund ID: {i}".encode() in d for i in ids), 30)
    logged = refund_ids_logged(bytes(out.data), "Refund ID: gone-")
    assert sorted(logged) == sorted(f"Refund ID: {i}" for i in ids)
    assert wait_for(lambda: sorted(refund_ids_logged(
        (svc.log_dir / "server.log").read_bytes(), "Refund ID: gone-")) == sorted(logged), 5)


def discard_available(fd: int):
    """Reads and drops whatever the (non-blocking) pipe holds right now."""
    try:
        while os.read(fd, 1 << 20):
            pass
    except BlockingIOError:
        pass


def post_and_read(port: int, body: bytes, sent=None, timeout=90):
    """Posts `body` and waits for the reply; its status. `sent` is released once the request is."""
    with Conn(port, timeout=timeout) as c:
        c.send(post_request(body))
        if sent is not None:
            sent.release()
        return c.response().status


def rss_settles_near(pid: int, target_mib: float, seconds: float) -> float:
    """Resident memory once it has come within 64 MiB of `target_mib`, or after `seconds`."""
    wait_for(lambda: rss_mib(pid) < target_mib + 64, timeout=seconds, interval=0.2)
    return rss_mib(pid)


def rss_when_still(pid: int, seconds=10.0) -> float:
    """Resident memory once it has stopped growing for a second (the requests have all arrived)."""
    last, deadline = rss_mib(pid), time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = rss_mib(pid)
        if now <= last + 1:
            return now
        last = now
    return last


# A refund waiting for its log line keeps only that line, and memory goes back to the system once
# the burst is over, whether the lines waited (standard output stalled) or flowed.
@pytest.mark.parametrize("stalled", [True, False], ids=["stdout stalled", "stdout flowing"])
def test_large_refunds_keep_only_their_lines_and_give_memory_back(make_service, stalled):
    count, size = 50, 4 * MIB
    svc, out = start_with_stdout_pipe(make_service, blocking=True,
                                      extra=f"Max_buffered_size = {512 * MIB}\n")
    pid = svc.proc.pid
    idle = rss_mib(pid)
    bodies = [refund_body(f"{i:02d}" + "a" * size) for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        replies = [pool.submit(post_and_read, svc.port, body) for body in bodies]
        if stalled:
            held = rss_when_still(pid) - idle
            print(f"resident memory with {count} lines of {size >> 20} MiB waiting: +{held:.0f} MiB")
            if not instrumented(pid):
                assert held < 1.5 * count * size / MIB
        # Standard output takes lines again (or always did): every refund is answered.
        fcntl.fcntl(out.fd, fcntl.F_SETPIPE_SZ, MIB)  # megabytes of lines go through it now
        while not all(r.done() for r in replies):
            select.select([out.fd], [], [], 0.05)
            discard_available(out.fd)
        assert [r.result() for r in replies] == [200] * count
    settled = rss_settles_near(pid, idle, 5)
    print(f"resident memory {idle:.0f} MiB idle, {settled:.0f} MiB after the burst")
    if not instrumented(pid):
        assert settled < idle + 64


# A message waiting for a slot keeps only its decoded message; after the burst the memory goes back.
def test_large_messages_waiting_for_a_slot_keep_only_the_message(make_service):
    count, size = 40, 8 * MIB
    svc = make_service(extra=f"Max_buffered_size = {1024 * MIB}\n")
    pid = svc.proc.pid
    idle = rss_mib(pid)
    bodies = [json.dumps({"msg": f"{i:02d}" + "m" * size}).encode() for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        sent = threading.Semaphore(0)
        replies = [pool.submit(post_and_read, svc.port, body, sent) for body in bodies]
        for _ in bodies:
            assert sent.acquire(timeout=60)
        # At most all of them are inside now (on a busy machine the first ones may be done).
        held = rss_when_still(pid) - idle
        print(f"resident memory with {count} messages of {size >> 20} MiB inside: +{held:.0f} MiB")
        if not instrumented(pid):
            assert held < 1.5 * count * size / MIB
        statuses = [r.result(timeout=60) for r in replies]
    # Those that waited longer than the wait for a slot got 503 (none when a slow machine spread
    # the arrivals out).
    assert set(statuses) <= {200, 503} and statuses.count(200) >= 5, statuses
    settled = rss_settles_near(pid, idle, 5)
    print(f"resident memory {idle:.0f} MiB idle, {settled:.0f} MiB after the burst")
    if not instrumented(pid):
        assert settled < idle + 64


def send_head_part(port: int, size: int) -> Conn:
    """Opens a connection and sends `size` bytes of a head that does not end yet."""
    c = Conn(port, timeout=10)
    c.send(b"GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + b"p" * size)
    return c


# With the budget spent by unfinished large heads, a newcomer's large head is still taken in: the
# head that stalled longest gives way (503 and close), never the newcomer. Small requests on new
# connections are answered at once, and the heads that were not cut are served when they end.
def test_byte_budget_cuts_the_stalled_holder_not_the_newcomer(make_service):
    svc = make_service(extra=f"Max_body_size = {MIB}\nMax_buffered_size = {3 * MIB}\n")
    heads = []
    try:
        for _ in range(8):
            heads.append(send_head_part(svc.port, 600 * 1024))
            time.sleep(0.1)  # each stalls for a while before the next comes
        for c in heads:
            c.sock.settimeout(0.5)
        cut = []
        for i, c in enumerate(heads):
            try:
                reply = c.response()
            except socket.timeout:
                continue  # taken in, waiting for the rest of its head
            assert reply.status == 503 and reply.header("connection") == "close", reply.status
            assert reply.body == b"503 Service Unavailable: request buffers are full\n"
            cut.append(i)
        assert cut, "the budget cut no stalled head"
        assert cut == list(range(len(cut))), f"heads cut {cut}: the oldest go first"
        assert len(cut) < len(heads), "the newest head was cut"
        assert health_within(svc.port, 1.0)
        with Conn(svc.port) as c:
            c.send(post_request(refund_body("small")))
            assert c.response().status == 200
        for c in heads[len(cut):]:
            c.sock.settimeout(10.0)
            c.send(b"\r\n\r\n")
            assert c.response().status == 200
    finally:
        for c in heads:
            c.sock.close()


def test_budget_smaller_than_a_largest_body_stops_start_up(make_service):
    svc = make_service(extra=f"Max_body_size = {4 * MIB}\nMax_buffered_size = {4 * MIB}\n",
                       start=False)
    svc.start(wait=False)
    assert svc.wait_exit() == 1
    assert "Default.Max_buffered_size must be at least" in svc.stderr(), svc.stderr()
