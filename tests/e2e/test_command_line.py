"""End-to-end tests of the command line: --help, --version and --check, which answer and exit
without serving, and the configuration path, which every other first argument still is."""

import os
import re
import socket
import subprocess

import pytest

from conftest import ROOT, SERVER_BIN, SHUTDOWN_WORD, free_port, write_config
from e2e_helpers import STAMPED_LINE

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
]


@pytest.mark.parametrize("args, check", [c[1:] for c in INFO_CASES],
                         ids=[c[0] for c in INFO_CASES])
def test_help_and_version_print_and_exit_0(tmp_path, args, check):
    done = run(args, tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert check(done.stdout), done.stdout
    if args[0] != "--version":
        for form in ("[CONFIG]", "--check [CONFIG]", "--version", "--help, -h", "Configuration"):
            assert form in done.stdout, form
    assert list(tmp_path.iterdir()) == []


# Secrets that would be noticed anywhere in the output.
TEST_DIGEST_KEY = "digest-key-7f3a91c0"
WORD = "stop-word-2b8e44d1"
# (id, extra configuration lines, expected Admin_addr, Digest_key and Shutdown_word lines)
GOOD_CASES = [
    ("built-in secrets", "", "off", "(built-in)", "(built-in)"),
    (
        "own secrets and admin address",
        f'Digest_key = "{TEST_DIGEST_KEY}"\nShutdown_word = "{WORD}"\nAdmin_addr = "127.0.0.1:1"\n',
        '"127.0.0.1:1"',
        f"(set, {len(TEST_DIGEST_KEY)} bytes)",
        f"(set, {len(WORD)} bytes)",
    ),
    ("shutdown word disabled", 'Shutdown_word = ""\n', "off", "(built-in)", "(disabled)"),
]


@pytest.mark.parametrize("extra, admin, key, word", [c[1:] for c in GOOD_CASES],
                         ids=[c[0] for c in GOOD_CASES])
def test_check_of_good_configuration_prints_it_masked_and_touches_nothing(
    tmp_path, extra, admin, key, word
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
        'Memcache_server.Memcache_host = "127.0.0.1"\n'
        f'Memcache_server.Memcache_port = "{cache_port}"\n'
        f'Default.Log_path              = "{log_dir}"\n'
        f'Default.Listen_addr           = "127.0.0.1:{port}"\n'
        f"Default.Admin_addr            = {admin}\n"
        "Default.Max_body_size         = 1000\n"
        "Default.Max_buffered_size     = 268435456\n"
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
    assert (checked.returncode, checked.stdout) == (1, ""), checked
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
