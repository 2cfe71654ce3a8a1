"""End-to-end tests of what clients of "/" and "/healthcheck" see: the outcome of each kind of
body, routing and redirects, and the HTTP/1.x behaviours (framing, limits, persistence), including
requests built to smuggle a second request past a front server."""

import json
import socket
import time

import pytest

from conftest import SHUTDOWN_WORD, Service, free_port, write_config
from e2e_helpers import wait_for
from raw_http import TIMEOUT, Conn, Response, post, request

PLAIN = "text/plain; charset=utf-8"
HEADER_LIMIT = (1 << 20) + 4096  # request line and header block, in bytes

HELLO = (200, b"Hello World")
REFUND_OK = (200, b"Success Get Refund ID")
BAD_REFUND = (400, b"400 : ERROR : REFUND JSON FORMAT ERROR!\n")
BAD_MSG = (400, b"ERROR : JSON FORMAT ERROR!\n")
NULL_MSG = (400, b"400 : msg is null!\n")
BROKEN = (400, b"400 : Body Format Wrong!\n")
TOO_LARGE = (413, b"413 : Body Too Large!\n")
IDLE_COUNT = (200, b"Request Count : 0")
MOVED = (301, b"")


def health_request(**kw):
    return request(target="/healthcheck", **kw)


def chunked(pieces, extra=""):
    head = f"POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n{extra}\r\n"
    body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    return head.encode() + body


def exchange(port, data, head=False, timeout=TIMEOUT) -> Response:
    with Conn(port, timeout) as c:
        c.send(data)
        return c.response(head=head)


def check_reply(resp, expected, error=None):
    """Status and body, the headers every reply carries, and the type an error reply sets."""
    status, body = expected
    assert (resp.status, resp.body) == (status, body)
    assert resp.header("date")
    assert resp.header("content-length") == str(len(body))
    if error is None:
        error = status >= 400 and body != b""
    if error:
        assert resp.header("content-type") == PLAIN
        assert resp.header("x-content-type-options") == "nosniff"
    else:
        assert resp.header("x-content-type-options") is None
        assert resp.header("content-type") == (PLAIN if body else None)


