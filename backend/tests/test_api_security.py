"""Who may talk to the API: tokens, paired devices, Host, Origin, CORS, the log socket, files."""

from __future__ import annotations

import json
import os
import socket
import stat
import subprocess
import sys

import pytest

from apiclient import TOKEN, Server, WebSocketClient, wait_for
from backend.lib import config, db
from backend.lib.devices import store as devices

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture()
def dist(tmp_path):
    build = tmp_path / "dist"
    (build / "assets").mkdir(parents=True)
    (build / "index.html").write_text("<!doctype html><div id=root></div>")
    (build / "assets" / "app.js").write_text("console.log(1)")
    (tmp_path / "secret.txt").write_text("outside the build")
    return build


@pytest.fixture()
def server(tmp_path, monkeypatch, dist):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("PUBLIC_URL", raising=False)
    running = Server(dist)
    yield running
    running.close()


def pair(server, name="phone") -> tuple[str, int]:
    code = server.post("/api/pair/start").json["code"]
    answer = server.post("/api/pair/redeem", {"code": code, "device_name": name}, token=None)
    assert answer.status == 200, answer
    return answer.json["device_token"], answer.json["device_id"]


# ------------------------------------------------------------------------- tokens


@pytest.mark.parametrize(
    "headers",
    [
        {},  # no Authorization at all
        {"Authorization": "Bearer wrong"},
        {"Authorization": f"Basic {TOKEN}"},  # right secret, wrong scheme
        {"Authorization": "Bearer "},
        {"Authorization": f"Bearer {TOKEN}x"},
    ],
)
def test_requests_without_a_valid_token_get_401(server, headers):
    answer = server.get("/api/tickets", token=None, headers=headers)
    assert answer.status == 401
    assert answer.detail
    assert answer.headers["www-authenticate"] == "Bearer"


def test_every_api_route_requires_the_token(server):
    for method, path in [("GET", "/api/settings"), ("PUT", "/api/settings"), ("GET", "/api/devices"),
                         ("POST", "/api/pair/start"), ("GET", "/api/stats"), ("DELETE", "/api/tickets/1"),
                         ("GET", "/api/settings/openai-key"), ("POST", "/api/onboarding/complete")]:
        assert server.request(method, path, {}, token=None).status == 401, (method, path)


def test_a_paired_device_works_until_revoked(server):
    token, device_id = pair(server, "  my   phone ")
    assert server.get("/api/tickets", token=token).status == 200
    listed = server.get("/api/devices").json
    assert [(d["id"], d["name"], d["revoked_at"]) for d in listed] == [(device_id, "my phone", None)]
    assert listed[0]["last_seen_at"]
    assert server.delete(f"/api/devices/{device_id}").status == 200
    assert server.get("/api/tickets", token=token).status == 401
    # A revoked device can be dismissed from the list; a live one cannot.
    other_token, other_id = pair(server, "tablet")
    assert server.post(f"/api/devices/{other_id}/dismiss").status == 409
    remaining = server.post(f"/api/devices/{device_id}/dismiss").json
    assert [d["id"] for d in remaining] == [other_id]
    assert server.delete("/api/devices/999").status == 404


def test_device_tokens_are_stored_hashed(server):
    token, _ = pair(server)
    with server.database.read() as conn:
        stored = [row[0] for row in conn.execute("SELECT token_hash FROM devices")]
    assert token not in stored and len(stored[0]) == 64
    raw = config.db_path().read_bytes() + config.db_path().with_name("brindle.db-wal").read_bytes()
    assert token.encode() not in raw


@pytest.mark.parametrize("case", ["reused", "expired", "unknown", "missing"])
def test_pairing_codes_work_once_and_expire(server, case):
    code = server.post("/api/pair/start").json["code"]
    if case == "reused":
        assert server.post("/api/pair/redeem", {"code": code, "device_name": "a"}, token=None).status == 200
    elif case == "expired":
        with server.database.write() as conn:
            conn.execute("UPDATE pair_codes SET expires_at = '2000-01-01 00:00:00'")
    elif case == "unknown":
        code = "AAAAAAAA"
    else:
        code = ""
    answer = server.post("/api/pair/redeem", {"code": code, "device_name": "b"}, token=None)
    assert answer.status == 409 and answer.detail


