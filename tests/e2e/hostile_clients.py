"""Clients that attack the service on purpose: many raw connections that each send a fixed part of
a request (nothing, an unfinished head, a head that announces a body, most of a body) and then hold
their connection, opened again when the service closes it. One thread runs them all on a
selector, with a bounded number of re-openings and a stop event; whatever it opened is closed when
it stops."""

import collections
import errno
import resource
import selectors
import socket
import struct
import threading
import time

# The bytes a client that stalls sends before it stalls.
IDLE = b""
UNFINISHED_HEAD = b"GET / HTTP/1.1\r\nHost: t\r\nX-A"


def announced_body(length: int) -> bytes:
    """A POST head announcing `length` bytes of body, and none of them."""
    return f"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {length}\r\n\r\n".encode()


def body_but_the_end(length: int, missing: int = 10) -> bytes:
    """A POST head announcing `length` bytes of body, and all of them but the last `missing`."""
    return announced_body(length) + b"x" * (length - missing)


def raise_descriptor_limit() -> int:
    """Raises this process's soft descriptor limit to its hard limit; the limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class _Slot:
    """One connection the attacker keeps: what it sends, how much of it went, its socket."""

    def __init__(self, payload: bytes):
        self.payload = payload  # sent once connected, then the connection only holds
        self.sock = None  # None while closed and waiting to be opened again
        self.sent = 0  # bytes of payload sent on this socket
        self.connected = False  # the connect has completed
        self.replied = False  # the service sent something on this socket


class Holders:
    """Connections that each send their payload and hold, one per payload; a connection the service
    closes (or resets) is opened again, at most `reopen_limit` times in all and
    `reopen_per_second` a second. Counts what the service did to them."""

    def __init__(self, port: int, payloads, reopen_limit=2000, reopen_per_second=200.0):
        self.port = port
        self.slots = [_Slot(p) for p in payloads]
        self.reopen_left = reopen_limit
        self.reopen_per_second = reopen_per_second
        self.counts = collections.Counter()  # what happened, by name
        self.stop_event = threading.Event()
        self._lock = threading.Lock()  # guards counts against the test's reads
        self._sel = selectors.DefaultSelector()
        self._closed = collections.deque()  # slots waiting to be opened again
        self._thread = threading.Thread(target=self._run, daemon=True)

    # --- The test's side -------------------------------------------------------------------------

    def start(self):
        raise_descriptor_limit()
        for slot in self.slots:
            self._open(slot)
        self._thread.start()
        return self

    def stop(self):
        """Stops the thread and closes every socket it holds."""
        self.stop_event.set()
        self._thread.join(timeout=10)
        for slot in self.slots:
            self._drop(slot)
        self._sel.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def snapshot(self) -> dict:
        with self._lock:
            counts = dict(self.counts)
        counts["holding"] = self.holding()
        return counts

    def holding(self) -> int:
        """Connections open now whose payload has gone out whole."""
        return sum(1 for s in self.slots if s.sock and s.connected and s.sent == len(s.payload))

    def wait_holding(self, count: int, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.holding() >= count:
                return True
            time.sleep(0.05)
        return False

    # --- The attacker's thread -------------------------------------------------------------------

    def _count(self, what: str, n: int = 1):
        with self._lock:
            self.counts[what] += n

    def _open(self, slot: _Slot):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        slot.sock, slot.sent, slot.connected, slot.replied = sock, 0, False, False
        self._count("opened")
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            self._lost(slot, f"connect error {errno.errorcode.get(err, err)}")
            return
        self._sel.register(sock, selectors.EVENT_WRITE, slot)

    def _drop(self, slot: _Slot):
        if slot.sock is None:
            return
        try:
            self._sel.unregister(slot.sock)
        except (KeyError, ValueError):
            pass
        # A reset rather than an orderly close: no TIME_WAIT left behind for thousands of them.
        slot.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        slot.sock.close()
        slot.sock = None

    def _lost(self, slot: _Slot, why: str):
        """The service closed or refused the connection: counted, and opened again later."""
        self._count(why)
        self._drop(slot)
        self._closed.append(slot)

    def _on_connect(self, slot: _Slot):
        err = slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            self._lost(slot, f"connect error {errno.errorcode.get(err, err)}")
            return
        slot.connected = True
        self._count("connected")
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if slot.payload else 0)
        self._sel.modify(slot.sock, events, slot)

    def _on_writable(self, slot: _Slot):
        try:
            while slot.sent < len(slot.payload):
                slot.sent += slot.sock.send(slot.payload[slot.sent:slot.sent + 65536])
        except BlockingIOError:
            return
        except OSError:
            self._lost(slot, "reset while sending")
            return
        self._count("payload sent")
        self._sel.modify(slot.sock, selectors.EVENT_READ, slot)

    def _on_readable(self, slot: _Slot):
        try:
            data = slot.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            self._lost(slot, "reset")
            return
        if not data:
            self._lost(slot, "closed by the service")
            return
        if not slot.replied:
            slot.replied = True
            self._count("503 reply" if data.startswith(b"HTTP/1.1 503") else "other reply")

    def _reopen(self, allowed: int) -> int:
        """Opens again up to `allowed` closed connections; how many it opened."""
        opened = 0
        while self._closed and opened < allowed and self.reopen_left > 0:
            self.reopen_left -= 1
            opened += 1
            self._count("reopened")
            self._open(self._closed.popleft())
        return opened

    def _run(self):
        tokens, last = 0.0, time.monotonic()
        while not self.stop_event.is_set():
            for key, mask in self._sel.select(timeout=0.02):
                slot = key.data
                if slot.sock is None or slot.sock is not key.fileobj:
                    continue
                if not slot.connected:
                    self._on_connect(slot)
                    continue
                if mask & selectors.EVENT_READ:
                    self._on_readable(slot)
                if slot.sock is not None and mask & selectors.EVENT_WRITE:
                    self._on_writable(slot)
            now = time.monotonic()
            tokens = min(tokens + (now - last) * self.reopen_per_second, self.reopen_per_second)
            last = now
            tokens -= self._reopen(int(tokens))
