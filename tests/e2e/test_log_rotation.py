"""Rotating server.log while refunds flow: SIGUSR1 reopens it between two lines, so after a rename
(by hand or by the shipped logrotate file) or a delete every line is in exactly one file, whole;
copytruncate keeps the file whole lines; a reopen that fails keeps the old file; requests in
flight are untouched by SIGUSR1, and SIGHUP still ends the process."""

import grp
import json
import os
import pwd
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from e2e_helpers import MYLOG_LINE, digest, fresh, post, wait_for
from raw_http import Conn, post as post_request

ROOT = Path(__file__).resolve().parents[2]
SHIPPED = ROOT / "deploy" / "logrotate" / "server_demo_hard"
LOGROTATE = shutil.which("logrotate") or "/usr/sbin/logrotate"
REOPENED = "Reopened server.log on SIGUSR1"


class RefundStream:
    """Clients posting refunds "<tag>-N" over keep-alive connections until stopped."""

    def __init__(self, port: int, tag: str, clients: int = 4):
        self.port, self.tag, self.sent, self.lock = port, tag, [], threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(c,)) for c in range(clients)]

    def run(self, client: int):
        with Conn(self.port) as c:
            n = 0
            while not self.stop.is_set() and n < 5000:
                refund = f"{self.tag}-{client}-{n}"
                c.send(post_request(json.dumps({"refund_id": refund})))
                assert c.response().status == 200
                with self.lock:
                    self.sent.append(refund)
                n += 1
                time.sleep(0.002)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)


def logged(data: bytes):
    """The messages of the service logger's lines in `data`, each line checked whole."""
    messages = []
    for line in data.split(b"\n")[:-1]:
        match = MYLOG_LINE.fullmatch(line.decode() + "\n")
        assert match, f"not a whole line: {line[:200]!r}"
        messages.append(match.group(2))
    assert data.endswith(b"\n") or not data, "the file ends inside a line"
    return messages


def refunds(messages, tag):
    return [m for m in messages if m.startswith(f"Refund ID: {tag}-")]


def stream_and_rotate(svc, tag, rotate):
    """Refunds flow for a second, `rotate()` runs, they flow a second more; what was sent."""
    with RefundStream(svc.port, tag) as stream:
        time.sleep(0.7)
        rotate()
        time.sleep(0.7)
    assert wait_for(lambda: svc.stdout().count(f"Refund ID: {tag}-") >= len(stream.sent), 10)
    return stream.sent


def split_at_reopen(svc):
    """The service logger's messages on standard output, before and from the reopen line."""
    out = logged(b"".join(l.encode() + b"\n" for l in svc.stdout().splitlines()
                          if l.startswith("[Server] ")))
    at = out.index(REOPENED)
    return out[:at], out[at:]


def test_rename_then_sigusr1_puts_every_line_in_exactly_one_file(make_service):
    svc = make_service()
    log = svc.log_dir / "server.log"

    def rotate():
        log.rename(svc.log_dir / "server.log.1")
        svc.proc.send_signal(signal.SIGUSR1)

    sent = stream_and_rotate(svc, "mv", rotate)
    assert wait_for(lambda: REOPENED in svc.stdout(), 5)
    before, after = split_at_reopen(svc)
    old = logged((svc.log_dir / "server.log.1").read_bytes())
    new = logged(log.read_bytes())
    assert old == before and new == after, "each file holds its side of the reopen, in order"
    assert sorted(refunds(old + new, "mv")) == sorted(f"Refund ID: {r}" for r in sent)
    assert refunds(old, "mv") and refunds(new, "mv"), "refunds flowed on both sides of the reopen"
    print(f"{len(sent)} refunds: {len(refunds(old, 'mv'))} in server.log.1, "
          f"{len(refunds(new, 'mv'))} in server.log")


def test_a_deleted_log_is_created_anew(make_service):
    svc = make_service()
    log = svc.log_dir / "server.log"

    def rotate():
        log.unlink()
        svc.proc.send_signal(signal.SIGUSR1)

    stream_and_rotate(svc, "rm", rotate)
    assert wait_for(lambda: REOPENED in svc.stdout(), 5)
    _, after = split_at_reopen(svc)
    assert logged(log.read_bytes()) == after