def test_pair_offer_shape(server, monkeypatch):
    offer = server.post("/api/pair/start").json
    assert len(offer["code"]) == 8 and offer["expires_at"].endswith("Z")
    assert offer["public_url"] == "" and offer["pair_url"] == ""
    # Lower-case and spaced input is accepted: people type codes.
    code = " ".join(offer["code"].lower())
    assert server.post("/api/pair/redeem", {"code": code}, token=None).status == 200


def test_openai_key_is_never_returned(server):
    key = "sk-test-0123456789abcdefWXYZ"
    assert server.put("/api/settings/openai-key", {"api_key": key}).json == {"stored": True, "hint": "WXYZ"}
    for path in ("/api/settings/openai-key", "/api/settings"):
        assert key not in server.get(path).text
    assert server.put("/api/settings", {"openai_api_key": "x"}).status == 422
    assert server.put("/api/settings/openai-key", {"api_key": ""}).json == {"stored": False, "hint": ""}


# --------------------------------------------------------------------- Host, CORS


@pytest.mark.parametrize(
    "host,allowed",
    [
        ("127.0.0.1:8710", True),
        ("localhost:5173", True),
        ("[::1]:8710", True),
        ("LOCALHOST", True),
        ("evil.example", False),  # DNS rebinding: a name the attacker controls
        ("127.0.0.1.evil.example", False),
        ("localhost.evil.example:8710", False),
        ("", False),
    ],
)
def test_host_header_is_checked(server, host, allowed):
    answer = server.get("/api/tickets", headers={"Host": host})
    assert answer.status == (200 if allowed else 403)
    # The check also covers the static board and unauthenticated routes.
    assert (server.get("/", headers={"Host": host}, token=None).status == 200) == allowed


def test_the_configured_public_host_is_accepted(server):
    assert server.put("/api/settings", {"public_url": "https://me.tunnel.example"}).status == 200
    assert server.get("/api/tickets", headers={"Host": "me.tunnel.example"}).status == 200
    offer = server.post("/api/pair/start").json
    assert offer["pair_url"] == f"https://me.tunnel.example/pair?code={offer['code']}"


@pytest.mark.parametrize(
    "origin,allowed",
    [("brindle://localhost", True), ("https://evil.example", False), ("http://localhost:5173", False)],
)
def test_cors_allows_only_the_app_origin(server, origin, allowed):
    answer = server.get("/api/tickets", headers={"Origin": origin})
    assert (answer.headers.get("access-control-allow-origin") == origin) == allowed
    preflight = server.request("OPTIONS", "/api/tickets", token=None, headers={
        "Origin": origin, "Access-Control-Request-Method": "PATCH",
        "Access-Control-Request-Headers": "authorization, content-type"})
    if allowed:
        assert preflight.status == 204
        assert "PATCH" in preflight.headers["access-control-allow-methods"]
        assert "authorization" in preflight.headers["access-control-allow-headers"]
    else:
        assert preflight.status == 403 and "access-control-allow-origin" not in preflight.headers


# ------------------------------------------------------------------ log WebSocket


