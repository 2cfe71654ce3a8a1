"""Admission control seen from outside: at most five digests at once, first come first served,
503 after the admission wait, the in-flight count, and nothing leaked by clients that go away.
Each test has its own service so the slow ones run side by side."""

import hashlib
import hmac
import http.client
import json
import socket
import threading
import time

from conftest import DIGEST_KEY

TOLERANCE = 1.5  # seconds either way: the machines are shared and noisy


def digest(msg: str) -> str:
    return hmac.new(DIGEST_KEY.encode(), msg.encode(), hashlib.md5).hexdigest()


def post_message(port, msg, results, key, start):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/", body=json.dumps({"msg": msg}))
        resp = conn.getresponse()
        results[key] = (resp.status, resp.read().decode(), time.monotonic() - start)
    finally:
        conn.close()


def health(port) -> int:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/healthcheck")
        body = conn.getresponse().read().decode()
    finally:
        conn.close()
    assert body.startswith("Request Count : ")
    return int(body.split(": ")[1])


def launch(port, msgs, results, start):
    threads = []
    for m in msgs:
        t = threading.Thread(target=post_message, args=(port, m, results, m, start), daemon=True)
        t.start()
        threads.append(t)
    return threads


def wait_count(port, want, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if health(port) == want:
            return True
        time.sleep(0.05)
    return False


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
    assert out.count("New connection coming...\n") == 10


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
        status, body, at = results[f"b-{i}"]
        assert (status, body) == (200, digest(f"b-{i}"))
        assert abs(at - 25) < TOLERANCE, at
        status, body, at = results[f"c-{i}"]
        assert (status, body) == (503, "503 too busy\n")
        assert abs(at - 23) < TOLERANCE, at
    assert service.stdout().count("Up to MAX connection limit...\n") == 5
    assert health(service.port) == 0


def test_clients_that_leave_while_waiting_leak_nothing(service):
    # Ten requests whose clients disconnect at once: they still run to their end, and afterwards
    # five new messages are all served together, so no slot or count was lost.
    for i in range(10):
        body = json.dumps({"msg": f"gone-{i}"}).encode()
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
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
