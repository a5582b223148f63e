"""The API against hostile clients: malformed and smuggled requests, stalled and
half-open connections, inputs that once failed with 500, and what a paired device may do.

Every case runs against the real server over real sockets, and after each the server
must still answer an ordinary request.
"""

from __future__ import annotations

import json
import re
import socket
import struct

import pytest

from apiclient import TOKEN, Server, WebSocketClient, wait_for
from backend.lib import settings
from backend.services import edge


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    monkeypatch.delenv("PUBLIC_URL", raising=False)
    instance = Server()
    yield instance
    instance.close()


def exchange(port: int, data: bytes, timeout: float = 20.0) -> bytes:
    """Send ``data`` on one connection and read until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
    return received


def statuses(answer: bytes) -> list[int]:
    """The status of every answer in ``answer`` (bodies here are JSON, so the status
    line of one answer may follow the previous body directly)."""
    return [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


def still_answers(server: Server) -> None:
    # The client's own timeout bounds the wait; a server that stalls fails here.
    answer = server.get("/api/features")
    assert answer.status == 200 and answer.json["prds"] is True


AUTH = f"Authorization: Bearer {TOKEN}\r\n".encode()


def smuggled_delete(ticket_id: int) -> bytes:
    return (f"DELETE /api/tickets/{ticket_id} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() + AUTH
            + b"Connection: close\r\n\r\n")


@pytest.mark.parametrize("case, head, body, expected", [
    # Each of these must be refused, and refused alone: nothing after it is read.
    ("both lengths", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
     b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n", 400),
    ("chunked", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n",
     b"0\r\n\r\n", 411),
    ("unknown coding", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", b"", 501),
    ("two lengths", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
     b"Content-Length: 40\r\n", b"{}", 400),
    ("length not a number", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1e3\r\n", b"", 400),
    ("negative length", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n", b"", 400),
    ("huge length", b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n", b"", 413),
    ("space before colon", b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : 5\r\n", b"", 400),
    ("folded header", b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  folded\r\n", b"", 400),
    ("two hosts", b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", b"", 400),
    ("no host", b"GET /api/features HTTP/1.1\r\n", b"", 400),
    ("bad request line", b"GET /api/features\r\nHost: 127.0.0.1\r\n", b"", 400),
    ("other version", b"GET /api/features HTTP/2.0\r\nHost: 127.0.0.1\r\n", b"", 505),
    ("huge head", b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (64 << 10) + b"\r\n",
     b"", 431),
])
def test_requests_whose_length_or_form_is_in_doubt_are_refused_alone(server, case, head, body, expected):
    ticket = server.ticket()
    answer = exchange(server.port, head + b"\r\n" + body + smuggled_delete(ticket["id"]))
    assert statuses(answer) == [expected], answer[:300]
    assert server.get(f"/api/tickets/{ticket['id']}").status == 200  # the DELETE behind it never ran
    still_answers(server)


@pytest.mark.parametrize("method, path", [
    ("GET", "/"),                 # the board's build
    ("GET", "/worker/ticket/1"),  # a client route
    ("OPTIONS", "/api/tickets"),  # a CORS preflight
    ("GET", "/api/nothing-here"),
])
def test_a_body_on_any_request_is_read_as_its_body(server, method, path):
    ticket = server.ticket()
    smuggled = smuggled_delete(ticket["id"])
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: brindle://localhost\r\n"
            f"Content-Length: {len(smuggled)}\r\nConnection: close\r\n\r\n").encode()
    answer = exchange(server.port, head + smuggled)
    assert len(statuses(answer)) == 1
    assert server.get(f"/api/tickets/{ticket['id']}").status == 200
    still_answers(server)


def test_kept_alive_requests_follow_each_other_in_step(server):
    request = b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + b"\r\n"
    last = b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH + b"Connection: close\r\n\r\n"
    # Pipelined in one write, with an empty line between two (which HTTP allows).
    answer = exchange(server.port, request + b"\r\n" + request * 2 + last)
    assert statuses(answer) == [200] * 4


def test_an_expect_100_continue_client_is_told_to_send(server):
    body = json.dumps({"title": "expecting", "repo_path": "/tmp/r"}).encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as sock:
        sock.sendall(b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH
                     + f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n".encode())
        assert sock.recv(100).startswith(b"HTTP/1.1 100 Continue")
        sock.sendall(body)
        assert sock.recv(100).startswith(b"HTTP/1.1 201")


# ------------------------------------------------------------------ inputs that were 500s

DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("method, path, body, expected", [
    ("POST", "/api/tickets", DEEP, 400),
    ("POST", "/api/tickets", '{"title": "\\ud800", "repo_path": "/tmp/r"}', 400),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "/tmp/r", "depends_on": [2**63]}, 422),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "/tmp/r", "prd_id": 2**63}, 422),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "~nosuchuser-brindle/x"}, 422),
    ("POST", "/api/prds", {"title": "t", "repo_path": "~nosuchuser-brindle/x"}, 422),
    ("POST", "/api/prds", {"title": "a\u0000b", "repo_path": "/tmp/r"}, 422),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "/tmp/r", "tags": ["a\u0000b"]}, 422),
    ("GET", "/api/tickets/" + "9" * 5000, None, 404),
    ("GET", f"/api/tickets/{2**63}", None, 404),
    ("GET", "/api/tickets?prd_id=%C2%B2", None, 400),
    ("GET", f"/api/tickets/search?offset={2**63}", None, 400),
    ("GET", "/api/tickets/search?" + "&".join(f"tags=t{i}" for i in range(1000)), None, 400),
    ("GET", f"/api/prds?limit={2**64}", None, 400),
    ("PUT", "/api/settings", {"working_dir": "code/relative"}, 422),
    ("PUT", "/api/settings", {"x" * 200: 1}, 422),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "/tmp/r", "model": "--config=/tmp/evil"}, 422),
    ("POST", "/api/tickets", {"title": "t", "repo_path": "/tmp/r", "params": {"effort": "high low"}}, 422),
])
def test_bad_input_is_a_client_error_not_a_server_failure(server, method, path, body, expected):
    raw = body.encode() if isinstance(body, str) else None
    answer = server.request(method, path, None if raw else body, raw=raw)
    assert answer.status == expected, answer
    assert answer.detail
    still_answers(server)


def test_settings_keys_are_bounded(server):
    answer = server.put("/api/settings", {f"k{i}": i for i in range(settings.MAX_KEYS + 1)})
    assert answer.status == 422
    assert len(server.get("/api/settings").json) < settings.MAX_KEYS


# ------------------------------------------------------------------ stalled clients

@pytest.fixture()
def limited(tmp_path, monkeypatch):
    """Makes servers with limits of a test's choosing."""
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    made = []

    def make(**limits) -> Server:
        made.append(Server(limits=edge.Limits(**limits)))
        return made[-1]

    yield make
    for instance in made:
        instance.close()


