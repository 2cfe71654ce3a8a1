"""Faults and abuse end to end: a cache that dies, stalls, talks nonsense, hangs up or cannot be
reached while messages are in flight, and clients that leave at once, leave while their digest
is computed, hold half-sent requests open, never read their replies, or trickle their body in.
Through all of it every message gets its digest (or, past the admission wait, "503 too busy"),
every slot and count comes back, and the process stays up and gives back its descriptors and
memory.

Every test has its own service (and cache), so the slow ones run side by side."""

import collections
import concurrent.futures
import json
import os
import socket
import struct
import time

import pytest

from conftest import MEMCACHED_BIN
from e2e_helpers import (BUSY, COMPUTING, LONG, REFUSED, SHORT, TOLERANCE, assert_alive,
                         assert_answered, digest, fresh, health, instrumented, mc_get,
                         message_request, open_fds, post, post_all, rss_mib, timed, wait_for,
                         wait_idle)
from memcached_fakes import BROKEN_CACHES, UNREACHABLE
from raw_http import Conn, post as post_bytes

REFUND_OK = (200, b"Success Get Refund ID")
SLOTS = 5  # messages worked on at once
MEMORY_SLACK_MIB = 50  # resident memory a load may leave behind once it is over

needs_memcached = pytest.mark.skipif(
    not os.access(MEMCACHED_BIN, os.X_OK), reason="memcached not installed"
)


# --- Watching the process and the clients --------------------------------------------------------


def quiet_fds(pid: int) -> int:
    """The service's open descriptors once the count has held still for a moment: a client that
    has just gone (the fixture's readiness check, say) may still be open on the service's side,
    and counting it would make the baseline one too high."""
    last = open_fds(pid)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = open_fds(pid)
        if now == last:
            break
        last = now
    return last


def fds_settle(svc, at_most: int) -> int:
    """The service's open descriptors, polled until they are at most `at_most` (closing a gone
    client's connection may take the service a moment)."""
    wait_for(lambda: open_fds(svc.proc.pid) <= at_most, 3)
    return open_fds(svc.proc.pid)


def assert_memory_back(pid: int, base_mib: float, what: str):
    rss = rss_mib(pid)
    print(f"resident memory {what}: {base_mib:.1f} MiB before, {rss:.1f} after")
    if not instrumented(pid):
        assert rss < base_mib + MEMORY_SLACK_MIB, (base_mib, rss)


def abort(sock: socket.socket):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def assert_answered_in_rounds(msgs, results, rounds):
    """Each message got its digest, `SLOTS` at a time: the k-th five after about k long delays."""
    assert [(s, b) for s, b, _ in results] == [(200, digest(m)) for m in msgs]
    times = sorted(took for _, _, took in results)
    for k in range(rounds):
        for took in times[k * SLOTS : (k + 1) * SLOTS]:
            assert abs(took - (k + 1) * LONG) < TOLERANCE, times


def assert_all_slots_free(svc):
    """Five new messages are served together, after one long delay: no slot was lost."""
    msgs = [fresh("after") for _ in range(SLOTS)]
    assert_answered_in_rounds(msgs, post_all([(svc.port, m) for m in msgs]), 1)


# --- A cache that misbehaves after the probe -----------------------------------------------------


@pytest.mark.parametrize("mode", list(BROKEN_CACHES))
def test_broken_cache_under_load_costs_only_the_long_delay(make_service, broken_memcached, mode):
    fake = broken_memcached(mode)
    svc = make_service(mc_port=fake.port)
    assert svc.stdout().count("\n") == 1, "the probe should have succeeded: " + svc.stdout()
    fds = quiet_fds(svc.proc.pid)  # the probe's connection is among them, idle
    msgs = [fresh(mode) for _ in range(2 * SLOTS)]
    assert_answered_in_rounds(msgs, post_all([(svc.port, m) for m in msgs]), 2)
    assert wait_idle(svc.port)
    # Each message was looked up once and then added once, with its digest, however the
    # server failed.
    expected = collections.Counter()
    for m in msgs:
        expected[f"gets {m}\r\n".encode()] += 1
        expected[f"add {m} 0 0 32\r\n{digest(m)}\r\n".encode()] += 1
    with fake.lock:
        if mode == UNREACHABLE:  # only the first lookup, on the probe's connection, got there
            counts = fake.command_counts
            assert counts.total() == 1 and counts <= expected, counts
        else:
            assert fake.command_counts == expected
    # Every exchange failed, so no connection to the server is kept, not even the probe's.
    assert fds_settle(svc, fds - 1) <= fds - 1
    assert_alive(svc)