def cases(table):
    """pytest parameters from rows whose first item names the case."""
    return [pytest.param(*row[1:], id=row[0]) for row in table]


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One service for the cases that leave nothing behind (no message is ever admitted here)."""
    tmp = tmp_path_factory.mktemp("shared")
    log_dir = tmp / "log"
    log_dir.mkdir()
    port = free_port()
    svc = Service(tmp, write_config(tmp / "conf.toml", log_dir, port), port, log_dir)
    svc.start()
    yield svc
    svc.stop()


# --- Outcomes of "/" ------------------------------------------------------------------------------

ROOT_CASES = [
    ("no body", request(), HELLO),
    ("empty Content-Length", post(""), HELLO),
    ("spaces", post("   "), BAD_REFUND),
    ("not JSON", post("hello"), BAD_REFUND),
    ("msg is a number", post('{"msg":5}'), BAD_MSG),
    ("msg with a string game_id", post('{"msg":"a","game_id":"g"}'), BAD_REFUND),
    ("empty object", post("{}"), NULL_MSG),
    ("null", post("null"), NULL_MSG),
    ("empty msg", post('{"msg":""}'), NULL_MSG),
    ("refund beside a message", post('{"refund_id":"r","msg":"m"}'), REFUND_OK),
    ("any method", request("DELETE", body='{"refund_id":"r"}'), REFUND_OK),
]


@pytest.mark.parametrize("data,expected", cases(ROOT_CASES))
def test_root_outcomes(shared, data, expected):
    check_reply(exchange(shared.port, data), expected)


def test_greeting_and_refund_are_logged_with_control_bytes_escaped(shared):
    check_reply(exchange(shared.port, request()), HELLO)
    body = json.dumps({"refund_id": "e2e-\n[Server] forged\x01\\"})
    check_reply(exchange(shared.port, post(body)), REFUND_OK)
    expected = "Refund ID: e2e-\\n[Server] forged\\x01\\\\"

    def logged():
        lines = shared.log().splitlines()
        greeted = any(line.endswith(" Hello World!") for line in lines)
        return greeted and any(line.endswith(expected) for line in lines)

    assert wait_for(logged), shared.log()
    assert not any(line.startswith("[Server] forged") for line in shared.log().splitlines())


POST_HEAD = b"POST / HTTP/1.1\r\nHost: t\r\n"
CHUNKED_HEAD = POST_HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
BROKEN_BODIES = [
    ("cut short", POST_HEAD + b'Content-Length: 50\r\n\r\n{"refund_id"', True),
    ("bad chunk size", CHUNKED_HEAD + b"zz\r\n{}\r\n0\r\n\r\n", False),
    ("chunk size overflow", CHUNKED_HEAD + b"1ffffffffffffffff\r\n{}\r\n", False),
]


@pytest.mark.parametrize("data,half_close", cases(BROKEN_BODIES))
def test_broken_body(shared, data, half_close):
    with Conn(shared.port) as c:
        c.send(data)
        if half_close:
            c.sock.shutdown(socket.SHUT_WR)
        check_reply(c.response(), BROKEN)
        assert c.closed()


LIMITED = [  # with Max_body_size = 100; a refund document is 16 bytes plus its identifier
    ("at the limit", post('{"refund_id":"%s"}' % ("r" * 84)), REFUND_OK, False),
    ("Content-Length over", post('{"refund_id":"%s"}' % ("r" * 85)), TOO_LARGE, True),
    ("far over", post("x" * 200_000), TOO_LARGE, True),
    ("chunked over", chunked([b'{"refund_id":"', b"r" * 90, b'"}']), TOO_LARGE, True),
    ("over, 100-continue", post("x" * 101, headers=["Expect: 100-continue"]), TOO_LARGE, True),
]


@pytest.mark.parametrize("data,expected,closes", cases(LIMITED))
def test_body_size_limit(make_service, data, expected, closes):
    svc = make_service(extra="Max_body_size = 100\n")
    with Conn(svc.port) as c:
        c.send(data)
        resp = c.response()  # never an interim 100 first
        check_reply(resp, expected)
        assert (resp.header("connection") == "close") == closes
        assert c.closed() == closes


def test_too_large_reply_reaches_a_client_that_is_still_uploading(make_service):
    # The refusal goes out while the body is still coming; closing on unread bytes would reset
    # the connection and could take the reply with it.
    svc = make_service(extra="Max_body_size = 100\n")
    with socket.create_connection(("127.0.0.1", svc.port), timeout=TIMEOUT) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
        time.sleep(0.2)
        s.sendall(b"x" * 1_000_000)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.startswith(b"HTTP/1.1 413 ")
    assert data.endswith(TOO_LARGE[1])


# --- The shutdown word and a message ----------------------------------------------------------

ESCAPED_WORD = "".join("\\u%04x" % ord(ch) for ch in SHUTDOWN_WORD)


SHUTDOWN_BODIES = [
    ("plain", json.dumps({"msg": SHUTDOWN_WORD})),
    ("escaped", '{"msg":"%s"}' % ESCAPED_WORD),
]


@pytest.mark.parametrize("body", cases(SHUTDOWN_BODIES))
def test_shutdown_word_ends_the_process_without_reply(service, body):
    with Conn(service.port) as c:
        c.send(post(body))
        try:
            received = c.sock.recv(65536)
        except ConnectionResetError:
            received = b""
        assert received == b""
    assert service.wait_exit(timeout=5) == 1


W = SHUTDOWN_WORD
NEAR_WORDS = [W.lower(), W.upper(), f" {W} ", W + "x"]


@pytest.mark.parametrize("word", NEAR_WORDS)
def test_near_shutdown_word_is_an_ordinary_message(service, word):
    with Conn(service.port) as c:
        c.send(post(json.dumps({"msg": word})))
        # The message now waits out its delay: it is counted and the process goes on.
        assert wait_for(
            lambda: exchange(service.port, health_request()).body == b"Request Count : 1"
        )
        assert service.proc.poll() is None


def test_message_digest(service):
    start = time.monotonic()
    resp = exchange(service.port, post('{"msg":"hello"}'), timeout=20)
    elapsed = time.monotonic() - start
    check_reply(resp, (200, b"1461af3448e879a48d7079a30c2d29ae"))
    assert 4.0 <= elapsed < 15.0


def test_bytes_after_a_request_to_close_are_drained_before_the_socket_closes(service):
    """They arrive while the message waits out its delay and lie unread in the socket. Closing on
    them would reset the connection, and the client could lose its reply."""
    with Conn(service.port, timeout=20) as c:
        c.send(post('{"msg":"hello"}', headers=["Connection: close"]))
        assert wait_for(
            lambda: exchange(service.port, health_request()).body == b"Request Count : 1"
        )
        c.send(health_request())
        check_reply(c.response(), (200, b"1461af3448e879a48d7079a30c2d29ae"))
        assert c.sock.recv(65536) == b""  # an orderly end, not a reset


# --- Routing --------------------------------------------------------------------------------------

ROUTES = [
    ("health", health_request(), IDLE_COUNT, None),
    ("health with query", request(target="/healthcheck?x=1&y"), IDLE_COUNT, None),
    ("health by POST with a body", post('{"msg":"m"}', "/healthcheck"), IDLE_COUNT, None),
    ("health percent-encoded", request(target="/health%63heck"), IDLE_COUNT, None),
    ("health with slash reaches root", request(target="/healthcheck/"), HELLO, None),
    ("below health reaches root", request(target="/healthcheck/x"), HELLO, None),
    ("other path reaches root", request(target="/anything?q"), HELLO, None),
    ("doubled slash", request(target="//healthcheck"), MOVED, "/healthcheck"),
    ("dot-dot keeps the query", request(target="/a/../healthcheck?x=1"), MOVED, "/healthcheck?x=1"),
    ("dot segment", request(target="/./x/"), MOVED, "/x/"),
    ("CONNECT host:port", request("CONNECT", "127.0.0.1:1"), (404, b"404 page not found\n"), None),
    ("OPTIONS *", request("OPTIONS", "*"), (200, b""), None),
]


@pytest.mark.parametrize("data,expected,location", cases(ROUTES))
def test_routing(shared, data, expected, location):
    resp = exchange(shared.port, data)
    check_reply(resp, expected)
    assert resp.header("location") == location


def test_star_target_with_other_method_is_refused_and_closed(shared):
    with Conn(shared.port) as c:
        c.send(request("GET", "*"))
        resp = c.response()
        check_reply(resp, (400, b""))
        assert resp.header("connection") == "close"
        assert c.closed()


# --- HTTP behaviours ------------------------------------------------------------------------------


def health_with_header(size: int) -> bytes:
    """A health request whose request line and header block take exactly `size` bytes."""
    base = health_request(headers=["X-Pad: "])
    return base[:-4] + b"p" * (size - len(base)) + b"\r\n\r\n"


REFUSED_HEADS = [
    ("HTTP/1.1 without Host", b"GET /healthcheck HTTP/1.1\r\n\r\n", 400),
    ("two Host headers", b"GET /healthcheck HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("unknown Expect", health_request(headers=["Expect: 200-ok"]), 417),
    ("header block over the limit", health_with_header(HEADER_LIMIT + 1), 431),
    ("not HTTP", b"hello there\r\n\r\n", 400),
]


@pytest.mark.parametrize("data,status", cases(REFUSED_HEADS))
def test_refused_before_routing(shared, data, status):
    with Conn(shared.port) as c:
        try:
            c.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole request was taken: the reply is still there to read
        resp = c.response()
        assert resp.status == status
        assert resp.header("date") and resp.header("content-length")
        assert c.closed()


SERVED_HEADS = [
    ("block at the limit", health_with_header(HEADER_LIMIT)),
    ("one long field", health_with_header(200_000)),
    ("HTTP/1.0 without Host", health_request(version="1.0")),
]


@pytest.mark.parametrize("data", cases(SERVED_HEADS))
def test_large_or_hostless_heads_are_served(shared, data):
    check_reply(exchange(shared.port, data), IDLE_COUNT)
    assert shared.proc.poll() is None


def test_expect_continue_comes_before_the_body_is_sent(shared):
    body = b'{"refund_id":"r"}'
    with Conn(shared.port) as c:
        c.send(post(body, headers=["Expect: 100-continue"])[: -len(body)])
        assert c.response().status == 100
        c.send(body)
        check_reply(c.response(), REFUND_OK)
        c.send(health_request())  # the connection goes on
        check_reply(c.response(), IDLE_COUNT)


@pytest.mark.parametrize("body,expected",
                         [(b'{"refund_id":"r"}', REFUND_OK), (b'{"msg":5}', BAD_MSG)])
def test_chunked_body_decodes_like_a_content_length_one(shared, body, expected):
    pieces = [body[:5], body[5:]]
    # The last one with a trailer field longer than any field the header container can store.
    long_trailer = b"X-T: " + b"t" * 70_000 + b"\r\n\r\n"
    with_trailer = chunked(pieces, "Trailer: X-T\r\n")[:-2] + long_trailer
    for data in (post(body), chunked(pieces), with_trailer):
        check_reply(exchange(shared.port, data), expected)


def test_head_has_the_headers_of_get_and_no_body(shared):
    with Conn(shared.port) as c:
        c.send(request("GET"))
        get = c.response()
        c.send(request("HEAD") + health_request())
        head = c.response(head=True)
        check_reply(c.response(), IDLE_COUNT)  # no body bytes sat between the two replies
    assert head.status == get.status == 200
    assert head.header("content-length") == "11"
    head.headers.pop("date"), get.headers.pop("date")
    assert head.headers == get.headers


def test_persistent_connections(shared):
    with Conn(shared.port) as c:  # HTTP/1.1: two requests, one after another
        for _ in range(2):
            c.send(health_request())
            check_reply(c.response(), IDLE_COUNT)
    with Conn(shared.port) as c:  # HTTP/1.0 with keep-alive stays open
        for _ in range(2):
            c.send(health_request(version="1.0", headers=["Connection: keep-alive"]))
            resp = c.response()
            check_reply(resp, IDLE_COUNT)
            assert resp.header("connection").lower() == "keep-alive"
    with Conn(shared.port) as c:  # plain HTTP/1.0 closes after its reply
        c.send(health_request(version="1.0"))
        check_reply(c.response(), IDLE_COUNT)
        assert c.closed()
    with Conn(shared.port) as c:  # HTTP/1.1 asking to close
        c.send(health_request(headers=["Connection: close"]))
        check_reply(c.response(), IDLE_COUNT)
        assert c.closed()
    with Conn(shared.port) as c:  # ... with a request behind it anyway: that one is dropped, and
        # the connection still ends in order after the reply, never by a reset
        c.send(health_request(headers=["Connection: close"]) + health_request())
        check_reply(c.response(), IDLE_COUNT)
        assert c.sock.recv(65536) == b""


def test_pipelined_requests_are_answered_in_order(shared):
    with Conn(shared.port) as c:
        c.send(health_request() + post('{"refund_id":"p"}') + chunked([b"{}"]) + request())
        for expected in (IDLE_COUNT, REFUND_OK, NULL_MSG, HELLO):
            check_reply(c.response(), expected)


def test_unread_body_is_skipped_or_the_connection_closed(shared):
    with Conn(shared.port) as c:  # a small body on a route that does not read it is skipped
        c.send(post("x" * 1000, "/healthcheck") + health_request())
        check_reply(c.response(), IDLE_COUNT)
        check_reply(c.response(), IDLE_COUNT)
    with Conn(shared.port) as c:  # a huge one is not read: the connection closes after the reply
        c.send(health_request()[:-2] + b"Content-Length: 100000000000000\r\n\r\nabc")
        check_reply(c.response(), IDLE_COUNT)
        assert c.closed()
    assert shared.proc.poll() is None


# --- Request smuggling: framing that two parsers could read differently -------------------------

TE = b"Transfer-Encoding: "
HTTP10_HEAD = b"POST / HTTP/1.0\r\nConnection: keep-alive\r\n"
END = b"0\r\n\r\n"
SMUGGLING = [  # each followed by a health request that must never be answered
    ("length, chunked", POST_HEAD + b"Content-Length: 5\r\n" + TE + b"chunked\r\n\r\n" + END),
    ("chunked, length", POST_HEAD + TE + b"chunked\r\nContent-Length: 5\r\n\r\n" + END),
    ("two Content-Lengths", POST_HEAD + b"Content-Length: 0\r\nContent-Length: 39\r\n\r\n"),
    ("folded header line", POST_HEAD + b"X-A: a\r\n b\r\nContent-Length: 2\r\n\r\n{}"),
    ("folded Transfer-Encoding", POST_HEAD + TE + b"\r\n chunked\r\n\r\n" + END),
    ("chunked not last", POST_HEAD + TE + b"chunked, identity\r\n\r\n" + END),
    ("unknown coding", POST_HEAD + TE + b"xchunked\r\n\r\n" + END),
    ("coding before chunked", POST_HEAD + TE + b"gzip, chunked\r\n\r\n" + END),
    ("identity with Content-Length", POST_HEAD + TE + b"identity\r\nContent-Length: 2\r\n\r\n{}"),
    ("chunked on HTTP/1.0", HTTP10_HEAD + TE + b"chunked\r\n\r\n" + END),
    ("invalid chunk size", CHUNKED_HEAD + b"-0\r\n\r\n"),
    ("space before colon", POST_HEAD + b"Content-Length : 39\r\n\r\n"),
]


@pytest.mark.parametrize("data", cases(SMUGGLING))
def test_ambiguous_framing_is_refused_and_closed(shared, data):
    with Conn(shared.port) as c:
        c.send(data + health_request())
        assert c.response().status == 400
        assert c.closed()
