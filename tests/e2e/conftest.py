"""Fixtures for end-to-end tests: start the real service binary on a free loopback port with its
own temporary log directory and configuration, talk to it over loopback, and always stop it; the
same for memcached processes and scripted stand-ins of a test's own."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from memcached_fakes import BROKEN_CACHES, UNREACHABLE, ScriptedMemcached

ROOT = Path(__file__).resolve().parents[2]
# The binary under test: the release build unless SERVER_BIN names another (e.g. the debug build).
SERVER_BIN = Path(os.environ.get("SERVER_BIN", ROOT / "build" / "release" / "server_demo_hard"))
PREVIEW_BIN = Path(os.environ.get("PREVIEW_BIN", ROOT / "build" / "release" / "preview-reply"))
# A memcached started by ./test.sh for the cache tests ("host:port"), if any.
MEMCACHED_ADDR = os.environ.get("MEMCACHED_ADDR", "")
MEMCACHED_BIN = shutil.which("memcached") or "/usr/bin/memcached"

SANITIZER_MARKERS = (
    "runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"
)

# UBSan's vptr check opens a pipe to probe memory the first time it meets a type at a call site, so
# in a process with no descriptor left it reports type mismatches that are not there, and the
# sanitizer build stops on them: tests at the descriptor limit cannot run against such a build.
CHECKS_TYPES_WITH_DESCRIPTORS = SERVER_BIN.is_file() and (
    b"__ubsan_handle_dynamic_type_cache_miss" in SERVER_BIN.read_bytes())

SHUTDOWN_WORD = "Tz9!qW4#vB"  # the built-in default
DIGEST_KEY = "kpx"  # the built-in default


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port() -> int:
    """A loopback port with nothing listening (for a cache that is down)."""
    return free_port()


def write_config(path: Path, log_dir, port, mc_host="127.0.0.1", mc_port=None, extra=""):
    """Writes a configuration; mc_port None means a loopback port where nothing listens."""
    if mc_port is None:
        mc_port = closed_port()
    path.write_text(
        "[Memcache_server]\n"
        f'Memcache_host = "{mc_host}"\n'
        f'Memcache_port = "{mc_port}"\n'
        "[Default]\n"
        f'Log_path = "{log_dir}"\n'
        f'Listen_addr = "127.0.0.1:{port}"\n' + extra
    )
    return path


class Service:
    """A running service process with its port, log directory and captured output."""

    def __init__(self, tmp: Path, config: Path, port: int, log_dir: Path):
        self.tmp, self.config, self.port, self.log_dir = tmp, config, port, log_dir
        self.stdout_path = tmp / "stdout.txt"
        self.stderr_path = tmp / "stderr.txt"
        self.proc = None

    def start(self, args=None, wait=True, stdout=None, stderr=None, umask=-1, wrapper=()):
        """Starts the binary with `args` (the configuration's path unless told). Its output goes
        to the files stdout_path and stderr_path unless `stdout` or `stderr` name another place
        (a pipe, /dev/full, a descriptor); `wrapper` is a command to start it through, for what
        Popen cannot set up (a shell that closes a descriptor first)."""
        args = [str(self.config)] if args is None else args
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*wrapper, str(SERVER_BIN), *args],
                stdout=out if stdout is None else stdout,
                stderr=err if stderr is None else stderr,
                cwd=self.tmp,
                umask=umask,
            )
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=10.0, port=None):
        """Waits until the service listens on `port` (its main port when None). The admin listener
        opens just after the main one, so a test of it waits for its own port."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited early: {self.proc.returncode}\n{self.stderr()}")
            try:
                socket.create_connection(("127.0.0.1", port or self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service did not start listening")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=10)

    def wait_exit(self, timeout=10.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stdout(self) -> str:
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def log(self) -> str:
        p = self.log_dir / "server.log"
        return p.read_bytes().decode("utf-8", "replace") if p.exists() else ""


@pytest.fixture
def make_service(tmp_path):
    """Factory: make_service(extra="", mc_port=None, start=True) -> Service. Stops them all."""
    started = []

    def make(extra="", mc_host="127.0.0.1", mc_port=None, start=True):
        # A free port is free only until someone binds it: a test running beside this one may take
        # it first, and then the service, rightly, ends at start-up. That is the harness's race, so
        # the service is started again on other ports. `extra` may be a function of a fresh free
        # port, for a second listener, which is waited for too.
        for attempt in range(3):
            sub = tmp_path / f"svc{len(started)}"
            log_dir = sub / "log"
            log_dir.mkdir(parents=True)
            port = free_port()
            second = free_port() if callable(extra) else None
            text = extra(second) if callable(extra) else extra
            config = write_config(sub / "conf.toml", log_dir, port, mc_host, mc_port, text)
            svc = Service(sub, config, port, log_dir)
            svc.second_port = second
            started.append(svc)
            if not start:
                return svc
            try:
                svc.start()
                if second is not None:
                    svc.wait_listening(port=second)
                return svc
            except AssertionError:
                if attempt == 2 or "Address already in use" not in svc.stdout():
                    raise

    yield make
    for svc in started:
        svc.stop()
    # A sanitizer build reports memory and undefined-behaviour faults on standard error; any such
    # report fails the test that provoked it, even when the service kept running.
    for svc in started:
        err = svc.stderr() if svc.stderr_path.exists() else ""
        for marker in SANITIZER_MARKERS:
            assert marker not in err, f"sanitizer report from the service:\n{err[-4000:]}"


@pytest.fixture
def admin_service(make_service):
    """Factory: admin_service(mc_port=None, start=True) -> Service with an admin listener on a free
    loopback port, its number in the service's `admin_port`."""
    def make(mc_port=None, start=True):
        svc = make_service(extra=lambda port: f'Admin_addr = "127.0.0.1:{port}"\n',
                           mc_port=mc_port, start=start)
        svc.admin_port = svc.second_port
        return svc
    return make


@pytest.fixture
def service(make_service):
    """A running service with caching off (its memcached port has nothing listening)."""
    return make_service()


class Memcached:
    """A memcached process of the test's own on a loopback port; can be killed and restarted."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.proc = None

    def start(self):
        args = [MEMCACHED_BIN, "-l", "127.0.0.1", "-p", str(self.port), "-U", "0", "-m", "64"]
        args += ["-u", "root"] if os.geteuid() == 0 else []
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
        self.stop()
        raise AssertionError(f"memcached did not start on port {self.port}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=5)


@pytest.fixture
def own_memcached():
    """Factory: own_memcached(port=None) -> a started Memcached; all are killed afterwards."""
    started = []

    def make(port=None):
        server = Memcached(port)
        started.append(server)
        return server.start()

    yield make
    for server in started:
        server.stop()


def closing_all(make):
    """Body of a factory fixture: yields a factory that passes its arguments to `make`, then
    closes everything made."""
    made = []

    def factory(*args):
        made.append(make(*args))
        return made[-1]

    yield factory
    for thing in made:
        thing.close()


@pytest.fixture
def broken_memcached():
    """Factory: broken_memcached(case) -> a ScriptedMemcached failing as BROKEN_CACHES[case]
    says; all are closed afterwards."""
    yield from closing_all(
        lambda case: ScriptedMemcached(BROKEN_CACHES[case], reachable_once=case == UNREACHABLE)
    )


def raw_request(port: int, data: bytes, timeout=10.0, read_until_close=True) -> bytes:
    """Sends raw bytes and returns everything the server sends until it closes (or times out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)
