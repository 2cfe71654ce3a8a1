"""No client takes what others need: the byte budget is not spent by bodies that were announced or
that stall, descriptors are not taken by connections that send nothing or never finish their head,
the last second of a drain's notice loses no request, the open-connections gauge counts sockets
that are open, and a keep-alive connection closed for idleness loses no request."""

import collections
import concurrent.futures
import http.client
import json
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import CHECKS_TYPES_WITH_DESCRIPTORS, free_port
from e2e_helpers import (digest, fresh, health, instrumented, metric_value, mylog_lines,
                         mylog_message, open_fds, post, rss_mib, scrape, start_with_stdout_pipe,
                         wait_for)
from hostile_clients import (IDLE, UNFINISHED_HEAD, Holders, announced_body, body_but_the_end,
                             raise_descriptor_limit)
from raw_http import Conn, post as post_request, request

MIB = 1 << 20
PRLIMIT = shutil.which("prlimit")
NODE = shutil.which("node")
REFUND_OK = (200, b"Success Get Refund ID")
DRAINED = "Drained: every request finished"


def refund(refund_id: str) -> bytes:
    return post_request(json.dumps({"refund_id": refund_id}))


def outcome(port: int, data: bytes, expected, timeout=5.0) -> str:
    """Sends `data` on a new connection; "ok" when the reply's (status, body) is `expected` (a body
    that starts with it, for bytes that end in a count), else what came instead."""
    try:
        with Conn(port, timeout=timeout) as c:
            c.send(data)
            reply = c.response()
    except ConnectionRefusedError:
        return "refused"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except EOFError:
        return "empty"
    except socket.timeout:
        return "timeout"
    status, body = expected
    return "ok" if reply.status == status and reply.body.startswith(body) else str(reply.status)


def timed_health(port: int, timeout: float):
    """(outcome of "/healthcheck" on a new connection, seconds it took)."""
    start = time.monotonic()
    result = outcome(port, request(target="/healthcheck"), (200, b"Request Count : "), timeout)
    return result, time.monotonic() - start


def timed_metrics(admin_port: int, timeout: float):
    """(outcome of a /metrics scrape on a new connection, seconds it took)."""
    start = time.monotonic()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}/metrics",
                                    timeout=timeout) as reply:
            result = "ok" if reply.status == 200 and reply.read() else str(reply.status)
    except OSError as e:
        result = type(getattr(e, "reason", e)).__name__
    return result, time.monotonic() - start


def message_outcome(port: int, msg: str) -> str:
    try:
        status, body, _ = post(port, msg, timeout=30)
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__
    return "ok" if (status, body) == (200, digest(msg)) else f"{status} {body[:60]!r}"


# --- The byte budget -----------------------------------------------------------------------------

BUDGET = f"Max_body_size = {MIB}\nMax_buffered_size = {4 * MIB}\n"
SMALL_BODY = 14336  # with its read buffer, just within what the budget counts as small


def attack(body) -> list:
    """What each attacking connection sends before it stalls, `body(length)` making a body's part:
    8 bodies as large as allowed, 300 small ones, and crumbs that take what these leave of the
    budget (128 tiny bodies, 40 unfinished heads)."""
    return ([body(MIB)] * 8 + [body(SMALL_BODY)] * 300 + [body(1000)] * 128
            + [UNFINISHED_HEAD] * 40)


ATTACKS = [("announced bodies", attack(announced_body)),
           ("stalled bodies", attack(body_but_the_end))]


def others_during(port: int, seconds: float, pid: int):
    """What other clients get for `seconds`: refunds and "/healthcheck" on new connections, and
    three messages; ({(kind, outcome): count}, the most resident memory seen)."""
    counts, lock = collections.Counter(), threading.Lock()
    deadline = time.monotonic() + seconds

    def loop(kind, ask, pause):
        for i in range(100000):
            if time.monotonic() >= deadline:
                return
            result = ask(i)
            with lock:
                counts[(kind, result)] += 1
            time.sleep(pause)

    def refunds(n):
        loop("refund", lambda i: outcome(port, refund(f"x-{n}-{i}"), REFUND_OK), 0.02)

    def healths():
        loop("health", lambda i: timed_health(port, 5.0)[0], 0.05)

    msgs = [fresh("fair") for _ in range(3)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=7) as pool:
        loops = [pool.submit(refunds, n) for n in range(3)] + [pool.submit(healths)]
        answers = [pool.submit(message_outcome, port, m) for m in msgs]
        most = 0.0
        while not all(f.done() for f in loops):
            most = max(most, rss_mib(pid))
            time.sleep(0.25)
        for f in [*loops, *answers]:
            f.result(timeout=40)
    for f in answers:
        counts[("message", f.result())] += 1
    return counts, most


