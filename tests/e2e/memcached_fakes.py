"""A scripted stand-in for memcached: it answers the service's start-up probe (so that caching is
on, unless a test says otherwise), then records every command and answers it as the test's reply
script says (late, with garbage, by hanging up, or not at all); and the table of broken caches
that the cache and fault tests share."""

import collections
import socket
import struct
import threading
import time

# What a reply script may return instead of steps: end the connection unanswered, in order or
# by a reset.
CLOSE, RESET = "close", "reset"


def right_reply(verb: bytes) -> bytes:
    """What a working, empty memcached answers: every lookup misses, every store succeeds."""
    return b"END\r\n" if verb == b"gets" else b"STORED\r\n"


class ScriptedMemcached:
    """Keeps the probe's "set cstor", its data block included, in `probes` and answers it with
    `probe_reply` (None: not at all); after that every command is recorded the same way in
    `commands` and answered by `reply(verb, turn)`, `turn` counting the commands from 0: a list of
    (pause before, bytes) steps (an empty one sends nothing and waits for the next command), CLOSE
    or RESET. With `reachable_once` only the probe's connection gets in: a full accept queue drops
    every later connect."""

    def __init__(self, reply, reachable_once=False, probe_reply=b"STORED\r\n"):
        self.reply, self.reachable_once, self.probe_reply = reply, reachable_once, probe_reply
        self.probes = []
        self.commands = []  # in the order they came
        self.conns = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=0 if reachable_once else 64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def command_counts(self) -> collections.Counter:
        """How often each command came; read it holding `lock`, like `commands`."""
        return collections.Counter(self.commands)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(30)
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            if self.reachable_once:
                # One connection that is never accepted fills the queue of a zero backlog;
                # the kernel then drops the handshake of every later connect.
                with self.lock:
                    self.conns.append(socket.create_connection(("127.0.0.1", self.port)))
                return

    def _serve(self, conn):
        try:
            with conn, conn.makefile("rb") as stream:
                while (line := stream.readline(4096)) and self._answer(conn, stream, line):
                    pass
        except (OSError, ValueError):
            pass

    def _answer(self, conn, stream, line) -> bool:
        verb = line.split(b" ", 1)[0]
        data = stream.read(int(line.split()[4]) + 2) if verb in (b"set", b"add") else b""
        if line.startswith(b"set cstor "):
            with self.lock:
                self.probes.append(line + data)
            if self.probe_reply is not None:
                conn.sendall(self.probe_reply)
            return True
        with self.lock:
            self.commands.append(line + data)
            turn = len(self.commands) - 1
        steps = self.reply(verb, turn)
        if steps == RESET:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if steps in (CLOSE, RESET):
            return False
        for pause, chunk in steps:
            time.sleep(pause)
            conn.sendall(chunk)
        return True

    def close(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(timeout=5)
        with self.lock:
            for conn in self.conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)  # wakes a reader blocked on it
                except OSError:
                    pass
                conn.close()


# --- Caches that fail every command after the probe -----------------------------------------------


def late(reply: bytes, split: bool):
    """A correct reply that comes after the client's 100 ms: whole, or begun at once."""
    now = reply[:2] if split else b""
    return [(0, now), (0.15, reply[len(now) :])]


# Replies that no command may take for a valid one, each as (pause before, bytes) steps.
GARBAGE = [
    [(0, b"SERVER_ERROR out of memory\r\n")],
    [(0, b"ERROR\r\n")],
    [(0, b"\x00\xff\xfe not a reply \x7f\n")],
    [(0, b"x" * 5000)],  # a line longer than the client's read buffer
    [(0, b"VALUE k 0 99999999 1\r\nabc")],  # a block that never comes
    [(0, b"VALUE k 0 -5 1\r\nEND\r\n")],
    [(0, b"VALUE k 0 3 1\r\nabcdefg\r\nEND\r\n")],  # the block does not end where announced
    [(0, b"VALUE k\r\nEND\r\n")],
]

UNREACHABLE = "unreachable"

# Reply scripts of a cache that fails every command after the probe, each in its own way, taking
# its variants in turn: the right reply just late (150 ms, whole or begun at once) or far too late
# (2 s, past the tolerance of the timing too); one error line for every command, or the replies of
# GARBAGE; the connection ended unanswered, always in order or in order and by a reset in turn; or
# UNREACHABLE: no answer on the probe's connection, and no other connection ever gets through
# (ScriptedMemcached's reachable_once). Names are legal cache keys: tests tag messages with them.
BROKEN_CACHES = {
    "slow": lambda verb, turn: late(right_reply(verb), split=turn % 2 == 1),
    "very-slow": lambda verb, turn: [(2, right_reply(verb))],
    "server-error": lambda verb, turn: [(0, b"SERVER_ERROR oops\r\n")],
    "garbage": lambda verb, turn: GARBAGE[turn % len(GARBAGE)],
    "close": lambda verb, turn: CLOSE,
    "close-or-reset": lambda verb, turn: RESET if turn % 2 else CLOSE,
    UNREACHABLE: lambda verb, turn: [],  # not a byte back; the client gives up and closes
}