@needs_memcached
def test_memcached_killed_under_load_and_restarted(make_service, own_memcached):
    # Fifty messages at once: four rounds of five get their digest at 5, 10, 15 and 20 s, a fifth
    # round may just make it at 25 s, the rest get 503 at 21 s. The cache dies at 2 s, so the
    # lookups of the rounds at 5 and 10 s fail, and comes back empty at 12 s, so those of the
    # rounds at 15 and 20 s reach it.
    server = own_memcached()
    svc = make_service(mc_port=server.port)
    msgs = [fresh("killed") for _ in range(10 * SLOTS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(msgs)) as pool:
        start = time.monotonic()
        futures = [pool.submit(post, svc.port, m) for m in msgs]
        assert wait_for(lambda: health(svc.port) == len(msgs), 3)
        time.sleep(max(0.0, start + 2 - time.monotonic()))
        server.stop()
        time.sleep(max(0.0, start + 12 - time.monotonic()))
        server.start()  # on the same port, empty
        results = [f.result(timeout=60) for f in futures]

    rounds = collections.Counter()
    for msg, (status, body, took) in zip(msgs, results):
        if (status, body) == BUSY:
            assert abs(took - 21) < TOLERANCE, took
            continue
        assert (status, body) == (200, digest(msg))
        round_ = round(took / LONG)
        assert abs(took - round_ * LONG) < TOLERANCE, took
        rounds[round_] += 1
        # Only what was looked up after the restart is in the new memcached.
        assert mc_get(server.port, msg) == (digest(msg) if round_ >= 4 else None), round_
    assert [rounds[k] for k in (1, 2, 3, 4)] == [SLOTS] * 4 and rounds[5] <= SLOTS, rounds
    assert sum(rounds.values()) == 4 * SLOTS + rounds[5]

    again = next(m for m, r in zip(msgs, results) if r[0] == 200 and r[2] > 17)
    assert_answered(post(svc.port, again), again, SHORT)
    assert wait_idle(svc.port)
    assert_alive(svc)


# --- Clients that go away ------------------------------------------------------------------------


def test_two_thousand_clients_that_leave_at_once_leak_nothing(service):
    # Every one of them stays counted until its turn: four or five rounds get their digest, the
    # rest 503 at 21 s; both replies find the client gone. Then all is as it was before.
    clients = 2000
    pid = service.proc.pid
    assert health(service.port) == 0
    base_fds = quiet_fds(pid)
    base_rss = rss_mib(pid)
    start = time.monotonic()
    for i in range(clients):
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            s.sendall(message_request(f"leaver-{i}"))
    # A slow machine spreads the arrivals: each later one's wait for a slot ends later, and may
    # see one more round.
    late_rounds = int((time.monotonic() - start) // 5)
    counts, peak_rss = [], base_rss
    while time.monotonic() - start < 35:
        counts.append(health(service.port))
        peak_rss = max(peak_rss, rss_mib(pid))
        if counts[-1] == 0:
            break
        time.sleep(0.2)
    # The first round ends after 5 s; by then (nearly) all of them had counted in.
    assert max(counts) >= clients - SLOTS, max(counts)
    assert counts[-1] == 0, f"count stuck at {counts[-1]}"
    out = service.stdout()
    assert out.count(COMPUTING) + out.count(REFUSED) == clients
    assert 4 * SLOTS <= out.count(COMPUTING) <= (5 + late_rounds) * SLOTS
    assert fds_settle(service, base_fds) <= base_fds
    print(f"resident memory peak: {peak_rss:.1f} MiB")
    assert_memory_back(pid, base_rss, "after 2000 clients")
    assert_all_slots_free(service)
    assert_alive(service)


def test_clients_that_leave_while_computing_leak_nothing(service):
    base_fds = quiet_fds(service.proc.pid)
    socks = []
    for i in range(SLOTS):
        socks.append(socket.create_connection(("127.0.0.1", service.port), timeout=5))
        socks[-1].sendall(message_request(f"computing-{i}"))
    assert wait_for(lambda: service.stdout().count(COMPUTING) == SLOTS, 3)
    for i, s in enumerate(socks):  # some in order, some by a reset
        if i % 2:
            abort(s)
        else:
            s.close()
    assert health(service.port) == SLOTS  # the service does not notice: it computes on
    assert wait_for(lambda: health(service.port) == 0, LONG + TOLERANCE)
    assert fds_settle(service, base_fds) <= base_fds
    assert_all_slots_free(service)
    assert_alive(service)


# --- Clients that send slowly or not at all ------------------------------------------------------


def test_held_partial_requests_do_not_hold_up_others(service):
    # 500 connections stop at one of four points of a refund request: before the first byte,
    # inside the request line, inside the header block, inside the body.
    pid = service.proc.pid
    base_fds = quiet_fds(pid)
    base_rss = rss_mib(pid)
    held = []
    for i in range(500):
        full = post_bytes(json.dumps({"refund_id": f"held-{i}"}))
        head = full.index(b"\r\n\r\n") + 4
        cut = [0, 5, head - 10, head + 5][i % 4]
        conn = Conn(service.port, timeout=10)
        conn.send(full[:cut])
        held.append((conn, full[cut:]))
    assert wait_for(lambda: open_fds(pid) >= base_fds + len(held), 10), "not all accepted"

    count, took = timed(health, service.port)
    assert count == 0 and took < 1, (count, took)
    msg = fresh("beside-held")
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        answer = pool.submit(post, service.port, msg)
        assert wait_for(lambda: health(service.port) == 1, 2)
        with Conn(service.port) as c:
            c.send(post_bytes(json.dumps({"refund_id": "prompt"})))
            resp, took = timed(c.response)
        assert (resp.status, resp.body) == REFUND_OK and took < 1, took
        result = answer.result(timeout=30)
    assert_answered(result, msg, LONG)
    assert_memory_back(pid, base_rss, "with 500 held")

    # Each held request, finished at last, is answered as if it had come in one piece.
    for conn, rest in held:
        conn.send(rest)
    for conn, _ in held:
        resp = conn.response()
        assert (resp.status, resp.body) == REFUND_OK
        conn.sock.close()
    assert health(service.port) == 0
    assert fds_settle(service, base_fds) <= base_fds
    assert_alive(service)


def test_client_that_never_reads_its_replies_holds_up_no_one(service):
    # Pipelined requests sent until the server stops taking them, because the replies fill
    # every buffer on the way back: the server must wait on that one client and on no other.
    pid = service.proc.pid
    base_fds = quiet_fds(pid)
    base_rss = rss_mib(pid)
    hog = socket.create_connection(("127.0.0.1", service.port), timeout=0.5)
    batch = b"GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            hog.sendall(batch)
        pytest.fail("the server took 10 s of requests without its replies being read")
    except socket.timeout:
        pass
    for _ in range(3):
        count, took = timed(health, service.port)
        assert count == 0 and took < 1, (count, took)
        with Conn(service.port) as c:
            c.send(post_bytes(json.dumps({"refund_id": "beside-hog"})))
            resp, took = timed(c.response)
        assert (resp.status, resp.body) == REFUND_OK and took < 1, took
    assert_memory_back(pid, base_rss, "with a client that does not read")
    abort(hog)
    assert fds_settle(service, base_fds) <= base_fds
    assert_alive(service)


def trickle(port: int, msg: str, framing: str, step=0.05):
    """Posts `msg` sending the body one byte every `step` seconds; (status, body, seconds)."""
    body = json.dumps({"msg": msg}).encode()
    if framing == "chunked":
        head = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        pieces = [b"1\r\n%c\r\n" % byte for byte in body] + [b"0\r\n\r\n"]
    else:
        head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
        pieces = [bytes([byte]) for byte in body]
    start = time.monotonic()
    with Conn(port, timeout=30) as c:
        c.send(head)
        for piece in pieces:
            time.sleep(step)
            c.send(piece)
        resp = c.response()
    return resp.status, resp.body.decode(), time.monotonic() - start


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_trickling_in_is_answered_and_holds_up_no_one(service, framing):
    msg = fresh("trickle")[:29]  # a 40-byte body: two seconds at one byte every 50 ms
    other = fresh("beside-trickle")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        slow = pool.submit(trickle, service.port, msg, framing)
        time.sleep(0.5)
        quick = pool.submit(post, service.port, other)
        # The upload is not counted until its body is in; the other message is counted at once.
        time.sleep(0.5)
        assert health(service.port) == 1
        time.sleep(0.8)
        assert health(service.port) == 1
        assert_answered(quick.result(timeout=30), other, LONG)
        result = slow.result(timeout=30)
    assert_answered(result, msg, 2 + LONG)
    assert_alive(service)
