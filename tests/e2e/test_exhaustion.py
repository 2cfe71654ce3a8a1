"""The service when something runs out: descriptors used up while standard error takes no lines,
metrics scraped at the descriptor limit or in a flood while thousands of connections are open, and
a full disk under the log file or under standard output. Each time it must go on serving, and recover once the shortage
ends, without a state it cannot leave."""

import fcntl
import http.client
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import time

import pytest

from conftest import CHECKS_TYPES_WITH_DESCRIPTORS
from e2e_helpers import (MYLOG_LINE, STAMPED_LINE, TOLERANCE, metric_value, open_fds,
                         post_body, scrape, start_flood, timed, wait_for)

PIPE_SIZE = 4096  # the smallest pipe the kernel allows
ACCEPT_ERROR = re.compile(r"http: accept error: Too many open files; retrying in \d+ms")
ACCEPT_REPEATS = re.compile(r"http: accept error repeated (\d+) more times")
LOG_DROP_REPORT = ("log: a line could not be written whole to server.log (No space left on "
                   "device)")
DROPPED = "server_demo_hard_log_lines_dropped_total"
STDOUT_DROPPED = "server_demo_hard_stdout_lines_dropped_total"
PRLIMIT = shutil.which("prlimit")


def full_pipe():
    """A pipe whose buffer is already full: (read end, write end, bytes in it)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    os.set_blocking(write_end, False)
    filled = os.write(write_end, b"#" * (PIPE_SIZE - 1) + b"\n")
    with pytest.raises(BlockingIOError):
        os.write(write_end, b"#")
    os.set_blocking(write_end, True)
    return read_end, write_end, filled


def read_pipe_until(fd: int, done, timeout: float) -> bytes:
    """Everything read from `fd` until done(data) holds, or the timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data) and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    return data


def fd_numbers(pid: int) -> set:
    return {int(name) for name in os.listdir(f"/proc/{pid}/fd")}


def use_up_descriptors(svc, clients=6):
    """Lowers the service's descriptor limit to leave two free numbers under it, connects more
    clients than that, and waits until every number under the limit is taken; returns the clients
    (close them to give the descriptors back)."""
    pid = svc.proc.pid
    used = fd_numbers(pid)
    limit = [n for n in range(max(used) + 3) if n not in used][1] + 1
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
    held = [socket.create_connection(("127.0.0.1", svc.port), timeout=5) for _ in range(clients)]
    assert wait_for(lambda: set(range(limit)) <= fd_numbers(pid), 5), "limit never reached"
    return held


def close_all(socks):
    for s in socks:
        s.close()


# --- Descriptors used up -------------------------------------------------------------------------

at_the_descriptor_limit = pytest.mark.skipif(
    CHECKS_TYPES_WITH_DESCRIPTORS, reason="this build's UBSan vptr check needs descriptors itself")


@at_the_descriptor_limit
def test_stalled_stderr_never_stops_accepting_after_a_descriptor_shortage(make_service):
    svc = make_service(start=False)
    read_end, write_end, filled = full_pipe()
    try:
        svc.start(stderr=write_end)
    finally:
        os.close(write_end)
    try:
        assert post_body(svc.port, b"")[0] == 200
        clients = use_up_descriptors(svc)
        try:
            time.sleep(2.5)  # accept errors, their back-off up at its one-second cap
        finally:
            close_all(clients)
        # Descriptors are back: the next retry accepts, standard error still full.
        try:
            (status, _), took = timed(post_body, svc.port, b"", 10.0)
        except OSError as e:
            pytest.fail(f"no answer after the descriptors came back: {e!r}")
        print(f"answered {took:.3f} s after the descriptors came back")
        assert status == 200 and took < 1.0 + TOLERANCE

        # Standard error drains: the first diagnostic, then how often it repeated meanwhile.
        data = read_pipe_until(read_end, lambda d: b" more times\n" in d, 10)
        text = data[filled:].decode()
        lines = text.splitlines(keepends=True)
        messages = [STAMPED_LINE.fullmatch(line).group(2) for line in lines]
        assert ACCEPT_ERROR.fullmatch(messages[0]), messages
        repeats = ACCEPT_REPEATS.fullmatch(messages[1])
        assert repeats and int(repeats.group(1)) >= 2, messages
    finally:
        os.close(read_end)


