"""The optional admin listener: /metrics in Prometheus's text format with the numbers the service
really has, /status.json with the last five minutes, and /status, a self-contained page that shows
them live in a real headless browser."""

import concurrent.futures
import datetime
import json
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import MEMCACHED_ADDR, SERVER_BIN, free_port, raw_request
from e2e_helpers import (LONG, TOLERANCE, digest, fresh, health, metric_value, parse_metrics, post,
                         scrape, start_with_stdout_pipe, wait_for)

PROMTOOL = shutil.which("promtool")
DURATION = "server_demo_hard_request_duration_seconds"


def admin_get(admin_port: int, path: str):
    """(Content-Type, body text) of a GET on the admin listener."""
    with urllib.request.urlopen(f"http://127.0.0.1:{admin_port}{path}", timeout=5) as reply:
        assert reply.status == 200
        return reply.headers["Content-Type"], reply.read().decode()


def status_json(admin_port: int) -> dict:
    content_type, text = admin_get(admin_port, "/status.json")
    assert content_type == "application/json"
    return json.loads(text)


def by_route(samples, name):
    """{route: value} of the samples of `name`, summed over their other labels."""
    out = {}
    for (sample, labels), value in samples.items():
        if sample == name:
            route = dict(labels)["route"]
            out[route] = out.get(route, 0) + value
    return out


def test_metrics_count_replies_and_show_slots_and_waiters(admin_service):
    svc = admin_service()
    port, admin = svc.port, svc.admin_port
    raw = b"POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
    for body in (b'{"refund_id":"r1"}', b"", b"not json", b'{"msg":5}'):
        raw_request(port, raw % (len(body), body))
    assert health(port) == 0
    raw_request(port, b"GET //healthcheck HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")

    msgs = [fresh(f"m{i}") for i in range(6)]  # one more than the slots
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(msgs)) as pool:
        futures = [pool.submit(post, port, m) for m in msgs]
        assert wait_for(lambda: health(port) == 6, 3)
        now = scrape(admin)
        assert metric_value(now, "server_demo_hard_requests_in_flight") == 6
        assert metric_value(now, "server_demo_hard_slots_busy") == 5
        assert metric_value(now, "server_demo_hard_slot_waiters") == 1
        assert metric_value(now, "server_demo_hard_connections_open") >= 6
        results = [f.result(timeout=2 * LONG + 10) for f in futures]
    assert sorted(r[:2] for r in results) == sorted((200, digest(m)) for m in msgs)

    after = scrape(admin)
    replies = {labels: v for (name, labels), v in after.items()
               if name == "server_demo_hard_replies_total" and v}
    # The test itself asks /healthcheck a varying number of times while it waits.
    assert replies.pop((("route", "health"), ("status", "200"))) >= 2
    assert replies == {
        (("route", "refund"), ("status", "200")): 1,
        (("route", "greeting"), ("status", "200")): 1,
        (("route", "other"), ("status", "400")): 2,
        (("route", "other"), ("status", "301")): 1,
        (("route", "message"), ("status", "200")): 6,
    }
    assert metric_value(after, "server_demo_hard_requests_in_flight") == 0
    assert metric_value(after, "server_demo_hard_busy_replies_total") == 0
    assert metric_value(after, "server_demo_hard_cache_enabled") == 0
    # Five got a slot at once, the sixth waited for one to come free, about one long delay.
    assert metric_value(after, "server_demo_hard_slot_wait_seconds_count") == 6
    assert metric_value(after, "server_demo_hard_slot_wait_seconds_bucket", le="0.1") == 5
    waited = metric_value(after, "server_demo_hard_slot_wait_seconds_sum")
    assert LONG - TOLERANCE < waited < LONG + 2 * TOLERANCE
    assert metric_value(after, "process_resident_memory_bytes") > 0

    # Every reply is timed under its route, once written: the count follows the reply counter
    # within moments (the client may read its reply before the server has noted the write).
    assert wait_for(lambda: by_route(scrape(admin), f"{DURATION}_count")
                    == by_route(scrape(admin), "server_demo_hard_replies_total"), 3)
    timed = scrape(admin)
    for route in ("refund", "greeting", "other", "health"):
        count = metric_value(timed, f"{DURATION}_count", route=route)
        assert metric_value(timed, f"{DURATION}_bucket", route=route, le="1") == count > 0
    assert metric_value(timed, f"{DURATION}_bucket", route="message", le="1") == 0
    assert metric_value(timed, f"{DURATION}_bucket", route="message", le="+Inf") == 6
    # Five took the long delay, the sixth its wait for a slot too: about seven delays in all.
    took = metric_value(timed, f"{DURATION}_sum", route="message")
    assert 7 * LONG - 2 * TOLERANCE < took < 7 * LONG + 6 * TOLERANCE


