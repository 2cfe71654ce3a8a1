"""A standard output that stops taking lines (a paused log shipper, a terminal on hold, a full
pipe) holds up only the requests that write a line; everything else is answered on time, and once
the reader drains again every line arrives whole, in order, on standard output and in server.log."""

import concurrent.futures
import json
import os
import re
import time

from conftest import raw_request
from e2e_helpers import (LONG, MYLOG_LINE, TOLERANCE, digest, fresh, health, post,
                         start_with_stdout_pipe, timed)

MYLOG = re.compile(MYLOG_LINE.pattern.encode())  # the same, for bytes
NEW_CONNECTION = b"New connection coming..."
def post_refund(port: int, refund_id: str):
    return post_raw(port, json.dumps({"refund_id": refund_id}).encode())


def post_raw(port: int, body: bytes):
    """Posts `body` on a connection that asks to close; (status line, body) of the reply."""
    reply = raw_request(port, b"POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body) + body, timeout=60)
    return reply.split(b"\r\n", 1)[0], reply.split(b"\r\n\r\n", 1)[-1]


def mylog_messages(lines):
    return [m.group(2) for m in (MYLOG.fullmatch(line + b"\n") for line in lines) if m]


def log_file_lines(svc):
    return (svc.log_dir / "server.log").read_bytes().split(b"\n")[:-1]


def test_blocked_stdout_holds_up_only_the_requests_that_write_a_line(make_service):
    svc, out = start_with_stdout_pipe(make_service, blocking=True)
    port = svc.port
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
            # A message whose console line went out before the stall.
            running_msg = fresh("running")
            running = pool.submit(post, port, running_msg)
            started = time.monotonic()
            out.read_until(lambda d: NEW_CONNECTION in d, 5)

            # The reader stops; refunds with long identifiers fill the pipe, then a 300 KB one.
            # Spaced out, so the order of their logging calls is known.
            refund_ids = [f"fill-{i}-" + "x" * 5000 for i in range(3)] + ["big-" + "y" * 300_000]
            refunds = []
            for rid in refund_ids:
                refunds.append(pool.submit(post_refund, port, rid))
                time.sleep(0.3)
            late_msgs = [fresh(f"late{i}") for i in range(3)]
            late = [pool.submit(post, port, m) for m in late_msgs]
            time.sleep(1.0)
            assert not any(f.done() for f in refunds + late), "requests that log wait for it"

            # What writes no line is answered at once: the count, a redirect, a running digest.
            count, seconds = timed(health, port)
            assert count == 4 and seconds < 1.0
            redirect, seconds = timed(raw_request, port,
                                      b"GET //healthcheck HTTP/1.1\r\nHost: t\r\n"
                                      b"Connection: close\r\n\r\n")
            assert redirect.startswith(b"HTTP/1.1 301 ") and seconds < 1.0
            status, body, _ = running.result(timeout=LONG + 10)
            assert (status, body) == (200, digest(running_msg))
            assert time.monotonic() - started < LONG + TOLERANCE
            assert not any(f.done() for f in refunds + late)

            # The reader drains again: every waiting request goes on.
            out.read_until(lambda d: d.count(NEW_CONNECTION) == 4 and refund_ids[-1].encode() in d
                           and all(f.done() for f in late), LONG + 20)
            assert [f.result() for f in refunds] == [(b"HTTP/1.1 200 OK", b"Success Get Refund ID")] * 4
            assert [f.result()[:2] for f in late] == [(200, digest(m)) for m in late_msgs]
    finally:
        os.close(out.fd)

    # Every line whole and in the order of the logging calls, on both outputs.
    lines = out.lines()
    assert lines.count(NEW_CONNECTION) == 4
    assert sum(NEW_CONNECTION in line for line in lines) == 4
    refund_lines = [m for m in mylog_messages(lines) if m.startswith(b"Refund ID: ")]
    assert refund_lines == [b"Refund ID: " + rid.encode() for rid in refund_ids]
    assert mylog_messages(log_file_lines(svc)) == mylog_messages(lines)


def test_non_blocking_stdout_is_waited_on_not_given_up(make_service):
    svc, out = start_with_stdout_pipe(make_service, blocking=False)
    try:
        refund_id = "nb-" + "z" * 50_000  # far more than the pipe holds
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            reply = pool.submit(post_refund, svc.port, refund_id)
            time.sleep(0.5)
            assert not reply.done()
            out.read_until(lambda d: d.endswith(b"\n") and refund_id.encode() in d, 20)
            assert reply.result(timeout=10) == (b"HTTP/1.1 200 OK", b"Success Get Refund ID")
        assert post_raw(svc.port, b"") == (b"HTTP/1.1 200 OK", b"Hello World")
        out.read_until(lambda d: b"Hello World!\n" in d, 10)
    finally:
        os.close(out.fd)
    expected = [b"Refund ID: " + refund_id.encode(), b"Hello World!"]
    assert mylog_messages(out.lines())[-2:] == expected
    assert mylog_messages(log_file_lines(svc))[-2:] == expected