@at_the_descriptor_limit
def test_metrics_at_the_descriptor_limit_count_descriptors_and_memory(admin_service):
    svc = admin_service()
    # Accepted before the shortage, the scraper's connection stays open through it.
    scraper = http.client.HTTPConnection("127.0.0.1", svc.admin_port, timeout=5)
    try:
        assert metric_value(scrape(svc.admin_port, scraper), "process_open_fds") > 0
        clients = use_up_descriptors(svc)
        try:
            now = scrape(svc.admin_port, scraper)
            outside = open_fds(svc.proc.pid)
        finally:
            close_all(clients)
    finally:
        scraper.close()
    # The descriptors the metrics keep open to read /proc are open descriptors too, and counted.
    assert abs(metric_value(now, "process_open_fds") - outside) <= 1, (now, outside)
    assert metric_value(now, "process_resident_memory_bytes") > 1_000_000


# --- Scrapes -------------------------------------------------------------------------------------


def hold_connections(port: int, count: int):
    """`count` idle connections to `port`, which reset when closed (no TIME_WAIT left behind)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 1000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        held.append(s)
    return held


def test_metrics_flood_leaves_healthcheck_on_the_main_port_fast(admin_service):
    # Each scrape lists every open descriptor, so with many connections open a flood of them is
    # long work: none of it may hold up a serving thread.
    svc = admin_service()
    held = hold_connections(svc.port, 15_000)
    probes, flood = [], None
    try:
        assert wait_for(lambda: open_fds(svc.proc.pid) > len(held), 20)
        # Keep-alive probe connections, accepted on whichever serving threads took them.
        for _ in range(16):
            probes.append(http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10))
            probes[-1].connect()
            time.sleep(0.02)
        flood = start_flood(svc.admin_port, "/metrics", 32, 60)
        time.sleep(1.0)
        worst = 0.0
        for i in range(96):
            conn = probes[i % len(probes)]
            start = time.monotonic()
            conn.request("GET", "/healthcheck")
            assert conn.getresponse().read() == b"Request Count : 0"
            worst = max(worst, time.monotonic() - start)
            time.sleep(0.02)
        assert flood.poll() is None, "the flood ended before the probes did"
    finally:
        if flood:
            flood.kill()
            flood.wait(timeout=10)
        close_all(probes)
        close_all(held)
    print(f"/healthcheck worst under the /metrics flood: {worst * 1000:.1f} ms")
    assert worst < 0.25


# --- A full disk under the log file --------------------------------------------------------------


def fill_file_system(path) -> None:
    """Writes `path` until its file system has no block left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == 28, e  # ENOSPC
    finally:
        os.close(fd)


def refund_of_line_size(size: int):
    """A refund body whose log line ("[Server] <stamp> Refund ID: <id>\\n") is `size` bytes, and
    the message of that line."""
    refund_id = "r" * (size - len("[Server] 2026/01/01 00:00:00 Refund ID: \n"))
    return b'{"refund_id":"%s"}' % refund_id.encode(), "Refund ID: " + refund_id


def log_messages(data: bytes):
    """The messages of the service logger's lines in `data`; every line whole and well formed."""
    lines = data.decode().splitlines(keepends=True)
    found = [MYLOG_LINE.fullmatch(line) for line in lines]
    assert all(found), [line for line, m in zip(lines, found) if not m][:3]
    return [m.group(2) for m in found]


