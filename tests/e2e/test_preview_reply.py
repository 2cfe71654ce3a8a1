"""End-to-end tests of preview-reply: the answer of "/" for a body on standard input, with the
built-in settings or those of a configuration file."""

import os
import subprocess

import pytest

from conftest import PREVIEW_BIN, ROOT, SHUTDOWN_WORD
from e2e_helpers import digest


def preview(body: bytes, *args, timeout=10):
    return subprocess.run(
        [str(PREVIEW_BIN), *map(str, args)], input=body, capture_output=True, timeout=timeout
    )


SMALL_BODY = """[Default]
Log_path = "unused"
Max_body_size = 10
"""
NO_SHUTDOWN = """[default]
shutdown_word = ""
digest_key = "zzz"
"""

# (id, body, configuration text or None for no argument, "repo" for the shipped conf.toml, line)
CASES = [
    ("empty body", b"", None, "200 Hello World"),
    ("refund", b'{"refund_id":"r-1"}', None, "200 Success Get Refund ID"),
    ("refund beats message", b'{"refund_id":"r","msg":"m"}', None, "200 Success Get Refund ID"),
    ("not JSON", b"x", None, "400 400 : ERROR : REFUND JSON FORMAT ERROR!"),
    ("message of wrong type", b'{"msg":5}', None, "400 ERROR : JSON FORMAT ERROR!"),
    ("no message", b"{}", None, "400 400 : msg is null!"),
    ("message, shipped config", b'{"msg":"hello"}', "repo", "200 1461af3448e879a48d7079a30c2d29ae"),
    ("message, built-in key", b'{"msg":"hello"}', None, "200 " + digest("hello")),
    ("built-in shutdown word", b'{"msg":"%s"}' % SHUTDOWN_WORD.encode(), None, "shutdown"),
    (
        "shutdown word disabled",
        b'{"msg":"%s"}' % SHUTDOWN_WORD.encode(),
        NO_SHUTDOWN,
        "200 " + digest(SHUTDOWN_WORD, key="zzz"),
    ),
    ("empty message, word disabled", b'{"msg":""}', NO_SHUTDOWN, "400 400 : msg is null!"),
    ("raw zero byte in a string", b'{"msg":"a\x00b"}', None,
     "400 400 : ERROR : REFUND JSON FORMAT ERROR!"),
    ("escaped zero byte kept", b'{"msg":"a\\u0000b"}', None, "200 " + digest("a\0b")),
    ("body at the size limit", b'{"msg":""}', SMALL_BODY, "400 400 : msg is null!"),
    ("body over the size limit", b'{"msg":"a"}', SMALL_BODY, "413 413 : Body Too Large!"),
]


@pytest.mark.parametrize(
    "body, config, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_preview_prints_the_reply_line(tmp_path, body, config, expected):
    args = []
    if config == "repo":
        args = [ROOT / "conf.toml"]
    elif config is not None:
        (tmp_path / "case.toml").write_text(config)
        args = [tmp_path / "case.toml"]
    done = preview(body, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, expected.encode() + b"\n", b"")


@pytest.mark.parametrize(
    "config, fragment",
    [
        ("[Default]\nLog_path = = 1\n", "line 2"),
        ("[Default]\nMax_body_size = -1\n", "Max_body_size"),
        (None, "missing.toml"),
    ],
    ids=["syntax error", "negative size", "missing file"],
)
def test_broken_configuration_exits_1_with_the_error_on_stderr(tmp_path, config, fragment):
    path = tmp_path / "missing.toml"
    if config is not None:
        path = tmp_path / "broken.toml"
        path.write_text(config)
    done = preview(b'{"msg":"hello"}', path)
    assert done.returncode == 1 and done.stdout == b""
    assert fragment in done.stderr.decode() and done.stderr.endswith(b"\n")


@pytest.mark.parametrize("word", ["--help", "-h"])
def test_help_prints_the_usage_instead_of_reading_a_configuration(tmp_path, word):
    # A file of that name must not be what answers: the word asks for the usage.
    (tmp_path / word).write_text("[Default]\nDigest_key = \"zzz\"\n")
    done = subprocess.run([str(PREVIEW_BIN), word], cwd=tmp_path, input=b'{"msg":"hello"}',
                          capture_output=True, timeout=10)
    assert (done.returncode, done.stderr) == (0, b""), done
    usage = done.stdout.decode()
    assert usage.startswith("Usage: preview-reply [CONFIG] < BODY\n"), usage
    for part in ("standard input", "Digest_key", "Shutdown_word", "Max_body_size"):
        assert part in usage, part

def run_with_directory_input(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return subprocess.run([str(PREVIEW_BIN)], stdin=fd, capture_output=True, timeout=10)
    finally:
        os.close(fd)


def run_with_closed_input(tmp_path):
    command = ["sh", "-c", 'exec "$0" <&-', str(PREVIEW_BIN)]
    return subprocess.run(command, capture_output=True, timeout=10)


def run_with_full_output(tmp_path):
    with open("/dev/full", "wb") as full:
        return subprocess.run(
            [str(PREVIEW_BIN)], input=b"", stdout=full, stderr=subprocess.PIPE, timeout=10
        )


@pytest.mark.parametrize(
    "run, fragment",
    [
        (run_with_directory_input, "read standard input: is a directory"),
        (run_with_closed_input, "read standard input: bad file descriptor"),
        (run_with_full_output, "write standard output: no space left on device"),
    ],
    ids=["input a directory", "input closed", "output full"],
)
def test_failed_input_or_output_exits_1_with_the_error(tmp_path, run, fragment):
    done = run(tmp_path)
    assert done.returncode == 1
    assert done.stderr.decode().lower() == fragment + "\n"
    assert not done.stdout
