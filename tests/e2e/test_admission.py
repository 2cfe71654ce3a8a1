"""Admission control seen from outside: at most five digests at once, first come first served,
503 after the admission wait, the in-flight count, and nothing leaked by clients that go away.
Each test has its own service so the slow ones run side by side."""

import http.client
import json
import socket
import threading
import time

from e2e_helpers import (BUSY, COMPUTING, REFUSED, TOLERANCE, assert_answered, digest, health,
                         message_request, post, wait_for)


def launch(port, msgs, results, start):
    """Posts each message on a thread of its own; results[msg] is what post() returns, but with
    the seconds counted from `start`, so that messages sent at different times compare."""

    def post_one(msg):
        status, body, _ = post(port, msg, timeout=60)
        results[msg] = (status, body, time.monotonic() - start)

    threads = []
    for m in msgs:
        t = threading.Thread(target=post_one, args=(m,), daemon=True)
        t.start()
        threads.append(t)
    return threads


def wait_count(port, want, timeout):
    return wait_for(lambda: health(port) == want, timeout)


def test_ten_messages_are_served_five_at_a_time(service):
    start = time.monotonic()
    msgs = [f"ten-{i}" for i in range(10)]
    results = {}
    threads = launch(service.port, msgs, results, start)
    assert wait_count(service.port, 10, 3), "all ten should be counted while they wait"
    time.sleep(5.5 - (time.monotonic() - start))
    assert health(service.port) == 5
    for t in threads:
        t.join(20)
    assert health(service.port) == 0
    times = sorted(r[2] for r in results.values())
    assert all(r[0] == 200 and r[1] == digest(m) for m, r in results.items())
    assert all(abs(t - 5) < TOLERANCE for t in times[:5]), times
    assert all(abs(t - 10) < TOLERANCE for t in times[5:]), times
    out = service.stdout()
    assert out.count(COMPUTING) == 10


def test_waiters_time_out_with_503_after_the_admission_wait(service):
    # 20 requests fill four rounds of five (done at 5, 10, 15, 20 s); 5 more a second later get a
    # slot at about 20 s, after a 19 s wait, and still get their digest; 5 more two seconds in can
    # only get a slot at 25 s, after their 20 s wait: they get 503, 21 s after counting in.
    start = time.monotonic()
    results = {}
    first = launch(service.port, [f"a-{i}" for i in range(20)], results, start)
    time.sleep(1)
    second = launch(service.port, [f"b-{i}" for i in range(5)], results, start)
    time.sleep(1)
    third = launch(service.port, [f"c-{i}" for i in range(5)], results, start)
    for t in first + second + third:
        t.join(40)
    for i in range(5):
        assert_answered(results[f"b-{i}"], f"b-{i}", 25)
        status, body, at = results[f"c-{i}"]
        assert (status, body) == BUSY
        assert abs(at - 23) < TOLERANCE, at
    assert service.stdout().count(REFUSED) == 5
    assert health(service.port) == 0


def test_clients_that_leave_while_waiting_leak_nothing(service):
    # Ten requests whose clients disconnect at once: they still run to their end, and afterwards
    # five new messages are all served together, so no slot or count was lost.
    for i in range(10):
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            s.sendall(message_request(f"gone-{i}"))
    assert wait_count(service.port, 10, 3)
    assert wait_count(service.port, 0, 15)
    start = time.monotonic()
    results = {}
    for t in launch(service.port, [f"back-{i}" for i in range(5)], results, start):
        t.join(20)
    assert all(r[0] == 200 and abs(r[2] - 5) < TOLERANCE for r in results.values()), results


def test_fast_routes_never_wait_for_a_slot(service):
    start = time.monotonic()
    results = {}
    threads = launch(service.port, [f"busy-{i}" for i in range(7)], results, start)
    assert wait_count(service.port, 7, 3)
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5)
    for body in ["", json.dumps({"refund_id": "r1"}), "{}"]:
        t0 = time.monotonic()
        conn.request("POST", "/", body=body)
        conn.getresponse().read()
        assert time.monotonic() - t0 < 1
    conn.close()
    assert health(service.port) == 7
    for t in threads:
        t.join(20)
