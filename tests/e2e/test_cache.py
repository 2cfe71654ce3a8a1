"""The cache connection end to end: the start-up probe, the short delay for messages answered
before, which messages may be cached at all, a memcached that goes away and comes back, a broken
stand-in server, and several instances sharing one memcached.

The shared memcached (MEMCACHED_ADDR, else one started here) is used by tests running in
parallel, so every message carries a fresh uuid. Tests that kill their server start their own."""

import collections
import concurrent.futures
import os
import socket
import threading
import time

import pytest

from conftest import MEMCACHED_ADDR, MEMCACHED_BIN, Memcached, closing_all, free_port
from e2e_helpers import (LAUNCH, LONG, SHORT, TOLERANCE, assert_answered, digest, fresh, mc_get,
                         mc_stats, message_request, mylog_message, post, post_all, wait_idle)
from memcached_fakes import BROKEN_CACHES, UNREACHABLE
from raw_http import Conn

pytestmark = pytest.mark.skipif(
    not MEMCACHED_ADDR and not os.access(MEMCACHED_BIN, os.X_OK), reason="memcached not installed"
)


@pytest.fixture(scope="session")
def shared_port():
    """Port of the memcached shared by the tests: MEMCACHED_ADDR's, else one started here."""
    if MEMCACHED_ADDR:
        host, _, port = MEMCACHED_ADDR.rpartition(":")
        assert host == "127.0.0.1", "the tests talk to loopback only"
        yield int(port)
        return
    server = Memcached().start()
    try:
        yield server.port
    finally:
        server.stop()


# --- Probe ---------------------------------------------------------------------------------------


def test_probe_on_caches_answers_and_says_nothing(make_service, shared_port):
    svc = make_service(mc_port=shared_port)
    assert mylog_message(svc.stdout()) == LAUNCH
    assert svc.stderr() == ""
    msg = fresh("probe-on")
    # "cstor" was just written by this service's probe, so it counts as answered before.
    first, probe_key = post_all([(svc.port, msg), (svc.port, "cstor")])
    assert_answered(first, msg, LONG)
    assert_answered(probe_key, "cstor", SHORT)
    assert mc_get(shared_port, msg) == digest(msg)
    assert_answered(post(svc.port, msg), msg, SHORT)
    # Only the launch line and the per-request console lines: nothing about the cache.
    assert svc.stdout().splitlines()[1:] == ["New connection coming..."] * 3, svc.stdout()


def test_probe_off_prints_and_logs_the_connect_error_and_never_retries(
    make_service, own_memcached
):
    port = free_port()  # nothing listens there yet
    svc = make_service(mc_port=port)
    out = svc.stdout().splitlines(keepends=True)
    assert len(out) == 3, out
    error = out[0].rstrip("\n")
    assert error and not error.startswith("[Server]")
    assert mylog_message(out[1]) == error, out
    assert mylog_message(out[2]) == LAUNCH
    assert svc.log() == out[1] + out[2]

    msg = fresh("probe-off")
    assert_answered(post(svc.port, msg), msg, LONG)
    server = own_memcached(port)
    assert_answered(post(svc.port, msg), msg, LONG)
    stats = mc_stats(server.port)
    assert (stats["cmd_get"], stats["cmd_set"]) == ("0", "0"), "the service must not reconnect"


# --- Which messages are cached -------------------------------------------------------------------


def key_cases():
    """(name, message, cached, keys that must be absent from memcached afterwards)."""
    ascii250 = fresh("len250").ljust(250, "k")
    utf250 = fresh("utf8") + "-"
    utf250 += "é" * ((250 - len(utf250)) // 2)  # two bytes each
    utf250 += "u" * (250 - len(utf250.encode()))
    ascii251 = fresh("len251").ljust(251, "k")
    spaced = fresh("space") + " " + fresh("word")
    zero = fresh("zero") + "\0" + fresh("word")
    assert len(ascii250) == len(utf250.encode()) == 250 and len(ascii251) == 251
    return [
        ("250 bytes", ascii250, True, []),
        ("250 bytes of UTF-8", utf250, True, []),
        ("251 bytes", ascii251, False, [ascii251[:250]]),  # not cut short to fit either
        ("space", spaced, False, spaced.split(" ")),
        ("zero byte", zero, False, [zero.split("\0")[0]]),  # nor cut short at the zero
    ]


def test_only_legal_keys_are_cached(make_service, shared_port):
    svc = make_service(mc_port=shared_port)
    cases = key_cases()  # five: all run at once within the five slots
    first = post_all([(svc.port, msg) for _, msg, _, _ in cases])
    second = post_all([(svc.port, msg) for _, msg, _, _ in cases])
    for (name, msg, cached, absent), one, two in zip(cases, first, second):
        assert_answered(one, msg, LONG)
        assert_answered(two, msg, SHORT if cached else LONG)
        if cached:
            assert mc_get(shared_port, msg) == digest(msg), name
        for key in absent:
            assert mc_get(shared_port, key) is None, (name, key)


class LookupBarrier:
    """A relay in front of a memcached that holds each "gets" until a second one for the same key
    comes (at most `hold` seconds, well inside the client's 100 ms), so two requests sent together
    both look up before either adds, however the threads happen to be scheduled."""

    def __init__(self, upstream_port: int, hold=0.06):
        self.upstream_port, self.hold = upstream_port, hold
        self.seen = collections.Counter()
        self.cond = threading.Condition()
        self.socks = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30)
            except OSError:
                return
            self.socks += [client, upstream]
            threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
            threading.Thread(target=self._forward, args=(client, upstream), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while chunk := source.recv(65536):
                sink.sendall(chunk)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _forward(self, client, upstream):
        try:
            with client.makefile("rb") as stream:
                while line := stream.readline(4096):
                    if line.startswith(b"gets "):
                        self._meet(line)
                    elif line.startswith((b"set ", b"add ")):
                        line += stream.read(int(line.split()[4]) + 2)
                    upstream.sendall(line)
            upstream.shutdown(socket.SHUT_WR)
        except (OSError, ValueError):
            pass

    def _meet(self, line):
        with self.cond:
            self.seen[line] += 1
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.seen[line] >= 2, timeout=self.hold)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for s in self.socks:
            s.close()


