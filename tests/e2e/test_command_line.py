"""End-to-end tests of the command line: --help, --version and --check, which answer and exit
without serving, and the configuration path, which every other first argument still is."""

import os
import re
import socket
import subprocess

import pytest

from conftest import ROOT, SERVER_BIN, SHUTDOWN_WORD, free_port, write_config
from e2e_helpers import LAUNCH, STAMPED_LINE

VERSION = re.search(
    r"project\(server_demo_hard VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()
).group(1)
AS_ROOT = os.geteuid() == 0


def run(args, cwd, timeout=10):
    """Runs the binary to its end; a process that went on to serve would run into the time-out."""
    return subprocess.run([str(SERVER_BIN), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


# (id, arguments, check of standard output)
INFO_CASES = [
    ("help", ["--help"], lambda out: "Usage:" in out),
    ("short help", ["-h", "ignored.toml"], lambda out: "Usage:" in out),
    ("version", ["--version"], lambda out: out == f"server_demo_hard {VERSION}\n"),
    ("short version", ["-V", "ignored.toml"], lambda out: out == f"server_demo_hard {VERSION}\n"),
]


@pytest.mark.parametrize("args, check", [c[1:] for c in INFO_CASES],
                         ids=[c[0] for c in INFO_CASES])
def test_help_and_version_print_and_exit_0(tmp_path, args, check):
    done = run(args, tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert check(done.stdout), done.stdout
    if args[0] not in ("--version", "-V"):
        for form in ("[CONFIG]", "--check [CONFIG]", "--version, -V", "--help, -h", "Configuration"):
            assert form in done.stdout, form
    assert list(tmp_path.iterdir()) == []


# Secrets that would be noticed anywhere in the output.
TEST_DIGEST_KEY = "digest-key-7f3a91c0"
WORD = "stop-word-2b8e44d1"
# The drain and time-limit lines when the file sets none of them: each says what its 0 means.
LIMITS_OFF = (
    "Default.Drain_timeout         = 0 (off: SIGTERM ends the process at once)\n"
    "Default.Drain_notice          = 2 (unused without Drain_timeout)\n"
    "Default.Header_timeout        = 0 (no limit)\n"
    "Default.Idle_timeout          = 0 (no limit)\n"
    "Default.Body_timeout          = 0 (no limit)\n"
    "Default.Write_timeout         = 0 (no limit)\n"
)
LIMITS_SET = (
    "Drain_timeout = 30\nDrain_notice = 0\nHeader_timeout = 10\nIdle_timeout = 60\n"
    "Body_timeout = 15\nWrite_timeout = 20\n"
)
# (id, extra configuration lines, expected Admin_addr, Digest_key and Shutdown_word lines, and
# the drain and time-limit lines)
GOOD_CASES = [
    ("built-in secrets", "", "off", "(built-in)", "(built-in)", LIMITS_OFF),
    (
        "own secrets and admin address",
        f'Digest_key = "{TEST_DIGEST_KEY}"\nShutdown_word = "{WORD}"\nAdmin_addr = "127.0.0.1:1"\n',
        '"127.0.0.1:1"',
        f"(set, {len(TEST_DIGEST_KEY)} bytes)",
        f"(set, {len(WORD)} bytes)",
        LIMITS_OFF,
    ),
    ("shutdown word disabled", 'Shutdown_word = ""\n', "off", "(built-in)", "(disabled)",
     LIMITS_OFF),
    (
        "drain and time limits",
        LIMITS_SET,
        "off",
        "(built-in)",
        "(built-in)",
        "Default.Drain_timeout         = 30\n"
        "Default.Drain_notice          = 0 (none: the drain closes the listener at once)\n"
        "Default.Header_timeout        = 10\n"
        "Default.Idle_timeout          = 60\n"
        "Default.Body_timeout          = 15\n"
        "Default.Write_timeout         = 20\n",
    ),
]


@pytest.mark.parametrize("extra, admin, key, word, limits", [c[1:] for c in GOOD_CASES],
                         ids=[c[0] for c in GOOD_CASES])
def test_check_of_good_configuration_prints_it_masked_and_touches_nothing(
    tmp_path, extra, admin, key, word, limits
):
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    port = free_port()
    # A cache server that must never hear from the check.
    with socket.create_server(("127.0.0.1", 0)) as cache:
        cache_port = cache.getsockname()[1]
        write_config(tmp_path / "conf.toml", log_dir, port, mc_port=cache_port,
                     extra="Max_body_size = 1000\n" + extra)
        done = run(["--check"], tmp_path)  # CONFIG defaults to conf.toml
        cache.setblocking(False)
        with pytest.raises(BlockingIOError):
            cache.accept()
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout == (
        f"checking {tmp_path / 'conf.toml'}\n"
        'Memcache_server.Memcache_host = "127.0.0.1"\n'
        f'Memcache_server.Memcache_port = "{cache_port}"\n'
        f'Default.Log_path              = "{log_dir}"\n'
        f'Default.Listen_addr           = "127.0.0.1:{port}"\n'
        f"Default.Admin_addr            = {admin}\n"
        "Default.Max_body_size         = 1000\n"
        "Default.Max_buffered_size     = 268435456\n"
        f"{limits}"
        f"Default.Digest_key            = {key}\n"
        f"Default.Shutdown_word         = {word}\n"
        "configuration OK\n"
    )
    for secret in (TEST_DIGEST_KEY, WORD, SHUTDOWN_WORD, '"kpx"'):
        assert secret not in done.stdout
    assert list(log_dir.iterdir()) == []
    assert port_is_free(port)


LOG_FAILED = "Failed to Open Log File\uff1a open "
# Root may write anywhere, so permission cases only run as another user.
NOT_AS_ROOT = pytest.mark.skipif(AS_ROOT, reason="root may write anywhere")


def default(log_dir) -> str:
    return f'[Default]\nLog_path = "{log_dir}"\n'


# Each case: build(tmp, log_dir) -> configuration text or None for no file, check(message, tmp).
# tmp holds the log directory and a regular file "plain".
FAILURE_CASES = [
    pytest.param(lambda t, d: None, lambda m, t: m.startswith(f"open {t / 'absent.toml'}: "),
                 id="missing file"),
    pytest.param(lambda t, d: default(d) + "x = = 1\n", lambda m, t: "line 3" in m,
                 id="syntax error"),
    pytest.param(lambda t, d: default(t / "none"),
                 lambda m, t: m == f"File Path {t / 'none'} Is Not Exist!",
                 id="missing log directory"),
    pytest.param(lambda t, d: default(t / "plain"),
                 lambda m, t: m.startswith(f"{LOG_FAILED}{t / 'plain' / 'server.log'}: ")
                 and "not a directory" in m.lower(),
                 id="Log_path a regular file"),
    pytest.param(lambda t, d: ((d / "server.log").mkdir(), default(d))[1],
                 lambda m, t: m.startswith(LOG_FAILED) and "is a directory" in m.lower(),
                 id="server.log a directory"),
    pytest.param(lambda t, d: ((d / "server.log").symlink_to(t / "gone" / "server.log"),
                               default(d))[1],
                 lambda m, t: m.startswith(LOG_FAILED) and "no such file" in m.lower(),
                 id="server.log a link into a missing directory"),
    pytest.param(lambda t, d: ((d / "server.log").symlink_to("server.log"), default(d))[1],
                 lambda m, t: m.startswith(LOG_FAILED) and "too many levels" in m.lower(),
                 id="server.log a link to itself"),
    pytest.param(lambda t, d: (d.chmod(0o500), default(d))[1],
                 lambda m, t: m.startswith(LOG_FAILED) and "permission" in m.lower(),
                 id="unwritable log directory", marks=NOT_AS_ROOT),
    pytest.param(lambda t, d: ((d / "server.log").touch(0o400), default(d))[1],
                 lambda m, t: m.startswith(LOG_FAILED) and "permission" in m.lower(),
                 id="read-only server.log", marks=NOT_AS_ROOT),
]


@pytest.mark.parametrize("build, check", FAILURE_CASES)
def test_check_fails_with_the_start_up_error_text_and_exit_1(tmp_path, build, check):
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    (tmp_path / "plain").write_text("not a directory\n")
    text = build(tmp_path, log_dir)
    config = tmp_path / "absent.toml"
    if text is not None:
        config = tmp_path / "case.toml"
        config.write_text(text)
    before = sorted(log_dir.iterdir())
    checked = run(["--check", config], tmp_path)
    assert (checked.returncode, checked.stdout) == (1, f"checking {config}\n"), checked
    message = checked.stderr.removesuffix("\n")
    assert checked.stderr == message + "\n" and "\n" not in message, checked.stderr
    assert check(message, tmp_path), message
    assert sorted(log_dir.iterdir()) == before
    # Start-up with the same configuration fails with the same text, stamped.
    started = run([config], tmp_path)
    assert started.returncode == 1, started
    assert STAMPED_LINE.fullmatch(started.stderr).group(2) == message


@pytest.mark.parametrize("arg", ["-x", "--foo"])
def test_other_words_with_a_dash_are_configuration_paths(tmp_path, arg):
    write_config(tmp_path / "conf.toml", tmp_path, free_port())  # what must not be read instead
    done = run([arg], tmp_path)
    assert (done.returncode, done.stdout) == (1, ""), done
    message = STAMPED_LINE.fullmatch(done.stderr).group(2)
    assert message.startswith(f"open {arg}: "), message
    assert not (tmp_path / "server.log").exists()


RELATIVE = "resolved against the working directory"
NOTICE_UNUSED = ("warning: Default.Drain_notice is set but Default.Drain_timeout is off (absent or "
                 "0): SIGTERM ends the process at once, so the notice does nothing\n")


def check_config(mc_port="11211", default="", top=""):
    """A configuration whose [Default] holds `default` (Log_path "log" and a loopback Listen_addr
    unless it sets them); `top` comes first, outside any table."""
    if "Log_path" not in default:
        default = 'Log_path = "log"\n' + default
    if "Listen_addr" not in default:
        default += 'Listen_addr = "127.0.0.1:1"\n'
    return (f'{top}[Memcache_server]\nMemcache_host = "127.0.0.1"\nMemcache_port = "{mc_port}"\n'
            f"[Default]\n{default}")


# (id, configuration text, exit status, fragments of standard output, fragments of standard
# error). Every case is checked with a relative path and a relative Log_path ("log"), from the
# directory that holds both.
CHECK_CASES = [
    ("good: names the file, Log_path made absolute", check_config(), 0,
     ['Default.Log_path              = "{tmp}/log" (relative "log", ' + RELATIVE + ")\n",
      "configuration OK\n"], []),
    ("unknown key with a suggestion", check_config(default='Log_pth = "elsewhere"\n'), 0,
     ["configuration OK\n"],
     ["warning: unknown key Default.Log_pth (line 6) is ignored; did you mean Log_path?\n"]),
    ("unknown key in another letter case", check_config(default="DRAIN_TIMOUT = 5\n"), 0,
     ["configuration OK\n"],
     ["warning: unknown key Default.DRAIN_TIMOUT (line 6) is ignored; did you mean "
      "Drain_timeout?\n"]),
    ("unknown key, nothing close", check_config(default='Colour = "blue"\n'), 0,
     ["configuration OK\n"], ["warning: unknown key Default.Colour (line 6) is ignored\n"]),
    ("unknown table", check_config() + "[Defualt]\nx = 1\n", 0, ["configuration OK\n"],
     ["warning: unknown table Defualt (line 7) is ignored; did you mean Default?\n"]),
    ("key outside its table", check_config(top='Log_path = "log"\n'), 0, ["configuration OK\n"],
     ["warning: unknown key Log_path (line 1) is ignored; did you mean Default.Log_path?\n"]),
    ("Log_path misspelt, so missing", check_config(default='Log_pth = "log"\nLog_path = ""\n'), 1,
     [], ["did you mean Log_path?\n", "File Path  Is Not Exist!\n"]),
    ("Memcache_port not a port", check_config(mc_port="abc"), 0, ["configuration OK\n"],
     ['warning: Memcache_server.Memcache_port "abc" is not a port (1-65535, or a service name '
      "this system knows): caching will be off\n"]),
    ("Memcache_port 0", check_config(mc_port="0"), 0, ["configuration OK\n"],
     ['Memcache_port "0" is not a port']),
    ("Listen_addr without a colon", check_config(default='Listen_addr = "7777"\n'), 1, [],
     ['Default.Listen_addr "7777": no port: write host:port']),
    ("Listen_addr with nothing after the colon", check_config(default='Listen_addr = "h:"\n'), 1,
     [], ['Default.Listen_addr "h:": no port after the colon\n']),
    ("Listen_addr with a name for a port", check_config(default='Listen_addr = "h:abc"\n'), 1, [],
     ['Default.Listen_addr "h:abc": port abc is not a number\n']),
    ("Admin_addr without a port", check_config(default='Admin_addr = "127.0.0.1"\n'), 1, [],
     ['Default.Admin_addr "127.0.0.1": no port']),
    ("Drain_notice without Drain_timeout", check_config(default="Drain_notice = 5\n"), 0,
     ["Default.Drain_notice          = 5 (unused without Drain_timeout)\n",
      "configuration OK\n"], [NOTICE_UNUSED]),
    ("Drain_notice with Drain_timeout 0, at its default",
     check_config(default="Drain_timeout = 0\nDrain_notice = 2\n"), 0, ["configuration OK\n"],
     [NOTICE_UNUSED]),
    ("Drain_notice as long as Drain_timeout",
     check_config(default="Drain_timeout = 5\nDrain_notice = 5\n"), 0, ["configuration OK\n"], []),
    # The pairs start-up refuses are in test_startup.py; these two can both listen.
    ("Admin_addr on the same port of another host",
     check_config(default='Listen_addr = "127.0.0.1:7777"\nAdmin_addr = "127.0.0.2:7777"\n'), 0,
     ["configuration OK\n"], []),
    ("Admin_addr on IPv6 loopback beside every IPv4 address",
     check_config(default='Listen_addr = "0.0.0.0:7777"\nAdmin_addr = "[::1]:7777"\n'), 0,
     ["configuration OK\n"], []),
]


@pytest.mark.parametrize("text, status, out_parts, err_parts", [c[1:] for c in CHECK_CASES],
                         ids=[c[0] for c in CHECK_CASES])
def test_check_names_the_file_warns_and_refuses_what_start_up_would_trip_on(
    tmp_path, text, status, out_parts, err_parts
):
    (tmp_path / "log").mkdir()
    (tmp_path / "case.toml").write_text(text)
    done = run(["--check", "case.toml"], tmp_path)
    assert done.returncode == status, done
    assert done.stdout.startswith(f"checking {tmp_path / 'case.toml'}\n"), done.stdout
    if status != 0:
        assert done.stdout == f"checking {tmp_path / 'case.toml'}\n", done.stdout
    for part in out_parts:
        assert part.format(tmp=tmp_path) in done.stdout, (part, done.stdout)
    for part in err_parts:
        assert part in done.stderr, (part, done.stderr)
    # Warnings are marked as such; a refusal is the one last line.
    lines = done.stderr.splitlines()
    assert all(line.startswith("warning: ") for line in lines[: len(lines) - status]), lines
    assert bool(lines) == bool(err_parts), lines
    assert list((tmp_path / "log").iterdir()) == []


def test_start_up_still_ignores_what_check_warns_about(make_service):
    svc = make_service(extra='Log_pth = "elsewhere"\n[Defualt]\nx = 1\n'
                             "[Memcache_server.extra]\ny = 2\n")
    assert LAUNCH in svc.stdout()
    assert svc.stderr() == ""