@pytest.fixture
def small_log_fs(admin_service):
    """A service with an admin listener whose log directory is a 64 KiB tmpfs; unmounted after."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs for the log directory needs root and mount(8)")
    svc = admin_service(start=False)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(svc.log_dir)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield svc.start()
    finally:
        svc.stop()
        if subprocess.run(["umount", str(svc.log_dir)]).returncode != 0:
            subprocess.run(["umount", "-l", str(svc.log_dir)])


def test_full_disk_leaves_only_whole_lines_in_the_log_file(small_log_fs):
    svc = small_log_fs
    log, filler = svc.log_dir / "server.log", svc.log_dir / "filler"
    fill_file_system(filler)
    room = 4096 - log.stat().st_size % 4096  # what is left: the rest of the log's last block
    before = log.read_bytes()
    refund, greeting = b"Success Get Refund ID", b"Hello World"
    cases = [  # (body, message, reply, whether its line goes in)
        (*refund_of_line_size(room + 40), refund, False),  # a short write, then no space
        (*refund_of_line_size(room), refund, True),  # exactly the room left
        (b"", "Hello World!", greeting, False),  # no space at all
        (*refund_of_line_size(100), refund, False),
        # Space is back (the filler goes first): whole lines again, right after the last whole one.
        (*refund_of_line_size(200), refund, True),
    ]
    expected = before
    for i, (body, message, reply, goes_in) in enumerate(cases):
        if i == len(cases) - 1:
            assert metric_value(scrape(svc.admin_port), DROPPED) == 3
            filler.unlink()
        assert post_body(svc.port, body) == (200, reply)
        # Standard output has every line, as before.
        line = svc.stdout().encode().splitlines(keepends=True)[-1]
        assert log_messages(line) == [message]
        expected += line if goes_in else b""
        assert log.read_bytes() == expected, f"case {i}"
    assert metric_value(scrape(svc.admin_port), DROPPED) == 3
    # Standard error tells of the drops once.
    assert wait_for(lambda: LOG_DROP_REPORT in svc.stderr(), 5), svc.stderr()
    reports = [m.group(2) for m in STAMPED_LINE.finditer(svc.stderr())]
    assert len(reports) == 1 and reports[0].startswith(LOG_DROP_REPORT), reports


# --- Standard output that takes no lines ---------------------------------------------------------

FILE_SIZE_LIMIT = 64 * 1024  # far above what server.log holds by the end of the test


@pytest.fixture
def refusing_stdout(admin_service, tmp_path, request):
    """A service with an admin listener whose standard output refuses every write, as the parameter
    says: /dev/full (ENOSPC), or a file already at the file size limit (EFBIG); server.log stays
    far below that limit. Yields it with the error's text."""
    svc = admin_service(start=False)
    if request.param == "full disk":
        stdout, wrapper, error = open("/dev/full", "wb"), (), "No space left on device"
    else:
        if PRLIMIT is None:
            pytest.skip("prlimit (util-linux) is not installed")
        at_limit = tmp_path / "stdout-at-limit"
        at_limit.write_bytes(b"#" * FILE_SIZE_LIMIT)
        stdout = open(at_limit, "ab")
        wrapper, error = (PRLIMIT, f"--fsize={FILE_SIZE_LIMIT}", "--"), "File too large"
    with stdout:
        svc.start(stdout=stdout, wrapper=wrapper, wait=False)
    svc.wait_listening()
    svc.wait_listening(port=svc.admin_port)
    yield svc, error


@pytest.mark.parametrize("refusing_stdout", ["full disk", "file size limit"], indirect=True)
def test_lines_standard_output_refuses_still_go_whole_to_the_log_file(refusing_stdout):
    svc, error = refusing_stdout
    for i in range(20):
        assert post_body(svc.port, b'{"refund_id":"r-%d"}' % i) == (200, b"Success Get Refund ID")
    messages = log_messages(svc.log_dir.joinpath("server.log").read_bytes())
    assert [m for m in messages if m.startswith("Refund ID: ")] == [
        f"Refund ID: r-{i}" for i in range(20)]
    samples = scrape(svc.admin_port)
    assert metric_value(samples, STDOUT_DROPPED) >= 20
    assert metric_value(samples, DROPPED) == 0
    # Standard error tells of the drops once.
    report = (f"log: a line could not be written to standard output ({error}); lines it refuses "
              f"still go to server.log and are counted in {STDOUT_DROPPED}")
    assert wait_for(lambda: report in svc.stderr(), 5), svc.stderr()
    reports = [m.group(2) for m in STAMPED_LINE.finditer(svc.stderr())]
    assert reports == [report]