@pytest.fixture
def lookup_barrier():
    yield from closing_all(LookupBarrier)


def post_together(port: int, msg: str, copies: int):
    """Posts `copies` of a message on connections opened beforehand, back to back, so that they
    reach the service within microseconds of each other even on a busy machine; returns their
    results as post() does."""
    request = message_request(msg)
    conns = [Conn(port, timeout=40) for _ in range(copies)]
    try:
        start = time.monotonic()
        for conn in conns:
            conn.send(request)

        def answer(conn):
            resp = conn.response()
            return resp.status, resp.body.decode(), time.monotonic() - start

        with concurrent.futures.ThreadPoolExecutor(max_workers=copies) as pool:
            return list(pool.map(answer, conns))
    finally:
        for conn in conns:
            conn.sock.close()


def test_identical_messages_at_once_store_one_entry(make_service, own_memcached, lookup_barrier):
    server = own_memcached()  # its counters must see this test's traffic alone
    svc = make_service(mc_port=lookup_barrier(server.port).port)
    msg = fresh("twin")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        twins = pool.submit(post_together, svc.port, msg, 2)
        # The adds come before the long sleep, so a third copy sent meanwhile hits and overtakes.
        time.sleep(1)
        third = pool.submit(post, svc.port, msg)
        results = twins.result(timeout=60) + [third.result(timeout=60)]
    twins = results[:2]
    for status, body, _ in twins:
        assert (status, body) == (200, digest(msg)), twins
    assert_answered(results[2], msg, SHORT)
    # The relay holds each lookup until the other comes, so both twins normally miss and take the
    # long delay. A machine too busy to run the second within the hold lets it look up after the
    # first add and hit; either way each reply's delay matches what its lookup found.
    misses = sum(abs(took - LONG) < TOLERANCE for *_, took in twins)
    hits = sum(abs(took - SHORT) < TOLERANCE for *_, took in twins)
    assert misses >= 1 and misses + hits == 2, twins
    stats = mc_stats(server.port)
    # An add after each miss, beside the probe's set; the third copy's hit; one entry beside the
    # probe's, however many adds raced for it.
    assert [stats[k] for k in ("get_misses", "cmd_set", "get_hits", "curr_items")] == [
        str(misses), str(1 + misses), str(3 - misses), "2"
    ], stats
    assert mc_get(server.port, msg) == digest(msg)


# --- A server that fails after the probe ---------------------------------------------------------


def service_connections(port: int, want: int, timeout=2.0) -> int:
    """Connections memcached has open besides the asking one, polled until `want` or the time
    limit: memcached notices a closed connection (our own earlier ones too) a little later."""
    deadline = time.monotonic() + timeout
    while True:
        count = int(mc_stats(port)["curr_connections"]) - 1
        if count == want or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def test_memcached_lost_and_restarted(make_service, own_memcached):
    server = own_memcached()
    svc = make_service(mc_port=server.port)
    known, other = fresh("known"), fresh("other")
    opened = int(mc_stats(server.port)["total_connections"])
    assert_answered(post(svc.port, known), known, LONG)
    # The probe's connection served the lookup and the add: nothing new was opened.
    assert int(mc_stats(server.port)["total_connections"]) == opened + 1  # this stats call
    assert service_connections(server.port, 1) == 1

    server.stop()  # the service keeps an idle connection to it
    for result, msg in zip(post_all([(svc.port, known), (svc.port, other)]), [known, other]):
        assert_answered(result, msg, LONG)

    own_memcached(server.port)  # empty: everything counts as new again
    assert_answered(post(svc.port, known), known, LONG)
    assert_answered(post(svc.port, known), known, SHORT)
    assert service_connections(server.port, 1) == 1
    assert wait_idle(svc.port)


# Every broken cache but the unreachable one, which never hears of the adds: only the probe's
# connection gets through to it.
@pytest.mark.parametrize("mode", [case for case in BROKEN_CACHES if case != UNREACHABLE])
def test_broken_server_only_costs_the_long_delay(make_service, broken_memcached, mode):
    fake = broken_memcached(mode)
    svc = make_service(mc_port=fake.port)
    assert mylog_message(svc.stdout()) == LAUNCH, "the probe should have succeeded"
    msg = fresh(mode)
    exchange = [f"gets {msg}\r\n".encode(), f"add {msg} 0 0 32\r\n{digest(msg)}\r\n".encode()]
    for round_ in (1, 2):
        assert_answered(post(svc.port, msg), msg, LONG)
        assert wait_idle(svc.port)
        # The failed lookup is followed by the add all the same, each time afresh.
        with fake.lock:
            assert fake.commands == exchange * round_


# --- Scaling out ---------------------------------------------------------------------------------


def test_instances_sharing_memcached_share_answered_messages(make_service, shared_port):
    a = make_service(mc_port=shared_port)
    b = make_service(mc_port=shared_port)
    to_a, to_b = fresh("to-a"), fresh("to-b")
    first = post_all([(a.port, to_a), (b.port, to_b)])
    assert_answered(first[0], to_a, LONG)
    assert_answered(first[1], to_b, LONG)
    swapped = post_all([(b.port, to_a), (a.port, to_b)])
    assert_answered(swapped[0], to_a, SHORT)
    assert_answered(swapped[1], to_b, SHORT)
