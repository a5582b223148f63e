"""The board's log stream: "/api/ws/logs", one JSON record per text message.

Browsers cannot set headers on a WebSocket, so the device token comes as the
"brindle.token.<token>" subprotocol. The handshake is completed even for a refused
token so that the page sees close code 1008 and can tell the user, instead of a bare
connection failure it would retry. Once upgraded, nothing HTTP is ever written on the
socket again: every failure there ends in a close frame or a dropped connection.
"""

from __future__ import annotations

import logging
import socket
import time

from backend.lib import websocket
from backend.lib.devices import store as devices
from backend.lib.errors import BadRequest, Forbidden
from backend.services import clientlog, edge

log = logging.getLogger("brindle.api")

TOKEN_PROTOCOL = "brindle.token."
APP_PROTOCOL = "brindle.v1"
WS_IDLE_PING_S = 30.0
# An open log stream checks its device again at most this often, so that revoking a
# device also ends a stream it opened before (without a database read per record).
WS_RECHECK_S = 5.0


def origin_allowed(app, origin: str) -> bool:
    if not origin:
        return True  # not a browser; the token still decides
    lowered = origin.lower()
    return lowered in app.cors_origins() or edge.origin_is_loopback(lowered)


def handshake(app, request: edge.Request) -> edge.Response:
    return upgrade(app, request, "the log stream", _stream)


def upgrade(app, request: edge.Request, what: str, serve) -> edge.Response:
    """Answers a WebSocket handshake authenticated by the token subprotocol; the socket
    is then run by ``serve(app, conn, token, device)``, or closed with 1008 when the
    token was refused."""
    if not origin_allowed(app, request.header("origin")):
        raise Forbidden(f"This origin may not open {what}")
    key = request.header("sec-websocket-key")
    if request.method != "GET" or request.header("sec-websocket-version") != "13" \
            or not websocket.valid_client_key(key):
        raise BadRequest("Bad WebSocket handshake")
    offered = [p.strip() for p in request.header("sec-websocket-protocol").split(",") if p.strip()]
    token = next((p[len(TOKEN_PROTOCOL):] for p in offered if p.startswith(TOKEN_PROTOCOL)), "")
    device = devices.authenticate(app.database, token) if token else None
    headers = {"Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Accept": websocket.accept_key(key)}
    # Only a protocol the client offered may be named, or a browser fails the handshake.
    chosen = APP_PROTOCOL if APP_PROTOCOL in offered else next(iter(offered), "")
    if chosen:
        headers["Sec-WebSocket-Protocol"] = chosen

    def stream(sock: socket.socket, leftover: bytes) -> None:
        conn = websocket.Connection(sock, leftover)
        if device is None:
            conn.close(websocket.CLOSE_POLICY, "unauthorised")
            return
        with app.ws_lock:
            app.websockets.add(conn)
        try:
            serve(app, conn, token, device)
        finally:
            with app.ws_lock:
                app.websockets.discard(conn)

    return edge.Response(101, headers=headers, takeover=stream)


def _stream(app, conn: websocket.Connection, token: str, device: dict) -> None:
    # A ping goes out after each quiet interval; a peer that has answered nothing for
    # a few intervals is gone (a phone that lost its network sends no close).
    checked_at = time.monotonic()
    while not conn.closed:
        try:
            opcode, payload = conn.receive(idle_timeout=WS_IDLE_PING_S)
        except websocket.Timeout:
            if time.monotonic() - conn.last_heard > 2.5 * WS_IDLE_PING_S:
                conn.close(websocket.CLOSE_GOING_AWAY, "no answer to pings")
                return
            try:
                conn.ping()
            except OSError:
                return
            continue
        except websocket.Closed:
            return
        except websocket.ProtocolError as error:
            conn.close(error.code, error.reason)
            return
        except OSError:
            return
        if opcode != websocket.OP_TEXT:
            continue
        if time.monotonic() - checked_at >= WS_RECHECK_S:
            checked_at = time.monotonic()
            try:
                still = devices.authenticate(app.database, token)
            except Exception:
                log.exception("device lookup failed")
                still = device  # a passing database hiccup is not a revocation
            if still is None:
                conn.close(websocket.CLOSE_POLICY, "unauthorised")
                return
        clientlog.append(app, payload.decode("utf-8"), token, device)