@pytest.mark.parametrize("payloads", [a[1] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_byte_budget_cannot_be_spent_by_announced_or_stalled_bodies(make_service, payloads):
    svc = make_service(extra=BUDGET)
    with Holders(svc.port, payloads, reopen_limit=3000, reopen_per_second=300) as attacker:
        wait_for(lambda: attacker.snapshot().get("payload sent", 0) >= len(payloads), 3)
        counts, most = others_during(svc.port, 8.0, svc.proc.pid)
        attack = attacker.snapshot()
    total = sum(counts.values())
    ok = sum(n for (_, result), n in counts.items() if result == "ok")
    summary = (f"others: {ok}/{total} answered as usual, "
               f"{dict(sorted(counts.items()))}; attacker: {attack}; RSS up to {most:.0f} MiB")
    print(summary)
    assert ok >= 0.99 * total, summary
    if not instrumented(svc.proc.pid):
        assert most < 512, summary


# --- Descriptors ---------------------------------------------------------------------------------

FLOOD = 1100  # more than the service's 1024 descriptors


@pytest.mark.skipif(PRLIMIT is None, reason="prlimit (util-linux) is not installed")
@pytest.mark.skipif(CHECKS_TYPES_WITH_DESCRIPTORS,
                    reason="this build's UBSan vptr check needs descriptors itself")
@pytest.mark.parametrize("payload", [IDLE, UNFINISHED_HEAD], ids=["idle", "unfinished heads"])
def test_descriptors_cannot_be_taken_by_idle_or_unfinished_connections(make_service, payload):
    admin = free_port()
    svc = make_service(extra=f'Admin_addr = "127.0.0.1:{admin}"\n', start=False)
    svc.start(wrapper=(PRLIMIT, "--nofile=1024:1024", "--"))
    svc.wait_listening(port=admin)
    msgs = [fresh("inside") for _ in range(3)]
    probes = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(msgs)) as pool:
        answers = [pool.submit(message_outcome, svc.port, m) for m in msgs]
        assert wait_for(lambda: health(svc.port) == len(msgs), 5)
        with Holders(svc.port, [payload] * FLOOD, reopen_limit=3000,
                     reopen_per_second=300) as attacker:
            assert wait_for(lambda: attacker.snapshot().get("connected", 0) >= FLOOD, 15), (
                attacker.snapshot())
            for _ in range(4):
                time.sleep(0.5)
                probes.append((timed_health(svc.port, 2.0), timed_metrics(admin, 2.0)))
            attack = attacker.snapshot()
        results = [f.result(timeout=40) for f in answers]
    shown = [f"health {h} {ht:.2f} s, metrics {m} {mt:.2f} s" for (h, ht), (m, mt) in probes]
    summary = f"probes: {shown}; messages: {results}; attacker: {attack}"
    print(summary)
    for (h, ht), (m, mt) in probes:
        assert h == "ok" and ht < 1.0 and m == "ok" and mt < 1.0, summary
    assert results == ["ok"] * len(msgs), summary


# --- The drain's last second ---------------------------------------------------------------------


def drain_client(port: int, at: float, gap: float, name: str):
    """At monotonic time `at`, connects and posts a refund `gap` seconds later: (when it connected,
    outcome)."""
    time.sleep(max(0.0, at - time.monotonic()))
    started = time.monotonic()
    try:
        c = Conn(port)
    except ConnectionRefusedError:
        return started, "refused"
    except OSError as e:
        return started, f"connect {type(e).__name__}"
    with c:
        time.sleep(gap)
        try:
            c.send(refund(name))
            reply = c.response()
        except (ConnectionResetError, BrokenPipeError):
            return started, "reset"
        except EOFError:
            return started, "cut reply" if c.buf else "empty"
        except socket.timeout:
            return started, "timeout"
    return started, "ok" if (reply.status, reply.body) == REFUND_OK else str(reply.status)


def drain_schedule(clients: int):
    """(seconds after the signal, gap between connecting and sending) of each client: half of them
    across the notice's last second, half in the 100 ms around its end, where the listener closes;
    each writes its request up to 20 ms after connecting, as a client on a busy host may."""
    half = clients // 2
    times = [2.0 + 0.9 * i / half for i in range(half)]
    times += [2.95 + 0.1 * i / (clients - half - 1) for i in range(clients - half)]
    return [(t, 0.005 * (i % 5)) for i, t in enumerate(times)]


@pytest.mark.parametrize("run", [1, 2, 3])
def test_the_drains_last_second_loses_no_request(make_service, run):
    svc = make_service(extra="Drain_timeout = 10\nDrain_notice = 3\n")
    schedule = drain_schedule(40)
    svc.proc.send_signal(signal.SIGTERM)
    signalled = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(schedule)) as pool:
        futures = [pool.submit(drain_client, svc.port, signalled + at, gap, f"drain-{run}-{i}")
                   for i, (at, gap) in enumerate(schedule)]
        results = [f.result(timeout=30) for f in futures]
    status = svc.wait_exit(timeout=15)
    counts = collections.Counter(result for _, result in results)
    lost = [f"{started - signalled:.3f} s (+{gap * 1000:.0f} ms): {result}"
            for (started, result), (_, gap) in zip(results, schedule)
            if result not in ("ok", "refused")]
    summary = f"run {run}: {dict(counts)}; lost (connected at, then sent after): {lost}"
    print(summary)
    assert not lost, summary
    assert status == 0, summary
    assert mylog_message(mylog_lines(svc.stdout())[-1]) == DRAINED