def test_log_socket_accepts_the_token_protocol_and_appends_records(server):
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"],
                         {"Origin": "brindle://localhost"})
    try:
        assert ws.status == 101
        assert ws.headers["sec-websocket-protocol"] == "brindle.v1"
        from backend.lib import websocket

        assert ws.headers["sec-websocket-accept"] == websocket.accept_key(ws.key)
        records = [{"at": 1, "source": "board", "message": f"hello {i}", "level": "info", "data": {"i": i}}
                   for i in range(3)]
        for record in records:
            ws.send_text(json.dumps(record))
        # A fragmented message and a ping in between still arrive whole.
        text = json.dumps({"at": 2, "source": "board", "message": "split", "level": "warn"}).encode()
        ws.send(0x1, text[:10], fin=False)
        ws.send(0x9, b"ping!")
        ws.send(0x0, text[10:], fin=True)
        assert ws.receive() == (0xA, b"ping!")
        ws.send(0x8, (1000).to_bytes(2, "big"))
        assert ws.close_code() == 1000
    finally:
        ws.close()
    lines = wait_for(lambda: len(config.client_log_path().read_text().splitlines()) >= 4
                     and config.client_log_path().read_text().splitlines(), what="four records")
    entries = [json.loads(line) for line in lines]
    assert [e["message"] for e in entries] == ["hello 0", "hello 1", "hello 2", "split"]
    assert entries[0]["data"] == {"i": 0} and entries[3]["level"] == "warn"
    assert TOKEN not in config.client_log_path().read_text()


@pytest.mark.parametrize("protocols", [["brindle.v1", "brindle.token.wrong"], ["brindle.v1", "brindle.token."],
                                       ["brindle.v1"]])
def test_log_socket_with_a_bad_token_closes_with_1008(server, protocols):
    ws = WebSocketClient(server.port, "/api/ws/logs", protocols)
    try:
        assert ws.status == 101
        assert ws.close_code() == 1008
    finally:
        ws.close()


def test_revoking_a_device_ends_the_log_stream_it_has_open(server, monkeypatch):
    from backend.services import logsocket

    monkeypatch.setattr(logsocket, "WS_RECHECK_S", 0.0)
    token, device_id = pair(server, "phone")
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{token}"])
    try:
        assert ws.status == 101
        ws.send_text(json.dumps({"at": 1, "source": "board", "message": "before", "level": "info"}))
        wait_for(lambda: config.client_log_path().exists() and "before" in config.client_log_path().read_text(),
                 what="the first record")
        assert server.delete(f"/api/devices/{device_id}").status == 200
        ws.send_text(json.dumps({"at": 2, "source": "board", "message": "after", "level": "info"}))
        assert ws.close_code() == 1008
    finally:
        ws.close()
    assert "after" not in config.client_log_path().read_text()


@pytest.mark.parametrize(
    "origin,allowed",
    [("https://evil.example", False), ("http://127.0.0.1:8710", True), ("brindle://localhost", True),
     ("null", False)],
)
def test_log_socket_checks_the_origin(server, origin, allowed):
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"],
                         {"Origin": origin})
    try:
        assert ws.status == (101 if allowed else 403)
    finally:
        ws.close()


def test_log_socket_refuses_unmasked_frames(server):
    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    try:
        ws.send(0x1, b"{}", masked=False)
        assert ws.close_code() == 1002
    finally:
        ws.close()


# --------------------------------------------------------------------- the board


@pytest.mark.parametrize(
    "path,status,marker",
    [
        ("/", 200, b"id=root"),
        ("/worker/ticket/3", 200, b"id=root"),  # client routes fall back to the index
        ("/pair?code=ABC", 200, b"id=root"),
        ("/assets/app.js", 200, b"console.log"),
        ("/assets/missing.js", 404, b""),  # a missing asset is not papered over with HTML
        ("/../secret.txt", 404, b""),
        ("/assets/..%2f..%2fsecret.txt", 404, b""),
        ("/%2e%2e/secret.txt", 404, b""),
    ],
)
def test_static_files_stay_inside_the_build(server, path, status, marker):
    answer = server.get(path, token=None)
    assert answer.status == status, answer
    assert marker in answer.raw
    assert b"outside the build" not in answer.raw


def test_unknown_api_paths_and_methods(server):
    assert server.get("/api/nothing").status == 404
    assert server.request("PATCH", "/api/tags", {}).status == 405
    assert server.post("/index.html", token=None).status == 404