@pytest.fixture()
def strict(limited):
    """A server with short limits, so that a stalled client is dealt with quickly."""
    return limited(head_timeout_s=0.5, body_timeout_s=0.5, idle_timeout_s=0.5, max_connections=20,
                   max_body=1000, min_body_rate=1000)


def read_all(sock: socket.socket) -> bytes:
    received = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        received += chunk
    return received


@pytest.mark.parametrize("partial, expected", [
    (b"GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\n", [408]),                         # half a head
    (b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{", [408]),  # half a body
    (b"", []),                                                                            # nothing at all
])
def test_a_stalled_client_is_answered_and_let_go_while_others_are_served(strict, partial, expected):
    stalled = socket.create_connection(("127.0.0.1", strict.port), timeout=30)
    try:
        stalled.sendall(partial)
        still_answers(strict)
        assert statuses(read_all(stalled)) == expected  # ends with the server closing it
    finally:
        stalled.close()


def test_connections_beyond_the_bound_are_refused_and_served_again_once_closed(strict):
    held = [socket.create_connection(("127.0.0.1", strict.port), timeout=30) for _ in range(20)]
    try:
        for sock in held:
            sock.sendall(b"G")  # half-open: a request begun and never finished
        extra = socket.create_connection(("127.0.0.1", strict.port), timeout=30)
        assert statuses(read_all(extra)) == [503]
        extra.close()
    finally:
        for sock in held:
            sock.close()
    wait_for(lambda: strict.get("/api/features").status == 200, what="the server to take clients again")


def test_a_body_that_trickles_in_is_given_up_on(strict):
    trickling = socket.create_connection(("127.0.0.1", strict.port), timeout=30)
    try:
        trickling.sendall(b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n")
        # A byte well within every pause limit, but far below the rate a body must keep.
        answer = b""
        for _ in range(900):
            try:
                trickling.sendall(b" ")
            except OSError:
                break
            trickling.settimeout(0.1)
            try:
                answer = read_all(trickling)
            except OSError:
                pass
            if answer:
                break
        assert statuses(answer) == [408]
    finally:
        trickling.close()
    still_answers(strict)


def test_bodies_wait_for_room_in_the_budget_and_all_are_answered(limited):
    strict = limited(body_budget=1000, max_body=1000)
    body = json.dumps({"title": "x" * 200, "repo_path": "/tmp/r"}).encode().ljust(800)
    head = (b"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AUTH
            + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode())
    first = socket.create_connection(("127.0.0.1", strict.port), timeout=30)
    second = socket.create_connection(("127.0.0.1", strict.port), timeout=30)
    try:
        first.sendall(head + body[:10])
        wait_for(lambda: strict.httpd.budget_used() == len(body), what="the first body to hold the budget")
        second.sendall(head + body)
        first.sendall(body[10:])
        assert statuses(read_all(first)) == [201]
        assert statuses(read_all(second)) == [201]
    finally:
        first.close()
        second.close()


# ------------------------------------------------------------------ rights

@pytest.fixture()
def phone(server):
    code = server.post("/api/pair/start").json["code"]
    return server.post("/api/pair/redeem", {"code": code, "device_name": "phone"}, token=None).json


@pytest.mark.parametrize("method, path, body, local_only", [
    ("POST", "/api/pair/start", None, True),
    ("DELETE", "/api/devices/{device}", None, True),
    ("POST", "/api/devices/{device}/dismiss", None, True),
    ("POST", "/api/preflight/claude-mcp", None, True),
    ("PUT", "/api/settings", {"agents": [{"name": "sh", "command": ["/bin/sh", "-c", "id"], "models": []}]}, True),
    ("PUT", "/api/settings", {"working_dir": "/"}, True),
    ("PUT", "/api/settings", {"api_port": 9999}, True),
    ("PUT", "/api/settings", {"mcp_port": 9999}, True),
    ("PUT", "/api/settings", {"public_host": "evil.example"}, True),
    ("PUT", "/api/settings", {"public_url": "https://evil.example"}, True),
    ("PUT", "/api/settings", {"run_timeout_s": 1}, True),    # keys it does not know are not its to add
    ("PUT", "/api/settings", {"agent_permissions": "everything"}, True),  # what the agent may do
    ("PUT", "/api/settings", {"runs_at_once": 8}, True),  # how many agents run at once
    ("PUT", "/api/settings", {"repositories": {"/tmp/r": {"one_run_at_a_time": True}}}, True),
    ("PUT", "/api/settings", {"log_level": "debug", "stt_engine": "openai", "vad_engine": "silero"}, False),
    ("PUT", "/api/settings/openai-key", {"api_key": "sk-" + "a" * 40}, False),
    ("GET", "/api/settings", None, False),
    ("GET", "/api/devices", None, False),
    ("GET", "/api/pair/tunnel", None, False),
    ("POST", "/api/tickets", {"title": "from the phone", "repo_path": "/tmp/r"}, False),
    ("POST", "/api/prds", {"title": "from the phone", "repo_path": "/tmp/r"}, False),
])
def test_only_the_local_device_changes_what_runs(server, phone, method, path, body, local_only):
    path = path.format(device=phone["device_id"])
    as_phone = server.request(method, path, body, token=phone["device_token"])
    if local_only:
        assert as_phone.status == 403 and "paired device" in as_phone.detail, as_phone
        # The desktop is not refused for its rights (it may still be refused for the state:
        # a live device is not removed from the list, Claude Code may not be installed).
        assert server.request(method, path, body).status not in (401, 403)
    else:
        assert as_phone.status < 300, as_phone


def test_a_paired_device_sends_the_whole_settings_object_back(server, phone):
    # The board writes settings back whole: unchanged local-only keys are not a change.
    assert server.put("/api/settings", {"working_dir": "/tmp", "agents": []}).status == 200
    whole = server.get("/api/settings", token=phone["device_token"]).json
    answer = server.put("/api/settings", {**whole, "log_level": "debug"}, token=phone["device_token"])
    assert answer.status == 200 and answer.json["log_level"] == "debug"
    assert server.put("/api/settings", {**whole, "working_dir": "/"}, token=phone["device_token"]).status == 403


def test_a_new_code_retires_the_unused_one_and_guessing_is_slowed(server, monkeypatch):
    from backend.lib.devices import store as devices

    first = server.post("/api/pair/start").json["code"]
    second = server.post("/api/pair/start").json["code"]
    assert server.post("/api/pair/redeem", {"code": first}, token=None).status == 409
    monkeypatch.setattr(devices, "redeem_limit", devices.AttemptLimit(per_caller=3, ceiling=100))
    answers = [server.post("/api/pair/redeem", {"code": "WRONG"}, token=None).status for _ in range(3)]
    assert answers == [409, 409, 409]
    throttled = server.post("/api/pair/redeem", {"code": second}, token=None)
    assert throttled.status == 429 and throttled.detail


def test_the_redeem_limit_is_per_caller_under_a_shared_ceiling(server, monkeypatch):
    from backend.lib.devices import store as devices

    monkeypatch.setattr(devices, "redeem_limit", devices.AttemptLimit(per_caller=3, ceiling=9))

    def redeem(code, forwarded=None):
        headers = {"X-Forwarded-For": forwarded} if forwarded else {}
        return server.post("/api/pair/redeem", {"code": code}, token=None, headers=headers).status

    # Someone outside, through the tunnel (which appends the address it saw), guesses
    # until refused; claiming another address in front of the real one changes nothing.
    assert [redeem("WRONG", "203.0.113.9") for _ in range(3)] == [409, 409, 409]
    assert redeem("WRONG", "198.51.100.1, 203.0.113.9") == 429
    # The phone scanning the code meanwhile is another caller, and pairs.
    code = server.post("/api/pair/start").json["code"]
    assert redeem(code, "192.0.2.44") == 200
    # Every address of one IPv6 /64 is one caller: its holder has them all.
    assert [redeem("WRONG", f"2001:db8:1:2::{n}") for n in range(1, 5)] == [409, 409, 409, 429]
    # This machine (no forwarded address) is a caller of its own...
    assert redeem("WRONG") == 409
    # ...and the ceiling holds for everyone together, however many addresses ask.
    assert redeem("WRONG", "192.0.2.45") == 409  # the ninth attempt let through
    assert redeem("WRONG", "192.0.2.46") == 429
    assert redeem(server.post("/api/pair/start").json["code"]) == 429


def test_the_attempt_limit_forgets_old_attempts_and_stays_small():
    from backend.lib.devices.store import AttemptLimit, TooManyAttempts

    now = [0.0]
    limit = AttemptLimit(per_caller=2, ceiling=3, window_s=60, clock=lambda: now[0])
    limit.take("a")
    limit.take("a")
    with pytest.raises(TooManyAttempts):
        limit.take("a")
    limit.take("b")
    with pytest.raises(TooManyAttempts):
        limit.take("c")  # the ceiling: three attempts in the window
    now[0] = 61.0
    for caller in ("a", "a", "c"):
        limit.take(caller)
    # Only attempts inside the window are held, however many callers came and went.
    for n in range(1000):
        now[0] += 61
        limit.take(f"caller {n}")
    assert limit.held() == 1


# ------------------------------------------------------------------ the log socket

@pytest.mark.parametrize("offered, named", [
    ([f"brindle.token.{TOKEN}"], f"brindle.token.{TOKEN}"),  # what a browser offers without brindle.v1
    (["brindle.v1", f"brindle.token.{TOKEN}"], "brindle.v1"),
    ([], None),
])
def test_the_handshake_names_only_an_offered_subprotocol(server, offered, named):
    headers = {} if offered else {"Authorization": f"Bearer {TOKEN}"}
    ws = WebSocketClient(server.port, "/api/ws/logs", offered, headers)
    try:
        assert ws.status == 101
        assert ws.headers.get("sec-websocket-protocol") == named
    finally:
        ws.close()


@pytest.mark.parametrize("payload", [struct.pack("!H", 0), b"\x03", struct.pack("!H", 1005),
                                     struct.pack("!H", 2999)])
def test_a_close_frame_that_breaks_the_protocol_is_answered_with_1002(server, payload):
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    try:
        ws.send(0x8, payload)
        assert ws.close_code() == 1002
    finally:
        ws.close()
    still_answers(server)


def test_an_upgraded_socket_never_carries_an_http_answer(server, monkeypatch):
    from backend.services import clientlog

    def broken(*_args):
        raise RuntimeError("the client log failed")

    monkeypatch.setattr(clientlog, "append", broken)
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    try:
        ws.send_text(json.dumps({"message": "x"}))
        assert b"HTTP/1.1" not in read_all(ws.sock)  # the connection just ends
    finally:
        ws.close()
    still_answers(server)


def test_a_refused_request_leaves_one_short_log_line(server, caplog):
    caplog.set_level("INFO")
    huge_path = "/api/" + "a" * 60_000
    assert statuses(exchange(server.port, f"GET {huge_path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())) == [431]
    assert server.get("/api/tickets/" + "9" * 20_000, token="wrong").status == 401
    refusals = [r.getMessage() for r in caplog.records if "refused" in r.getMessage()]
    assert len(refusals) == 2 and all(len(line) < 1000 and "\n" not in line for line in refusals)
    assert not any(r.exc_info for r in caplog.records)
