"""A real API server on a free loopback port, and small HTTP and WebSocket clients for it.

Tests talk to the server over real sockets; nothing here mocks HTTP.
"""

from __future__ import annotations

import base64
import http.client
import json
import os
import socket
import struct
import threading
import time
from pathlib import Path

from backend.lib import db
from backend.lib.devices import store as devices
from backend.services import api

TOKEN = "local-test-token"


def wait_for(predicate, timeout: float = 30.0, what: str = "condition"):
    """Poll ``predicate`` until it returns something true, and return that."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Answer:
    def __init__(self, status: int, headers: dict[str, str], raw: bytes) -> None:
        self.status = status
        self.headers = headers
        self.raw = raw

    @property
    def text(self) -> str:
        return self.raw.decode("utf-8")

    @property
    def json(self):
        return json.loads(self.raw) if self.raw else None

    @property
    def detail(self) -> str:
        return self.json["detail"]

    def __repr__(self) -> str:
        return f"<Answer {self.status} {self.raw[:200]!r}>"


class Server:
    """The API in a thread of this process, with its own database under HOME."""

    def __init__(self, dist_dir: Path | None = None, limits=None) -> None:
        devices.ensure_local_token(TOKEN)
        devices.redeem_limit.clear()  # each test pairs afresh, as a new process would
        self.database = db.open_db()
        self.httpd = api.make_server(0, self.database, dist_dir, limits=limits)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.close_websockets()
        self.httpd.server_close()
        self.thread.join(5)
        self.database.close()

    def request(self, method: str, path: str, body: object = None, *, token: str | None = TOKEN,
                headers: dict[str, str] | None = None, raw: bytes | None = None) -> Answer:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            sent = {"Content-Type": "application/json"}
            if token:
                sent["Authorization"] = f"Bearer {token}"
            sent.update(headers or {})
            payload = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
            conn.request(method, path, body=payload, headers=sent)
            response = conn.getresponse()
            return Answer(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
        finally:
            conn.close()

    def get(self, path: str, **kw) -> Answer:
        return self.request("GET", path, **kw)

    def post(self, path: str, body: object = None, **kw) -> Answer:
        return self.request("POST", path, body, **kw)

    def patch(self, path: str, body: object = None, **kw) -> Answer:
        return self.request("PATCH", path, body, **kw)

    def put(self, path: str, body: object = None, **kw) -> Answer:
        return self.request("PUT", path, body, **kw)

    def delete(self, path: str, **kw) -> Answer:
        return self.request("DELETE", path, **kw)

    def ticket(self, **fields) -> dict:
        """Create a ticket (title and repo path filled in) and return its detail."""
        body = {"title": "A ticket", "repo_path": "/tmp/repo", **fields}
        answer = self.post("/api/tickets", body)
        assert answer.status == 201, answer
        return answer.json

    def force(self, ticket_id: int, **columns) -> None:
        """Set columns directly, as the worker would, bypassing the hand-move rules."""
        with self.database.write() as conn:
            assignments = ", ".join(f"{key} = ?" for key in columns)
            conn.execute(f"UPDATE tickets SET {assignments} WHERE id = ?", (*columns.values(), ticket_id))

    def add_run(self, ticket_id: int, **columns) -> int:
        fields = {"ticket_id": ticket_id, "status": "succeeded", "started_at": db.now(), **columns}
        with self.database.write() as conn:
            cursor = conn.execute(
                f"INSERT INTO runs ({', '.join(fields)}) VALUES ({', '.join('?' for _ in fields)})",
                tuple(fields.values()),
            )
            return cursor.lastrowid


class WebSocketClient:
    """Just enough of a browser's WebSocket to test the server side."""

    def __init__(self, port: int, path: str, protocols: list[str], headers: dict[str, str] | None = None) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [
            f"GET {path} HTTP/1.1",
            f"Host: 127.0.0.1:{port}",
            "Upgrade: websocket",
            "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}",
            "Sec-WebSocket-Version: 13",
        ]
        if protocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.key = key
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for line in header_lines:
            if ":" in line:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
        self._buffer = b""

    def send(self, opcode: int, payload: bytes, *, fin: bool = True, masked: bool = True) -> None:
        head = bytearray([(0x80 if fin else 0) | opcode])
        mask_bit = 0x80 if masked else 0
        if len(payload) < 126:
            head.append(mask_bit | len(payload))
        elif len(payload) < 65536:
            head.append(mask_bit | 126)
            head += struct.pack("!H", len(payload))
        else:
            head.append(mask_bit | 127)
            head += struct.pack("!Q", len(payload))
        if masked:
            mask = os.urandom(4)
            head += mask
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(head) + payload)

    def send_text(self, text: str) -> None:
        self.send(0x1, text.encode())

    def _read(self, count: int) -> bytes:
        while len(self._buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self._buffer += chunk
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def receive(self) -> tuple[int, bytes]:
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._read(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._read(8))
        return first & 0x0F, self._read(length)

    def close_code(self) -> int:
        """Read until a close frame arrives and return its code."""
        while True:
            opcode, payload = self.receive()
            if opcode == 0x8:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005

    def close(self) -> None:
        self.sock.close()
