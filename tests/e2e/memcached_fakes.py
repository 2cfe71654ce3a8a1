"""A scripted stand-in for memcached: it answers the service's start-up probe so that caching is
on, then records every command and answers it as the test's reply script says (late, with
garbage, by hanging up, or not at all)."""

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
    """Answers the probe's "set cstor" with STORED; after that every command is recorded, its data
    block included, and answered by `reply(verb, turn)`, `turn` counting the commands from 0: a
    list of (pause before, bytes) steps (an empty one sends nothing and waits for the next
    command), CLOSE or RESET. With `reachable_once` only the probe's connection gets in: a full
    accept queue drops every later connect."""

    def __init__(self, reply, reachable_once=False):
        self.reply, self.reachable_once = reply, reachable_once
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
            conn.sendall(b"STORED\r\n")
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
