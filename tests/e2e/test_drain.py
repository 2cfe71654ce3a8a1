"""Stopping without losing a request: SIGTERM drains when Drain_timeout is set (health 503, every
reply closes its connection, new connections for the notice, then only what is inside finishes),
ends at the timeout with the count of what was cut, and tells a supervisor through the notify
socket; and the opt-in time limits on reading a request and writing a reply."""

import http.client
import json
import signal
import socket
import threading
import time

import pytest

from e2e_helpers import (LONG, TOLERANCE, digest, fresh, health, mylog_lines, mylog_message, post,
                         post_all, wait_for)
from raw_http import Conn, post as post_request, request

DRAIN = "Drain_timeout = 30\nDrain_notice = 2\n"


def health_status(port: int) -> int:
    with Conn(port) as c:
        c.send(request(target="/healthcheck"))
        return c.response().status


def connect_refused(port: int) -> bool:
    """True once nothing listens: a connect caught in the listener's closing is reset instead."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except (ConnectionRefusedError, ConnectionResetError):
        return True


def test_sigterm_drains_every_request_inside_then_exits_0(make_service):
    notice = 4  # long enough for the steps below on a busy machine under a sanitizer
    svc = make_service(extra=f"Drain_timeout = 30\nDrain_notice = {notice}\n")
    msgs = [fresh("drain") for _ in range(6)]  # five work at once, the sixth waits for a slot
    results = {}
    senders = [threading.Thread(target=lambda m=m: results.__setitem__(m, post(svc.port, m)))
               for m in msgs]
    for t in senders:
        t.start()
    assert wait_for(lambda: health(svc.port) == 6, timeout=5)
    svc.proc.send_signal(signal.SIGTERM)
    start = time.monotonic()
    # During the notice: health says 503, a new connection is served and told to close.
    assert wait_for(lambda: health_status(svc.port) == 503, timeout=1)
    with Conn(svc.port) as c:
        c.send(post_request(json.dumps({"refund_id": "during-notice"})))
        reply = c.response()
        assert (reply.status, reply.header("connection")) == (200, "close")
        assert c.closed()
    late = fresh("during-notice")
    during = threading.Thread(target=lambda: results.__setitem__(late, post(svc.port, late)))
    during.start()
    # After it, new connections are refused while what is inside goes on.
    assert wait_for(lambda: connect_refused(svc.port), timeout=notice + TOLERANCE)
    assert time.monotonic() - start >= notice - 0.2
    for t in [*senders, during]:
        t.join(timeout=40)
    assert svc.wait_exit(timeout=30) == 0
    for m in [*msgs, late]:
        status, body, _ = results[m]
        assert (status, body) == (200, digest(m)), m
    messages = [mylog_message(line) for line in mylog_lines(svc.stdout())]
    assert any(m.startswith("Draining: ") for m in messages), messages
    assert messages[-1] == "Drained: every request finished"


def post_to_be_cut(port: int):
    """Posts a message in the background whose connection the process will end."""

    def send():
        try:
            post(port, fresh("cut"))
        except (OSError, http.client.HTTPException):
            pass

    threading.Thread(target=send, daemon=True).start()


def test_drain_timeout_cuts_what_is_left_and_exits_1(make_service):
    svc = make_service(extra="Drain_timeout = 2\nDrain_notice = 1\n")
    post_to_be_cut(svc.port)
    assert wait_for(lambda: health(svc.port) == 1, timeout=5)
    svc.proc.send_signal(signal.SIGTERM)
    start = time.monotonic()
    assert svc.wait_exit(timeout=10) == 1
    assert 2 - 0.2 <= time.monotonic() - start < 2 + TOLERANCE + 1
    last = mylog_message(mylog_lines(svc.stdout())[-1])
    assert last.startswith("Drain cut short at Drain_timeout") and last.endswith(": 1 requests cut")


def test_second_sigterm_ends_the_drain_at_once(make_service):
    svc = make_service(extra=DRAIN)
    post_to_be_cut(svc.port)
    assert wait_for(lambda: health(svc.port) == 1, timeout=5)
    svc.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: health_status(svc.port) == 503, timeout=2)
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit(timeout=2) == -signal.SIGTERM


def test_without_drain_timeout_sigterm_ends_at_once(make_service):
    svc = make_service()
    post_to_be_cut(svc.port)
    assert wait_for(lambda: health(svc.port) == 1, timeout=5)
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit(timeout=2) == -signal.SIGTERM


def test_supervisor_hears_ready_and_stopping(make_service, tmp_path):
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(path)
        notify.settimeout(10)
        svc = make_service(extra=DRAIN, start=False)
        svc.start(wrapper=("env", f"NOTIFY_SOCKET={path}"))
        assert notify.recv(4096) == b"READY=1"
        svc.proc.send_signal(signal.SIGTERM)
        assert notify.recv(4096) == b"STOPPING=1"
        assert svc.wait_exit(timeout=10) == 0


# --- Time limits -----------------------------------------------------------------------------------

LIMITS = "Header_timeout = 1\nIdle_timeout = 1\nBody_timeout = 1\nWrite_timeout = 1\n"


def ends_within(c: Conn, seconds: float):
    """What the service sends before it closes the connection, and whether it closed in time."""
    c.sock.settimeout(seconds)
    data = b""
    try:
        while chunk := c.sock.recv(65536):
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        pass
    return data, True


# (id, what the client sends and then holds, the reply expected before the close: None for none)
STALLS = [
    ("nothing after connecting", b"", None),
    ("half a head", b"GET / HTTP/1.1\r\nHost: t\r\n", b"HTTP/1.1 408 "),
    ("half a body", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n{\"ms", b"HTTP/1.1 408 "),
    ("idle after a request", request(target="/healthcheck"), b"HTTP/1.1 200 "),
]


@pytest.mark.parametrize("sent, reply", [c[1:] for c in STALLS], ids=[c[0] for c in STALLS])
def test_a_client_that_stalls_is_cut_off_after_its_limit(make_service, sent, reply):
    svc = make_service(extra=LIMITS)
    with Conn(svc.port) as c:
        c.send(sent)
        start = time.monotonic()
        data, closed = ends_within(c, 1 + TOLERANCE + 1)
        assert closed, data
        assert time.monotonic() - start >= 0.8
        if reply is None:
            assert data == b""
        else:
            assert data.startswith(reply), data
            assert data.count(b"HTTP/1.1 ") == 1


def test_waits_for_a_slot_and_the_delay_are_not_limited(make_service):
    svc = make_service(extra=LIMITS)
    msgs = [fresh("limits") for _ in range(6)]  # the sixth waits for a slot, then its delay
    results = post_all([(svc.port, m) for m in msgs])
    for m, (status, body, took) in zip(msgs, results):
        assert (status, body) == (200, digest(m))
    assert max(took for _, _, took in results) > 2 * LONG - TOLERANCE


def test_a_reply_that_cannot_be_written_is_given_up(make_service):
    svc = make_service(extra=LIMITS)
    ended = []
    with socket.socket() as s:
        # A small receive buffer, set before connecting so that it holds, fills up soon.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect(("127.0.0.1", svc.port))

        def send():
            # Pipelined requests whose replies the client never reads fill both socket buffers;
            # the sending stops once the service stops reading, and fails with a reset or a broken
            # pipe once it has given up (only its own 60 s time-out would end it otherwise).
            try:
                s.sendall(request(target="/healthcheck") * 100000)
                ended.append("sent")
            except OSError as e:
                ended.append(type(e).__name__)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        sender.join(timeout=30)  # generous: a loaded machine under a sanitizer is slow
        assert ended and ended[0] in ("ConnectionResetError", "BrokenPipeError"), ended
