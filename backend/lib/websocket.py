"""The server side of RFC 6455 WebSockets over a plain socket, standard library only.

Only what the board needs: the opening handshake's accept key, text and binary
messages (with fragmentation), ping/pong and the closing handshake with a code.
Frames from a client must be masked; anything malformed closes with 1002, a message
over the size limit with 1009.
"""

from __future__ import annotations

import base64
import hashlib
import select
import socket
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA

CLOSE_NORMAL = 1000
CLOSE_GOING_AWAY = 1001
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_UNSUPPORTED = 1003
CLOSE_INVALID_DATA = 1007
CLOSE_POLICY = 1008
CLOSE_TOO_BIG = 1009
CLOSE_INTERNAL = 1011

DEFAULT_MAX_MESSAGE = 1 << 20


def accept_key(client_key: str) -> str:
    """The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key."""
    digest = hashlib.sha1((client_key.strip() + GUID).encode("ascii")).digest()
    return base64.b64encode(digest).decode("ascii")


def valid_client_key(client_key: str | None) -> bool:
    if not client_key:
        return False
    try:
        return len(base64.b64decode(client_key.strip(), validate=True)) == 16
    except ValueError:
        return False


def valid_close_code(code: int) -> bool:
    """Whether a peer may send ``code`` in a close frame (RFC 6455 7.4): the defined
    codes other than those reserved for local use, and the registered and private ranges."""
    return code in (1000, 1001, 1002, 1003) or 1007 <= code <= 1014 or 3000 <= code <= 4999


class ProtocolError(Exception):
    def __init__(self, code: int, reason: str) -> None:
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Closed(Exception):
    """The peer closed the connection (``code`` is what it sent, 1005 when none)."""

    def __init__(self, code: int = 1005, reason: str = "") -> None:
        super().__init__(reason)
        self.code = code
        self.reason = reason