# --- The open-connections gauge ------------------------------------------------------------------


def send_and_hang_up(port: int, refund_id: str):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(refund(refund_id))


def test_open_connections_gauge_counts_only_open_sockets(make_service):
    admin = free_port()
    svc, out = start_with_stdout_pipe(make_service, blocking=True,
                                      extra=f'Admin_addr = "127.0.0.1:{admin}"\n')
    svc.wait_listening(port=admin)
    pid = svc.proc.pid
    idle_fds = open_fds(pid)
    # Standard output stalls: the pipe fills up with the first lines and nobody reads it.
    ids = [f"gauge-{i:03d}" for i in range(300)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        list(pool.map(lambda i: send_and_hang_up(svc.port, i), ids))
    # Their sockets are closed (the service already does that) ...
    assert wait_for(lambda: open_fds(pid) <= idle_fds + 10, timeout=5), (
        f"{open_fds(pid)} descriptors open, {idle_fds} when idle")
    # ... so the gauge must say so, while their lines still wait.
    gauge = "server_demo_hard_connections_open"
    came_down = wait_for(lambda: metric_value(scrape(admin), gauge) <= 10, timeout=5)
    now = scrape(admin)
    summary = (f"{gauge} = {metric_value(now, gauge):.0f} with {open_fds(pid)} descriptors open "
               f"({idle_fds} when idle), "
               f"{metric_value(now, 'server_demo_hard_log_lines_waiting'):.0f} log lines waiting")
    print(summary)
    assert metric_value(now, "server_demo_hard_log_lines_waiting") > 0, summary
    assert came_down, summary
    out.read_until(lambda d: all(f"Refund ID: {i}\n".encode() in d for i in ids), 20)


# --- Closing an idle connection ------------------------------------------------------------------

IDLE_LIMIT = "Idle_timeout = 2\n"


@pytest.mark.parametrize("extra, announced", [(IDLE_LIMIT, "timeout=2"), ("", None)],
                         ids=["Idle_timeout = 2", "no Idle_timeout"])
def test_keep_alive_replies_announce_the_idle_limit(make_service, extra, announced):
    svc = make_service(extra=extra)
    with Conn(svc.port) as c:
        for sent in (refund("announce"), request(target="/healthcheck")):
            c.send(sent)
            reply = c.response()
            assert reply.status == 200 and reply.header("connection") is None, reply.headers
            assert reply.header("keep-alive") == announced, reply.headers


# Bursts of POSTs over keep-alive, each pause a little under the idle limit: a client that
# follows the announced limit never sends on a connection the service is closing.
NODE_BURSTS = r"""
const url = `http://127.0.0.1:${process.argv[2]}/`;
const counts = {ok: 0, failed: 0, errors: {}};
for (let burst = 0; burst < 10; burst++) {
  const replies = await Promise.allSettled(Array.from({length: 20}, async (_, i) => {
    const reply = await fetch(url, {method: "POST",
                                    body: JSON.stringify({refund_id: `node-${burst}-${i}`})});
    const text = await reply.text();
    if (reply.status !== 200) throw new Error(`status ${reply.status}: ${text}`);
  }));
  for (const r of replies) {
    if (r.status === "fulfilled") { counts.ok++; continue; }
    counts.failed++;
    const why = String(r.reason?.cause?.message ?? r.reason?.message ?? r.reason);
    counts.errors[why] = (counts.errors[why] ?? 0) + 1;
  }
  if (burst < 9) await new Promise(done => setTimeout(done, 1920 + Math.random() * 80));
}
console.log(JSON.stringify(counts));
"""


@pytest.mark.skipif(NODE is None, reason="node is not installed")
def test_a_client_that_follows_the_announced_limit_loses_no_request(make_service, tmp_path):
    svc = make_service(extra=IDLE_LIMIT)
    script = tmp_path / "bursts.mjs"
    script.write_text(NODE_BURSTS)
    run = subprocess.run([NODE, str(script), str(svc.port)], capture_output=True, text=True,
                         timeout=40)
    assert run.returncode == 0, run.stderr[-2000:]
    counts = json.loads(run.stdout.strip().splitlines()[-1])
    print(counts)
    assert counts["ok"] == 200, counts


def wait_until(at: float):
    """Sleeps until shortly before monotonic time `at`, then spins to it: a request sent at its
    moment to within some microseconds (one thread spinning, so no other thread holds it up)."""
    while (left := at - time.monotonic()) > 0.002:
        time.sleep(left - 0.002)
    while time.monotonic() < at:
        pass


def reply_or_end(c: Conn) -> str:
    """What came back for a request sent: "reply", "eof" (an orderly end, no reply) or "reset"."""
    try:
        return "reply" if c.response().status == 200 else "other reply"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    except EOFError:
        return "eof"
    except socket.timeout:
        return "timeout"


def idle_race(port: int, limit: float, count: int) -> str:
    """Opens `count` connections and asks on all of them at once, so that they go idle together,
    in order, between the first request sent and the last reply read; then asks again on each,
    in the same order across the same stretch `limit` seconds later (and a millisecond either
    side). What came back for the second requests, in order: r (reply), . (orderly end, no
    reply), X (reset), ? (other)."""
    ask = request(target="/healthcheck")
    conns = []
    try:
        for _ in range(count):
            conns.append(Conn(port, timeout=3))
        first = time.monotonic()
        for c in conns:
            c.send(ask)
        for c in conns:
            c.response()
        stretch = time.monotonic() - first + 0.002
        sent = [True] * count
        for i, c in enumerate(conns):
            wait_until(first + limit - 0.001 + stretch * i / count)
            try:
                c.send(ask)
            except (ConnectionResetError, BrokenPipeError):
                sent[i] = False
        marks = {"reply": "r", "eof": ".", "reset": "X"}
        return "".join(marks.get(reply_or_end(c) if ok else "reset", "?")
                       for c, ok in zip(conns, sent))
    finally:
        for c in conns:
            c.sock.close()


def test_a_request_that_meets_the_idle_close_is_answered_or_sees_an_orderly_end(make_service):
    # Connections that went idle together are closed together: requests sent on them as that
    # happens meet the closing at every stage of it.
    raise_descriptor_limit()
    svc = make_service(extra=IDLE_LIMIT)
    rounds = [idle_race(svc.port, 2.0, 200) for _ in range(5)]
    counts = collections.Counter("".join(rounds))
    print(dict(counts), rounds)
    assert set(counts) <= {"r", "."}, (
        f"{dict(counts)} (r: reply, .: orderly end, X: reset); by round: {rounds}")
