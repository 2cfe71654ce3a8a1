"""The optional admin listener: /metrics in Prometheus's text format with the numbers the service
really has, and /status, a self-contained page that shows them live in a real headless browser."""

import concurrent.futures
import re
import shutil
import socket
import urllib.request

import pytest

from conftest import MEMCACHED_ADDR, raw_request
from e2e_helpers import (LONG, TOLERANCE, digest, fresh, health, metric_value, post, scrape,
                         wait_for)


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


def test_status_page_is_self_contained(admin_service):
    svc = admin_service()
    with urllib.request.urlopen(f"http://127.0.0.1:{svc.admin_port}/status", timeout=5) as reply:
        assert reply.headers["Content-Type"] == "text/html; charset=utf-8"
        page = reply.read().decode()
    assert not re.search(r'<script[^>]+src=|<link\b|@import|url\(|https?://', page)
    for element in ("in-flight", "waiting", "slots-busy"):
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
        assert wait_for(lambda: shown() == ["7", "2", "5"], 5), shown()
        now = scrape(svc.admin_port)
        assert health(svc.port) == metric_value(now, "server_demo_hard_requests_in_flight") == 7
        assert metric_value(now, "server_demo_hard_slot_waiters") == 2
        assert metric_value(now, "server_demo_hard_slots_busy") == 5
        for f in futures:
            f.result(timeout=2 * LONG + 10)
    # Once they are all answered, the page follows within its next update or two.
    assert wait_for(lambda: shown() == ["0", "0", "0"], 5), shown()