@pytest.mark.skipif(not MEMCACHED_ADDR, reason="needs the test memcached (./test.sh starts one)")
def test_metrics_count_cache_operations(admin_service):
    svc = admin_service(mc_port=MEMCACHED_ADDR.rsplit(":", 1)[1])
    msg = fresh("cached")
    assert post(svc.port, msg)[:2] == (200, digest(msg))
    status, body, took = post(svc.port, msg)
    assert (status, body) == (200, digest(msg)) and took < LONG - TOLERANCE
    now = scrape(svc.admin_port)
    ops = "server_demo_hard_cache_operations_total"
    assert metric_value(now, "server_demo_hard_cache_enabled") == 1
    assert metric_value(now, ops, op="gets", result="miss") == 1
    assert metric_value(now, ops, op="add", result="stored") == 1
    assert metric_value(now, ops, op="gets", result="hit") == 1


def test_metrics_pass_promtool_and_export_only_label_sets_that_can_move(admin_service):
    svc = admin_service()
    content_type, text = admin_get(svc.admin_port, "/metrics")
    if PROMTOOL:
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                                 text=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr
    now = parse_metrics(text)

    version = subprocess.run([str(SERVER_BIN), "--version"], capture_output=True, text=True,
                             timeout=10).stdout.split()[-1]
    assert metric_value(now, "server_demo_hard_build_info", version=version) == 1
    soft_limit = next(line.split()[3] for line in open(f"/proc/{svc.proc.pid}/limits")
                      if line.startswith("Max open files"))
    assert metric_value(now, "process_max_fds") == float(soft_limit)
    assert ("server_demo_hard_log_lines_waiting", ()) in now
    assert metric_value(now, "server_demo_hard_log_lines_waiting") == 0
    assert metric_value(now, "server_demo_hard_slots_max") == 5
    assert metric_value(now, "server_demo_hard_draining") == 0

    reply_sets = {dict(labels)["route"] + " " + dict(labels)["status"]
                  for (name, labels) in now if name == "server_demo_hard_replies_total"}
    # What a dashboard can show at 0 before it happens ...
    assert {"health 503", "message 503", "other 408", "other 413"} <= reply_sets
    # ... and nothing that cannot happen.
    assert not reply_sets & {"health 413", "greeting 503", "refund 400", "message 301"}
    cache_sets = {(dict(labels)["op"], dict(labels)["result"])
                  for (name, labels) in now if name == "server_demo_hard_cache_operations_total"}
    assert cache_sets == {("gets", "hit"), ("gets", "miss"), ("gets", "error"),
                          ("add", "stored"), ("add", "not_stored"), ("add", "error")}
    if not PROMTOOL:
        pytest.skip("promtool is missing (Debian's prometheus package has it): the rest passed")


def test_log_lines_waiting_counts_lines_a_stalled_output_holds(make_service):
    admin = free_port()
    svc, out = start_with_stdout_pipe(make_service, blocking=True,
                                      extra=f'Admin_addr = "127.0.0.1:{admin}"\n')
    svc.wait_listening(port=admin)
    greeting = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"
    clients = []
    try:
        # About a hundred greeting lines fill the pipe; the rest wait for the output thread.
        for _ in range(150):
            clients.append(socket.create_connection(("127.0.0.1", svc.port), timeout=10))
            clients[-1].sendall(greeting)
        waiting = lambda: metric_value(scrape(admin), "server_demo_hard_log_lines_waiting")
        assert wait_for(lambda: waiting() >= 20, 5), waiting()
        out.read_until(lambda d: d.count(b"Hello World!") == 150, 10)
        assert wait_for(lambda: waiting() == 0, 5), waiting()
    finally:
        for c in clients:
            c.close()