def test_copytruncate_leaves_whole_lines(make_service):
    svc = make_service()
    log = svc.log_dir / "server.log"

    def rotate():
        shutil.copyfile(log, svc.log_dir / "server.log.1")
        with open(log, "r+b") as f:
            f.truncate(0)

    sent = stream_and_rotate(svc, "ct", rotate)
    new = logged(log.read_bytes())  # no hole of zero bytes, no half line
    assert b"\0" not in log.read_bytes()
    assert refunds(new, "ct") and len(refunds(new, "ct")) < len(sent)


def test_a_reopen_that_fails_keeps_the_old_file(make_service):
    svc = make_service()
    log = svc.log_dir / "server.log"
    log.rename(svc.log_dir / "server.log.1")
    log.mkdir()  # server.log cannot be opened as a file now
    svc.proc.send_signal(signal.SIGUSR1)
    assert wait_for(lambda: "could not reopen server.log" in svc.stderr(), 5), svc.stderr()
    with Conn(svc.port) as c:
        c.send(post_request(json.dumps({"refund_id": "kept"})))
        assert c.response().status == 200
    assert wait_for(lambda: b"Refund ID: kept" in (svc.log_dir / "server.log.1").read_bytes(), 5)


def test_sigusr1_leaves_requests_in_flight_alone_and_sighup_ends_the_process(make_service):
    svc = make_service()
    msgs = [fresh("usr1") for _ in range(3)]
    results = {}
    threads = [threading.Thread(target=lambda m=m: results.__setitem__(m, post(svc.port, m)))
               for m in msgs]
    for t in threads:
        t.start()
    time.sleep(0.5)
    svc.proc.send_signal(signal.SIGUSR1)
    for t in threads:
        t.join(timeout=30)
    assert [results[m][:2] for m in msgs] == [(200, digest(m)) for m in msgs]
    assert svc.proc.poll() is None
    svc.proc.send_signal(signal.SIGHUP)
    assert svc.wait_exit(timeout=5) == -signal.SIGHUP


def shipped_config(log: Path, postrotate: str) -> str:
    """The shipped logrotate file for `log`, as this machine's user, with `postrotate`."""
    text = SHIPPED.read_text()
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    text = text.replace("/var/log/server_demo_hard/server.log", str(log))
    text = text.replace("server_demo_hard server_demo_hard", f"{user} {group}")
    return text.replace("systemctl reload server_demo_hard.service", postrotate)


@pytest.mark.skipif(not Path(LOGROTATE).exists(), reason="logrotate is not installed")
def test_shipped_logrotate_file_parses_and_rotates_a_running_instance(make_service, tmp_path):
    dry = subprocess.run([LOGROTATE, "-d", "-s", str(tmp_path / "dry.state"), "/dev/stdin"],
                         input=shipped_config(Path("/var/log/server_demo_hard/server.log"),
                                              "true"),
                         capture_output=True, text=True, timeout=30)
    assert dry.returncode == 0 and "error" not in dry.stderr.lower(), dry.stderr
    svc = make_service()
    log = svc.log_dir / "server.log"
    conf = tmp_path / "rotate.conf"
    conf.write_text(shipped_config(log, f"kill -USR1 {svc.proc.pid}"))
    conf.chmod(0o644)

    def rotate():
        forced = subprocess.run([LOGROTATE, "-f", "-s", str(tmp_path / "state"), str(conf)],
                                capture_output=True, text=True, timeout=30)
        assert forced.returncode == 0, forced.stderr

    sent = stream_and_rotate(svc, "lr", rotate)
    assert wait_for(lambda: REOPENED in svc.stdout(), 5)
    before, after = split_at_reopen(svc)
    old = logged((svc.log_dir / "server.log.1").read_bytes())  # delaycompress: not compressed yet
    assert old == before and logged(log.read_bytes()) == after
    assert sorted(refunds(old + after, "lr")) == sorted(f"Refund ID: {r}" for r in sent)