def test_oversized_bodies_are_refused_before_they_are_read(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(
            f"POST /api/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {5 << 20}\r\n\r\n".encode()
        )
        head = sock.recv(4096).decode("latin-1")
    assert head.startswith("HTTP/1.1 413")
    assert "Connection: close" in head


# ----------------------------------------------------------------- local token


def test_local_token_file_is_private(server):
    path = config.local_token_path()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert devices.local_token() == TOKEN


def test_local_token_is_empty_until_written_and_printed_by_make_token(tmp_path):
    env = {**os.environ, "HOME": str(tmp_path)}
    snippet = "from backend.lib.devices import store\nprint(store.local_token())\n"
    before = subprocess.run([sys.executable, "-c", snippet], cwd=ROOT, env=env, capture_output=True, text=True)
    assert before.returncode == 0 and before.stdout == "\n"
    missing = subprocess.run([sys.executable, "-m", "backend.lib.devices.store", "token"], cwd=ROOT, env=env,
                             capture_output=True, text=True)
    assert missing.returncode == 1 and "no local device token" in missing.stderr
    subprocess.run(
        [sys.executable, "-c", "from backend.lib.devices import store; store.ensure_local_token('abc')"],
        cwd=ROOT, env=env, check=True)
    printed = subprocess.run([sys.executable, "-m", "backend.lib.devices.store", "token"], cwd=ROOT, env=env,
                             capture_output=True, text=True)
    assert printed.stdout == "abc\n"


def test_database_file_is_private(server):
    assert stat.S_IMODE(config.db_path().stat().st_mode) == 0o600
    assert stat.S_IMODE(config.data_dir().stat().st_mode) == 0o700
    with server.database.read() as conn:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert conn.execute("PRAGMA foreign_keys").fetchone()[0] == 1
    assert db.MIGRATIONS


def test_log_socket_refuses_oversized_messages_before_reading_them(server):
    import struct

    ws = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    try:
        ws.sock.sendall(bytes([0x81, 0x80 | 127]) + struct.pack("!Q", 64 << 20) + os.urandom(4))
        assert ws.close_code() == 1009
    finally:
        ws.close()


def test_log_socket_pings_a_quiet_peer_and_drops_one_that_never_answers(server, monkeypatch):
    import threading

    from backend.services import logsocket

    monkeypatch.setattr(logsocket, "WS_IDLE_PING_S", 0.2)
    answering = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    silent = WebSocketClient(server.port, "/api/ws/logs", ["brindle.v1", f"brindle.token.{TOKEN}"])
    sending = threading.Lock()
    pings: list[bytes] = []

    def answer_pings() -> None:
        try:
            while True:
                opcode, payload = answering.receive()
                if opcode == 0x9:
                    pings.append(payload)
                    with sending:
                        answering.send(0xA, payload)
        except OSError:
            return

    thread = threading.Thread(target=answer_pings, daemon=True)
    thread.start()
    try:
        assert silent.close_code() == 1001
        # The peer that answered its pings is still connected: its next record lands.
        with sending:
            answering.send_text(json.dumps({"message": "still here", "level": "info", "source": "t"}))
        wait_for(lambda: config.client_log_path().exists() and "still here" in config.client_log_path().read_text(),
                 what="the record of the answering peer")
        assert pings
    finally:
        answering.close()
        silent.close()
        thread.join(10)


def test_a_frame_sent_with_the_handshake_is_not_lost(server):
    import base64
    import struct

    record = json.dumps({"message": "eager", "level": "info", "source": "t"}).encode()
    mask = b"\x01\x02\x03\x04"
    frame = bytes([0x81, 0x80 | len(record)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(record))
    close = bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(struct.pack("!H", 1000)))
    key = base64.b64encode(os.urandom(16)).decode()
    handshake = (f"GET /api/ws/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                 f"Sec-WebSocket-Protocol: brindle.v1, brindle.token.{TOKEN}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(handshake + frame + close)  # one write: the server reads them together
        received = b""
        while not received.endswith(struct.pack("!H", 1000)):
            chunk = sock.recv(4096)
            if not chunk:
                break
            received += chunk
    assert received.startswith(b"HTTP/1.1 101")
    assert "eager" in config.client_log_path().read_text()