def test_status_json_keeps_the_last_seconds_oldest_first(admin_service):
    start = time.time()
    svc = admin_service()
    raw = b"POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
    for i in range(3):
        body = b'{"refund_id":"r%d"}' % i
        raw_request(svc.port, raw % (len(body), body))
    msgs = [fresh(f"json{i}") for i in range(2)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(msgs)) as pool:
        futures = [pool.submit(post, svc.port, m) for m in msgs]

        def inside():
            last = status_json(svc.admin_port)["history"][-1]
            return (last["in_flight"], last["waiting"], last["slots_busy"], last["replies_total"])
        assert wait_for(lambda: inside() == (2, 0, 2, 3), 3), inside()
        for f in futures:
            assert f.result(timeout=LONG + 10)[0] == 200
    assert wait_for(lambda: status_json(svc.admin_port)["history"][-1]["replies_total"] == 5, 3)

    status = status_json(svc.admin_port)
    version = subprocess.run([str(SERVER_BIN), "--version"], capture_output=True, text=True,
                             timeout=10).stdout.split()[-1]
    assert (status["version"], status["listen"], status["cache_enabled"], status["drain"]) == (
        version, f"127.0.0.1:{svc.port}", False, "serving")
    # The process start, as Unix seconds, the same as the metric says.
    assert start - 2 < status["started"] < start + 5, (start, status["started"])
    assert status["started"] == metric_value(scrape(svc.admin_port), "process_start_time_seconds")
    history = status["history"]
    # One sample a second since start-up, oldest first, each in the time the test ran.
    assert abs(len(history) - status["uptime_seconds"]) <= 2, (len(history), status)
    assert len(history) >= LONG
    times = [h["t"] for h in history]
    assert start - 2 < times[0] and times[-1] < time.time() + 1
    assert all(0.5 < b - a < 1 + TOLERANCE for a, b in zip(times, times[1:])), times
    replies = [h["replies_total"] for h in history]
    assert replies == sorted(replies) and replies[-1] == 5
    assert all(h["busy_replies_total"] == 0 for h in history)


def test_status_json_and_metrics_tell_a_drain(make_service):
    admin = free_port()
    svc = make_service(extra=f'Admin_addr = "127.0.0.1:{admin}"\nDrain_timeout = 30\n'
                             'Drain_notice = 10\n')
    svc.wait_listening(port=admin)
    assert status_json(admin)["drain"] == "serving"
    assert metric_value(scrape(admin), "server_demo_hard_draining") == 0
    svc.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: status_json(admin)["drain"] == "notice", 5)
    assert metric_value(scrape(admin), "server_demo_hard_draining") == 1


def test_admin_listener_that_cannot_listen_stops_start_up(make_service):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        svc = make_service(extra=f'Admin_addr = "127.0.0.1:{busy}"\n', start=False)
        svc.start(wait=False)
        # Exit status 0 would mean the main port failed to bind first: the output says which.
        assert svc.wait_exit() == 1, svc.stdout() + svc.stderr()
    assert f"admin: listen tcp 127.0.0.1:{busy}: bind:" in svc.log()


ADMIN_PATHS = ("/metrics", "/status", "/status.json")


@pytest.mark.parametrize("method, reads", [("GET", True), ("HEAD", True), ("POST", False),
                                           ("PUT", False), ("DELETE", False), ("PATCH", False)])
