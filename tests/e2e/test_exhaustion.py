"""The service when something runs out: descriptors used up while standard error takes no lines.
It must go on serving, and recover once the shortage ends, without a state it cannot leave."""

import fcntl
import os
import re
import resource
import select
import socket
import time

import pytest

from conftest import CHECKS_TYPES_WITH_DESCRIPTORS
from e2e_helpers import STAMPED_LINE, TOLERANCE, post_body, timed, wait_for

PIPE_SIZE = 4096  # the smallest pipe the kernel allows
ACCEPT_ERROR = re.compile(r"http: accept error: Too many open files; retrying in \d+ms")
ACCEPT_REPEATS = re.compile(r"http: accept error repeated (\d+) more times")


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
