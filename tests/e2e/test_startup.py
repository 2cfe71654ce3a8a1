"""End-to-end tests of start-up: configuration and log-directory failures, the cache probe lines,
log line formats on every channel, the listener's end, the shutdown word and broken pipes."""

import os
import re
import resource
import signal
import socket
import stat
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta, timezone

import pytest

from conftest import SERVER_BIN, SHUTDOWN_WORD, raw_request
from e2e_helpers import (LAUNCH, MYLOG_LINE, STAMPED_LINE, assert_alive, digest, lines,
                         mylog_lines, mylog_message, open_fds, post_body, wait_for)
from memcached_fakes import ScriptedMemcached, right_reply

NO_SERVERS = "memcache: no servers configured or available"
# Started through it, the service finds its standard output closed.
CLOSED_STDOUT = ("/bin/sh", "-c", 'exec "$0" "$@" >&-')


def send_without_reading(port: int, body: bytes) -> socket.socket:
    """Posts a request and leaves its reply unread; the caller closes the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    head = f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n"
    s.sendall(head.encode() + body)
    return s


def default_config(log_dir, port, extra=""):
    return f'[Default]\nLog_path = "{log_dir}"\nListen_addr = "127.0.0.1:{port}"\n{extra}'


def without_cache_table(make_service):
    """A service, not started yet, whose configuration has no cache table."""
    svc = make_service(start=False)
    svc.config.write_text(default_config(svc.log_dir, svc.port))
    return svc


def get_root(port):
    """GET "/" with an empty body: a request that writes a service logger line."""
    try:
        return raw_request(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5,
                           read_until_close=False)
    except OSError:
        return b""


# --- Fatal start-up failures ----------------------------------------------------------------------

# Each case: (id, build(tmp, log_dir, port) -> config text or None for no file, check(message)).
# tmp holds a regular file "plain" and the log directory; nothing else exists.
FATAL_CASES = [
    ("missing file", lambda t, d, p: None, lambda m, t: "nope.toml" in m),
    ("empty file", lambda t, d, p: "", lambda m, t: m == "File Path  Is Not Exist!"),
    (
        "no Log_path",
        lambda t, d, p: f'[Default]\nListen_addr = "127.0.0.1:{p}"\n',
        lambda m, t: m == "File Path  Is Not Exist!",
    ),
    (
        "empty Log_path",
        lambda t, d, p: default_config("", p),
        lambda m, t: m == "File Path  Is Not Exist!",
    ),
    (
        "Log_path at top level only",
        lambda t, d, p: f'Log_path = "{d}"\n[Default]\nListen_addr = "127.0.0.1:{p}"\n',
        lambda m, t: m == "File Path  Is Not Exist!",
    ),
    (
        "missing directory",
        lambda t, d, p: default_config(t / "absent", p),
        lambda m, t: m == f"File Path {t / 'absent'} Is Not Exist!",
    ),
    (
        "dangling symlink",
        lambda t, d, p: (
            os.symlink(t / "absent", t / "dangling"),
            default_config(t / "dangling", p),
        )[1],
        lambda m, t: m == f"File Path {t / 'dangling'} Is Not Exist!",
    ),
    (
        "regular file",
        lambda t, d, p: default_config(t / "plain", p),
        lambda m, t: m.startswith("Failed to Open Log File\uff1a ")
        and "not a directory" in m.lower()
        and str(t / "plain") in m,
    ),
    (
        "component not a directory",
        lambda t, d, p: default_config(t / "plain" / "sub", p),
        lambda m, t: not m.startswith("Failed")
        and "Is Not Exist" not in m
        and "not a directory" in m.lower()
        and str(t / "plain" / "sub") in m,
    ),
    (
        "server.log a directory",
        lambda t, d, p: ((d / "server.log").mkdir(), default_config(d, p))[1],
        lambda m, t: m.startswith("Failed to Open Log File\uff1a ")
        and "is a directory" in m.lower(),
    ),
    (
        "configuration a directory",
        lambda t, d, p: ((t / "nope.toml").mkdir(), None)[1],
        lambda m, t: "is a directory" in m.lower() and "nope.toml" in m,
    ),
    (
        "syntax error in an unknown table",
        lambda t, d, p: default_config(d, p) + "[Unused]\nok = 1\nbroken = = 2\n",
        lambda m, t: "line 6" in m,
    ),
    (
        "duplicate key",
        lambda t, d, p: default_config(d, p) + f'Log_path = "{d}"\n',
        lambda m, t: "line 4" in m,
    ),
    (
        "Memcache_port as integer",
        lambda t, d, p: '[Memcache_server]\nMemcache_port = 11211\n' + default_config(d, p),
        lambda m, t: "integer" in m,
    ),
    (
        "Default as an array of tables",
        lambda t, d, p: f'[[Default]]\nLog_path = "{d}"\n',
        lambda m, t: "array" in m,
    ),
    (
        "Default as a string",
        lambda t, d, p: f'Default = "{d}"\n',
        lambda m, t: "string" in m,
    ),
]


@pytest.mark.parametrize(
    "build, check", [c[1:] for c in FATAL_CASES], ids=[c[0] for c in FATAL_CASES]
)
def test_fatal_configuration_writes_one_stamped_line_and_exits_1(make_service, build, check):
    svc = make_service(start=False)
    tmp = svc.tmp
    (tmp / "plain").write_text("not a directory\n")
    svc.config.unlink()
    text = build(tmp, svc.log_dir, svc.port)
    config = tmp / "nope.toml"
    if text is not None:
        config = tmp / "case.toml"
        config.write_text(text, encoding="utf-8")
    svc.start(args=[str(config)], wait=False)
    assert svc.wait_exit() == 1
    err = svc.stderr()
    assert len(lines(err)) == 1 and err.endswith("\n"), repr(err)
    stamped = STAMPED_LINE.fullmatch(err)
    assert stamped, repr(err)
    assert check(stamped.group(2), tmp), repr(err)
    assert svc.stdout() == ""
    assert not [p for p in svc.log_dir.iterdir() if p.is_file()]
    assert not (tmp / "plain" / "server.log").exists()


def test_empty_first_argument_does_not_fall_back_to_conf_toml(make_service):
    svc = make_service(start=False)  # its working directory holds a valid conf.toml
    svc.start(args=["", str(svc.config)], wait=False)
    assert svc.wait_exit() == 1
    assert STAMPED_LINE.fullmatch(svc.stderr()), svc.stderr()
    assert svc.stdout() == "" and svc.log() == ""


# --- Successful start-ups -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [[], ["conf.toml"], ["{config}", "/no/such/file.toml", ""]],
    ids=["no argument", "relative path", "several arguments"],
)
def test_configuration_path_comes_from_first_argument_else_conf_toml(make_service, args):
    svc = make_service(start=False)  # conf.toml lies in the working directory
    svc.start(args=[a.format(config=svc.config) for a in args])
    assert post_body(svc.port, b"")[0] == 200
    # The log lands in the directory that configuration names.
    assert [mylog_message(line) for line in lines(svc.log())][-2:] == [LAUNCH, "Hello World!"]


def exact_names(log_dir, port, fold=lambda name: name):
    f = fold
    return (
        f"[{f('Memcache_server')}]\n{f('Memcache_host')} = \"::1\"\n{f('Memcache_port')} = \"1\"\n"
        f"[{f('Default')}]\n{f('Log_path')} = \"{log_dir}\"\n"
        f"{f('Listen_addr')} = \"127.0.0.1:{port}\"\n"
    )


# Each configuration names the cache host "::1" (an IPv6 literal without brackets, which never
# resolves), so the probe's "no servers" line shows that the cache table was read.
ACCEPTED_CONFIGS = [
    ("exact names", exact_names),
    ("lower case names", lambda d, p: exact_names(d, p, str.lower)),
    ("upper case names", lambda d, p: exact_names(d, p, str.upper)),
    (
        "inline tables, literal and multi-line strings",
        lambda d, p: "Memcache_server = { Memcache_host = '::1', Memcache_port = \"\"\"1\"\"\" }\n"
        f"Default = {{ Log_path = '{d}', Listen_addr = \"127.0.0.1:{p}\" }}\n",
    ),
    (
        "names matched by Unicode case folding",
        lambda d, p: exact_names(d, p).replace("[Memcache_server]", '["MEMCACHE_ſERVER"]')
        .replace("Memcache_host", '"memcache_hoſt"'),
    ),
    (
        "unknown keys and tables of any type",
        lambda d, p: "Memcache_host = 5\n[[Other]]\nx = 1979-05-27T07:32:00Z\n"
        + exact_names(d, p)
        + "Extra = [1, 2]\nMemcache_server_x = true\n[Other2.sub]\ny = 1.5\n",
    ),
]


@pytest.mark.parametrize(
    "build", [c[1] for c in ACCEPTED_CONFIGS], ids=[c[0] for c in ACCEPTED_CONFIGS]
)
def test_accepted_configuration_forms_start_the_service(make_service, build):
    svc = make_service(start=False)
    svc.config.write_text(build(svc.log_dir, svc.port), encoding="utf-8")
    svc.start()
    assert [mylog_message(line) for line in mylog_lines(svc.log())] == [NO_SERVERS, LAUNCH]


def test_symlink_to_directory_serves_as_log_path(make_service):
    svc = make_service(start=False)
    link = svc.tmp / "link"
    link.symlink_to(svc.log_dir, target_is_directory=True)
    svc.config.write_text(default_config(link, svc.port))
    svc.start()
    assert LAUNCH in svc.log()


def test_without_cache_table_probe_error_is_printed_plain_then_logged(make_service):
    svc = without_cache_table(make_service).start()
    out = lines(svc.stdout())
    assert len(out) == 3, out
    probe_error = out[0].rstrip("\n")
    assert probe_error and not re.match(r"\[Server\]|\d{4}/", probe_error)
    assert [mylog_message(line) for line in out[1:]] == [probe_error, LAUNCH]
    assert svc.log() == "".join(out[1:])
    assert svc.stderr() == ""


def test_unresolvable_cache_host_reports_no_servers(make_service):
    svc = make_service(mc_host="no.such.host.invalid", mc_port=11211)
    assert lines(svc.stdout())[0] == NO_SERVERS + "\n"
    assert [mylog_message(line) for line in mylog_lines(svc.stdout())] == [NO_SERVERS, LAUNCH]
    assert [mylog_message(line) for line in mylog_lines(svc.log())] == [NO_SERVERS, LAUNCH]


PROBE_CASES = [
    ("stored", b"STORED\r\n", None),
    ("not stored", b"NOT_STORED\r\n", "memcache: item not stored"),
    (
        "unexpected line",
        b"SERVER_ERROR out of memory\r\n",
        'memcache: unexpected response line from "set": "SERVER_ERROR out of memory\\r\\n"',
    ),
    ("silent server", None, ...),  # the system's time-out text, whatever its wording
]


@pytest.mark.parametrize(
    "reply, error", [c[1:] for c in PROBE_CASES], ids=[c[0] for c in PROBE_CASES]
)
def test_probe_outcome_is_printed_and_logged_only_on_failure(make_service, reply, error):
    cache = ScriptedMemcached(lambda verb, turn: [(0, right_reply(verb))], probe_reply=reply)
    try:
        started = time.monotonic()
        svc = make_service(mc_port=cache.port)
        assert time.monotonic() - started < 5
    finally:
        cache.close()
    assert cache.probes == [b"set cstor 0 0 9\r\nquillmark\r\n"] and cache.commands == []
    out = lines(svc.stdout())
    if error is None:
        assert [mylog_message(line) for line in out] == [LAUNCH]
    else:
        printed = out[0].rstrip("\n")
        assert error is ... or printed == error
        assert printed and [mylog_message(line) for line in out[1:]] == [printed, LAUNCH]
    assert svc.log() == "".join(mylog_lines(svc.stdout()))


# --- Log lines ------------------------------------------------------------------------------------


def test_log_lines_are_stamped_in_local_time_and_alike_on_stdout_and_log_file(
    make_service, monkeypatch
):
    # A zone far from UTC shows whether the stamp is local time.
    monkeypatch.setenv("TZ", "XYZ-07")
    started = datetime.now(timezone(timedelta(hours=7)))
    svc = make_service()
    assert post_body(svc.port, b"")[0] == 200
    assert post_body(svc.port, b'{"refund_id":"r-1\\n[Server] forged"}')[0] == 200
    log = svc.log()
    assert mylog_lines(svc.stdout()) == lines(log)
    messages = [mylog_message(line) for line in lines(log)]
    assert messages[1:] == [LAUNCH, "Hello World!", "Refund ID: r-1\\n[Server] forged"]
    for line in lines(log):
        stamp = datetime.strptime(MYLOG_LINE.fullmatch(line).group(1), "%Y/%m/%d %H:%M:%S")
        stamp = stamp.replace(tzinfo=started.tzinfo)
        assert abs((stamp - started).total_seconds()) < 120, line
    for line in lines(svc.stderr()):
        assert STAMPED_LINE.fullmatch(line), line


def test_concurrent_lines_stay_whole_and_in_one_order_on_both_outputs(make_service):
    svc = make_service()

    def refunds(worker):
        for i in range(15):
            body = b'{"refund_id":"w%d-%d-%s"}' % (worker, i, b"x" * 300)
            assert post_body(svc.port, body)[0] == 200

    with ThreadPoolExecutor(8) as pool:
        for done in [pool.submit(refunds, w) for w in range(8)]:
            done.result(timeout=60)
    log = lines(svc.log())
    assert mylog_lines(svc.stdout()) == log
    ids = sorted(mylog_message(line) for line in log if "Refund ID" in line)
    expected = sorted(f"Refund ID: w{w}-{i}-{'x' * 300}" for w in range(8) for i in range(15))
    assert ids == expected


def test_log_file_is_appended_across_starts_and_writers(make_service):
    svc = make_service()
    assert post_body(svc.port, b"")[0] == 200
    # No signal handling: terminate ends the process by its default action, logging nothing.
    first = svc.log()
    svc.proc.terminate()
    assert svc.wait_exit() == -signal.SIGTERM
    assert svc.log() == first
    svc.start()
    with open(svc.log_dir / "server.log", "a") as other:
        other.write("written by another process\n")
    assert post_body(svc.port, b"")[0] == 200
    log = svc.log()
    assert log.startswith(first)
    again = [mylog_message(line) for line in lines(log)[len(lines(first)) : -2]]
    assert again == [mylog_message(lines(first)[0]), LAUNCH]
    assert lines(log)[-2] == "written by another process\n"
    assert mylog_message(lines(log)[-1]) == "Hello World!"


@pytest.mark.parametrize("umask", [0o022, 0o007, 0])
def test_log_file_is_created_with_mode_0666_less_umask(make_service, umask):
    svc = without_cache_table(make_service).start(umask=umask)
    svc.stop()
    assert stat.S_IMODE((svc.log_dir / "server.log").stat().st_mode) == 0o666 & ~umask


# A main listener that cannot be opened is a failed start: the supervisor must see exit status 1.
# (id, Listen_addr with {port} for the test's port, what the error line says)
UNOPENABLE = [
    ("port in use", "127.0.0.1:{port}", "in use"),
    ("address not on this host", "192.0.2.1:{port}", "cannot assign requested address"),
]


@pytest.mark.parametrize("addr, says", [c[1:] for c in UNOPENABLE], ids=[c[0] for c in UNOPENABLE])
def test_main_listener_that_cannot_be_opened_logs_launch_then_the_error_and_exits_1(
    make_service, addr, says
):
    svc = make_service(start=False)
    text = svc.config.read_text()
    svc.config.write_text(text.replace(f"127.0.0.1:{svc.port}", addr.format(port=svc.port)))
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", svc.port))
        holder.listen()
        svc.start(wait=False)
        assert svc.wait_exit() == 1
    out = [mylog_message(line) for line in mylog_lines(svc.stdout())]
    assert out[-2] == LAUNCH
    assert str(svc.port) in out[-1] and says in out[-1].lower()
    assert [mylog_message(line) for line in lines(svc.log())][-2:] == out[-2:]


# A port the resolver would quietly take modulo 65536 (or let the system choose) is refused with
# the configuration, naming the setting, before anything is logged or bound.
PORTS_OUT_OF_RANGE = [
    ("listen port too large", 'Listen_addr = "127.0.0.1:99999"', "Default.Listen_addr: port 99999"),
    ("listen port zero", 'Listen_addr = ":0"', "Default.Listen_addr: port 0 "),
    ("admin port too large", 'Admin_addr = "127.0.0.1:65536"', "Default.Admin_addr: port 65536"),
]


@pytest.mark.parametrize("line, says", [c[1:] for c in PORTS_OUT_OF_RANGE],
                         ids=[c[0] for c in PORTS_OUT_OF_RANGE])
def test_port_outside_1_to_65535_stops_start_up_and_check_naming_the_setting(make_service, line,
                                                                             says):
    svc = make_service(start=False)
    text = svc.config.read_text()
    if line.startswith("Listen_addr"):
        text = text.replace(f'Listen_addr = "127.0.0.1:{svc.port}"', line)
    else:
        text += line + "\n"
    svc.config.write_text(text)
    svc.start(wait=False)
    assert svc.wait_exit() == 1
    assert says in svc.stderr() and "outside 1-65535" in svc.stderr()
    assert LAUNCH not in svc.stdout() and not (svc.log_dir / "server.log").exists()
    check = subprocess.run([str(SERVER_BIN), "--check", str(svc.config)], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 1 and says in check.stderr, check


# Settings that cannot work together are refused as a pair, by start-up and --check alike, before
# anything is logged or bound. (id, [Default] lines with {port} for the test's port, where a
# Listen_addr line replaces the test's own, and the two settings the refusal names)
DRAIN_PAIR = ("Default.Drain_notice", "Default.Drain_timeout")
ADDRESS_PAIR = ("Default.Admin_addr", "Default.Listen_addr")
CONFLICTS = [
    ("notice above the timeout", "Drain_timeout = 5\nDrain_notice = 6", DRAIN_PAIR),
    ("admin on the listen address", 'Admin_addr = "127.0.0.1:{port}"', ADDRESS_PAIR),
    ("admin port with leading zeros", 'Admin_addr = "127.0.0.1:00{port}"', ADDRESS_PAIR),
    ("admin on every address", 'Admin_addr = "[::]:{port}"', ADDRESS_PAIR),
    ("listener on every address", 'Listen_addr = ":{port}"\nAdmin_addr = "127.0.0.1:{port}"',
     ADDRESS_PAIR),
    ("every IPv4 address beside every address",
     'Listen_addr = "0.0.0.0:{port}"\nAdmin_addr = ":{port}"', ADDRESS_PAIR),
    ("every IPv4 address beside IPv4 loopback",
     'Listen_addr = "127.0.0.1:{port}"\nAdmin_addr = "0.0.0.0:{port}"', ADDRESS_PAIR),
]


@pytest.mark.parametrize("settings, names", [c[1:] for c in CONFLICTS],
                         ids=[c[0] for c in CONFLICTS])
def test_settings_that_cannot_work_together_stop_start_up_and_check(make_service, settings, names):
    svc = make_service(start=False)
    text = svc.config.read_text()
    for line in settings.format(port=svc.port).split("\n"):
        if line.startswith("Listen_addr"):
            text = text.replace(f'Listen_addr = "127.0.0.1:{svc.port}"', line)
        else:
            text += line + "\n"
    svc.config.write_text(text)
    check = subprocess.run([str(SERVER_BIN), "--check", str(svc.config)], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 1, check
    message = check.stderr.removesuffix("\n")
    assert "\n" not in message and all(name in message for name in names), check.stderr
    svc.start(wait=False)
    assert svc.wait_exit() == 1
    assert LAUNCH not in svc.stdout() and not (svc.log_dir / "server.log").exists()
    assert STAMPED_LINE.fullmatch(svc.stderr()).group(2) == message


# --- Shutdown word --------------------------------------------------------------------------------


def test_configured_shutdown_word_ends_process_and_builtin_word_is_a_message(make_service):
    svc = make_service(extra='Shutdown_word = "stopstopst"\n')
    waiting = send_without_reading(svc.port, b'{"msg":"%s"}' % SHUTDOWN_WORD.encode())
    try:
        assert_alive(svc, settle=0.5)
        assert post_body(svc.port, b"")[0] == 200
        with send_without_reading(svc.port, b'{"msg":"stopstopst"}'):
            assert svc.wait_exit() == 1
    finally:
        waiting.close()


def test_empty_shutdown_word_disables_shutdown(make_service):
    svc = make_service(extra='Shutdown_word = ""\n')
    assert post_body(svc.port, b'{"msg":""}') == (400, b"400 : msg is null!\n")
    waiting = send_without_reading(svc.port, b'{"msg":"%s"}' % SHUTDOWN_WORD.encode())
    try:
        assert_alive(svc, settle=0.5)
        assert post_body(svc.port, b"")[0] == 200
    finally:
        waiting.close()


# --- Secrets and digest key -----------------------------------------------------------------------


def test_configured_digest_key_is_used_and_no_secret_is_written(make_service):
    key, word = "zzz-digest-secret", "qq-shutdown-secret"
    svc = make_service(extra=f'Digest_key = "{key}"\nShutdown_word = "{word}"\n')
    assert post_body(svc.port, b'{"refund_id":"r9"}') == (200, b"Success Get Refund ID")
    status, body = post_body(svc.port, b'{"msg":"hello"}', timeout=30)
    assert (status, body.decode()) == (200, digest("hello", key))
    for output in (svc.stdout(), svc.stderr(), svc.log()):
        assert key not in output and word not in output
    assert "Refund ID: r9" in svc.log()


# --- Failing outputs and listener diagnostics -----------------------------------------------------


def test_broken_stdout_pipe_ends_process_by_sigpipe(make_service):
    svc = without_cache_table(make_service).start(stdout=subprocess.PIPE)
    svc.proc.stdout.close()
    get_root(svc.port)
    assert svc.wait_exit() == -signal.SIGPIPE
    # The line that met the broken pipe never reached the log file.
    assert "Hello World!" not in (svc.log_dir / "server.log").read_text()


def test_closed_stdout_at_start_never_doubles_lines_in_the_log_file(make_service):
    # Were descriptor 1 free, the log file would take it and get every line twice.
    svc = without_cache_table(make_service).start(wrapper=CLOSED_STDOUT)
    get_root(svc.port)
    svc.stop()
    log = (svc.log_dir / "server.log").read_text()
    assert log.count(LAUNCH) == 1
    assert log.count("Hello World!") == 1


def test_broken_stderr_pipe_ends_fatal_start_up_by_sigpipe(make_service):
    svc = make_service(start=False)
    svc.config.write_text("")
    read_end, write_end = os.pipe()
    os.close(read_end)  # gone before the service writes its fatal line
    try:
        svc.start(stderr=write_end, wait=False)
        assert svc.wait_exit() == -signal.SIGPIPE
    finally:
        os.close(write_end)


def test_broken_pipe_on_log_file_fails_only_that_write(make_service):
    svc = make_service(start=False)
    fifo = svc.log_dir / "server.log"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the service open it for writing
    try:
        svc.start()
    finally:
        os.close(reader)
    assert post_body(svc.port, b"")[0] == 200
    assert post_body(svc.port, b"")[0] == 200
    assert_alive(svc)
    assert [mylog_message(line) for line in mylog_lines(svc.stdout())][-2:] == ["Hello World!"] * 2


def test_failed_stdout_write_still_logs_to_the_file_and_keeps_service_running(make_service):
    svc = without_cache_table(make_service)
    with open("/dev/full", "wb") as full:
        svc.start(stdout=full)
    assert get_root(svc.port).startswith(b"HTTP/1.1 200")
    assert_alive(svc)
    svc.stop()
    messages = [mylog_message(line) for line in mylog_lines(svc.log())]
    assert len(messages) == 3 and messages[1:] == [LAUNCH, "Hello World!"], messages  # probe first


def test_descriptor_shortage_pauses_accepting_with_stamped_diagnostics(make_service):
    svc = make_service()
    assert post_body(svc.port, b"")[0] == 200  # one-off set-up of the first connection done first
    in_use = open_fds(svc.proc.pid)
    resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, (in_use + 2, in_use + 2))
    clients = []
    try:
        for _ in range(6):
            clients.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
        assert wait_for(lambda: "accept" in svc.stderr(), 10), "no diagnostic for the failed accept"
    finally:
        for c in clients:
            c.close()
    # Serving goes on once descriptors are free again; the pause never exceeds a second.
    assert post_body(svc.port, b"", timeout=10)[0] == 200
    assert_alive(svc)
    for line in lines(svc.stderr()):
        assert STAMPED_LINE.fullmatch(line), line