def test_admin_listener_answers_only_get_and_head(admin_service, method, reads):
    svc = admin_service()
    for path in ADMIN_PATHS:
        reply = raw_request(svc.admin_port, f"{method} {path} HTTP/1.1\r\nHost: t\r\n"
                            "Connection: close\r\nContent-Length: 2\r\n\r\n{}".encode())
        head, _, body = reply.partition(b"\r\n\r\n")
        status, *fields = head.decode().split("\r\n")
        fields = dict(field.split(": ", 1) for field in fields)
        if reads:
            assert status == "HTTP/1.1 200 OK", (path, reply[:200])
            assert "Allow" not in fields and int(fields["Content-Length"]) > 0
            assert len(body) == (0 if method == "HEAD" else int(fields["Content-Length"]))
        else:
            assert status == "HTTP/1.1 405 Method Not Allowed", (path, reply[:200])
            assert fields["Allow"] == "GET, HEAD"
            assert fields["Content-Type"] == "text/plain; charset=utf-8"
            assert fields["X-Content-Type-Options"] == "nosniff"
            assert body == b"405 method not allowed\n"


def test_status_page_is_self_contained(admin_service):
    svc = admin_service()
    with urllib.request.urlopen(f"http://127.0.0.1:{svc.admin_port}/status", timeout=5) as reply:
        assert reply.headers["Content-Type"] == "text/html; charset=utf-8"
        page = reply.read().decode()
    # Its one link is its icon, written in (a data: URI), so the browser asks for no other.
    assert not re.search(r'<script[^>]+src=|<link\b(?![^>]*href="data:)|@import|url\(|https?://',
                         page)
    assert re.search(r'<link rel="icon" href="data:', page)
    assert f"<title>server_demo_hard 127.0.0.1:{svc.port}</title>" in page
    for element in ("in-flight", "waiting", "slots-busy", "uptime", "version", "listen", "cache",
                    "started", "errors-rate", "latency-p50", "latency-p99"):
        assert f'id="{element}"' in page


CHROMIUM, CHROMEDRIVER = shutil.which("chromium"), shutil.which("chromedriver")