def encode_frame(opcode: int, payload: bytes = b"", *, fin: bool = True) -> bytes:
    """One unmasked frame, as a server sends it."""
    head = bytearray([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head.append(length)
    elif length < 1 << 16:
        head.append(126)
        head += struct.pack("!H", length)
    else:
        head.append(127)
        head += struct.pack("!Q", length)
    return bytes(head) + payload


def unmask(data: bytes, mask: bytes) -> bytes:
    """XOR ``data`` with the repeated 4-byte ``mask`` (as one big integer, which is fast)."""
    if not data:
        return b""
    key = (mask * (len(data) // 4 + 1))[: len(data)]
    value = int.from_bytes(data, "big") ^ int.from_bytes(key, "big")
    return value.to_bytes(len(data), "big")


def close_payload(code: int, reason: str = "") -> bytes:
    return struct.pack("!H", code) + reason.encode("utf-8")[:120]


class Timeout(Exception):
    """No frame began within the wait; nothing was consumed, the connection is intact."""


class Connection:
    """A server-side WebSocket on an accepted socket whose handshake has been answered.

    ``leftover`` holds bytes the HTTP layer read past the handshake. The socket is read
    directly (not through a file object, which is unusable after a read times out), so
    that waiting for the next frame can time out without losing anything.
    """

    def __init__(self, sock: socket.socket, leftover: bytes = b"", *,
                 max_message: int = DEFAULT_MAX_MESSAGE, frame_timeout: float = 60.0) -> None:
        self.sock = sock
        self._buffer = bytearray(leftover)
        self.max_message = max_message
        # Once a frame has begun, the rest of it must arrive within this time.
        self.frame_timeout = frame_timeout
        self._send_lock = threading.Lock()
        self.closed = False
        # When the peer last sent any frame, pongs included: the caller's liveness check.
        self.last_heard = time.monotonic()

    def _read_exact(self, count: int) -> bytes:
        while len(self._buffer) < count:
            try:
                chunk = self.sock.recv(max(65536, count - len(self._buffer)))
            except socket.timeout:
                raise Closed(1006, "the peer stalled inside a frame") from None
            except OSError:
                raise Closed(1006, "the connection dropped") from None
            if not chunk:
                raise Closed(1006, "the connection dropped")
            self._buffer += chunk
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def wait(self, timeout: float | None) -> None:
        """Block until a frame starts arriving; raise ``Timeout`` after ``timeout`` seconds."""
        if self._buffer or timeout is None:
            return
        readable, _, _ = select.select([self.sock], [], [], timeout)
        if not readable:
            raise Timeout()

    def _read_frame(self) -> tuple[bool, int, bytes]:
        first, second = self._read_exact(2)
        fin = bool(first & 0x80)
        if first & 0x70:
            raise ProtocolError(CLOSE_PROTOCOL_ERROR, "reserved bits set")
        opcode = first & 0x0F
        if not second & 0x80:
            raise ProtocolError(CLOSE_PROTOCOL_ERROR, "client frames must be masked")
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._read_exact(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._read_exact(8))
        if opcode >= 0x8 and (length > 125 or not fin):
            raise ProtocolError(CLOSE_PROTOCOL_ERROR, "bad control frame")
        if length > self.max_message:
            raise ProtocolError(CLOSE_TOO_BIG, "message too big")
        mask = self._read_exact(4)
        return fin, opcode, unmask(self._read_exact(length), mask)

    def receive(self, idle_timeout: float | None = None) -> tuple[int, bytes]:
        """The next data message as (opcode, payload); answers pings on the way.

        Raises ``Timeout`` when no frame begins within ``idle_timeout`` seconds, ``Closed``
        after completing the closing handshake the peer started (or when it vanished),
        and ``ProtocolError`` for a frame that breaks the protocol (the caller closes).
        """
        opcode: int | None = None
        parts: list[bytes] = []
        size = 0
        self.sock.settimeout(self.frame_timeout)
        while True:
            self.wait(idle_timeout)
            fin, op, data = self._read_frame()
            self.last_heard = time.monotonic()
            if op == OP_PING:
                self._send(OP_PONG, data)
                continue
            if op == OP_PONG:
                continue
            if op == OP_CLOSE:
                if len(data) == 1:
                    raise ProtocolError(CLOSE_PROTOCOL_ERROR, "a close payload holds a code")
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
                if len(data) >= 2 and not valid_close_code(code):
                    raise ProtocolError(CLOSE_PROTOCOL_ERROR, f"close code {code} may not be sent")
                reason = data[2:].decode("utf-8", "replace")
                self.close(CLOSE_NORMAL if code == 1005 else code)
                raise Closed(code, reason)
            if op == OP_CONTINUATION:
                if opcode is None:
                    raise ProtocolError(CLOSE_PROTOCOL_ERROR, "continuation without a message")
            elif op in (OP_TEXT, OP_BINARY):
                if opcode is not None:
                    raise ProtocolError(CLOSE_PROTOCOL_ERROR, "new message inside a fragmented one")
                opcode = op
            else:
                raise ProtocolError(CLOSE_PROTOCOL_ERROR, f"unknown opcode {op}")
            size += len(data)
            if size > self.max_message:
                raise ProtocolError(CLOSE_TOO_BIG, "message too big")
            parts.append(data)
            if fin:
                payload = b"".join(parts)
                if opcode == OP_TEXT:
                    try:
                        payload.decode("utf-8")
                    except UnicodeDecodeError:
                        raise ProtocolError(CLOSE_INVALID_DATA, "text is not UTF-8") from None
                return opcode, payload

    def _send(self, opcode: int, payload: bytes) -> None:
        with self._send_lock:
            if self.closed and opcode != OP_CLOSE:
                return
            self.sock.sendall(encode_frame(opcode, payload))

    def send_text(self, text: str) -> None:
        self._send(OP_TEXT, text.encode("utf-8"))

    def ping(self, payload: bytes = b"") -> None:
        self._send(OP_PING, payload)

    def close(self, code: int = CLOSE_NORMAL, reason: str = "") -> None:
        """Send a close frame once; safe to call again and from another thread."""
        with self._send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.sendall(encode_frame(OP_CLOSE, close_payload(code, reason)))
            except OSError:
                pass