@pytest.fixture
def browser():
    from selenium import webdriver  # scripts/install-deps.sh installs it; here so others run without
    from selenium.webdriver.chrome.service import Service

    if not (CHROMIUM and CHROMEDRIVER):
        pytest.fail("chromium and chromedriver are needed (scripts/install-deps.sh installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # to see failed requests
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage"):
        options.add_argument(flag)
    service = Service(executable_path=CHROMEDRIVER)
    driver = webdriver.Chrome(service=service, options=options)
    try:
        yield driver
    finally:
        driver.quit()


def test_status_page_shows_what_healthcheck_and_metrics_say(admin_service, browser):
    svc = admin_service()
    msgs = [fresh(f"page{i}") for i in range(7)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(msgs)) as pool:
        futures = [pool.submit(post, svc.port, m) for m in msgs]
        assert wait_for(lambda: health(svc.port) == 7, 3)
        browser.get(f"http://127.0.0.1:{svc.admin_port}/status")

        def shown():
            return [browser.find_element("id", i).text for i in ("in-flight", "waiting", "slots-busy")]

        def latency():
            return [browser.find_element("id", i).text for i in ("latency-p50", "latency-p99")]
        assert wait_for(lambda: shown() == ["7", "2", "5"], 5), shown()
        # No message answered since the page loaded: no reply time to show.
        assert latency() == ["–", "–"]
        now = scrape(svc.admin_port)
        assert health(svc.port) == metric_value(now, "server_demo_hard_requests_in_flight") == 7
        assert metric_value(now, "server_demo_hard_slot_waiters") == 2
        assert metric_value(now, "server_demo_hard_slots_busy") == 5
        for f in futures:
            f.result(timeout=2 * LONG + 10)
    # Once they are all answered, the page follows within its next update or two.
    assert wait_for(lambda: shown() == ["0", "0", "0"], 5), shown()
    # Five took the long delay, two waited one more for a slot.
    assert wait_for(lambda: all(t.endswith(" s") for t in latency()), 3), latency()
    p50, p99 = (float(t.split()[0]) for t in latency())
    assert LONG - TOLERANCE < p50 <= p99 < 3 * LONG + TOLERANCE, latency()


# The page's reply-time estimate: cumulative buckets [(upper bound, None for +Inf; count)], the
# quantile and what Prometheus's histogram_quantile gives for them.
QUANTILE_CASES = [
    ([(1, 0), (5, 0), (5.5, 4), (None, 4)], 0.5, 5.25),  # inside one bucket, linearly
    ([(1, 2), (5, 2), (5.5, 4), (None, 4)], 0.5, 1.0),  # at a bucket's upper bound
    ([(1, 2), (5, 2), (5.5, 4), (None, 4)], 0.99, 5.49),  # past an empty bucket
    ([(0.1, 4), (1, 4), (None, 4)], 0.5, 0.05),  # the first bucket starts at 0
    ([(1, 1), (5, 1), (None, 3)], 0.99, 5),  # in +Inf: the highest finite bound
    ([(1, 0), (None, 0)], 0.5, None),  # nothing observed
]


def test_status_page_shows_the_facts_and_draws_the_history_at_once(admin_service, browser):
    svc = admin_service()
    raw = b"POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
    for i in range(3):
        body = b'{"refund_id":"p%d"}' % i
        raw_request(svc.port, raw % (len(body), body))
    assert wait_for(lambda: len(status_json(svc.admin_port)["history"]) >= 8, 12)
    browser.get(f"http://127.0.0.1:{svc.admin_port}/status")
    assert browser.title == f"server_demo_hard 127.0.0.1:{svc.port}"

    # The chart starts from the service's own history, not from the page's first poll.
    def samples():
        return int(browser.find_element("id", "chart").get_attribute("data-samples"))
    assert wait_for(lambda: samples() >= 8, 3), samples()

    def text(element):
        return browser.find_element("id", element).text
    version = subprocess.run([str(SERVER_BIN), "--version"], capture_output=True, text=True,
                             timeout=10).stdout.split()[-1]
    assert [text(i) for i in ("version", "listen", "admin", "cache", "drain")] == [
        version, f"127.0.0.1:{svc.port}", f"127.0.0.1:{svc.admin_port}", "off", "no"]
    assert wait_for(lambda: text("log-waiting") == "0" and text("log-dropped") == "0", 3)
    assert re.fullmatch(r"\d+ s", text("uptime")), text("uptime")
    shown_up = int(browser.find_element("id", "uptime").get_attribute("data-seconds"))
    assert abs(shown_up - status_json(svc.admin_port)["uptime_seconds"]) < 3
    # The three refunds are seconds old: a rate over one second would show 0 by now.
    assert 0 < float(text("replies-rate")) < 3, text("replies-rate")
    started = datetime.datetime.strptime(text("started"), "%Y-%m-%d %H:%M:%S %z")
    assert started.timestamp() == status_json(svc.admin_port)["started"], text("started")

    # 400s since the page loaded (a body that is no JSON) count as errors per second.
    assert wait_for(lambda: text("errors-rate") == "0.0", 3), text("errors-rate")
    for _ in range(3):
        assert raw_request(svc.port, raw % (8, b"not json")).startswith(b"HTTP/1.1 400")
    assert wait_for(lambda: float(text("errors-rate")) > 0, 3), text("errors-rate")
    assert float(text("errors-rate")) <= 3, text("errors-rate")
    for buckets, q, expected in QUANTILE_CASES:
        got = browser.execute_script(
            "const b = arguments[0].map(([le, count]) => ({le: le ?? Infinity, count}));"
            "return quantile(arguments[1], b.map(x => ({le: x.le, count: 0})), b);", buckets, q)
        assert got == pytest.approx(expected) if expected is not None else got is None, (
            buckets, q, got)

    assert wait_for(lambda: text("state").startswith("updated"), 3), text("state")
    time.sleep(1.5)  # a poll or two more
    failed = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not failed, failed
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => [e.name, e.responseStatus])")
    assert loaded and all(status == 200 for _, status in loaded), loaded
