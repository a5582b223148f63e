"""Brindle's HTTP API and the board's WebSocket, on the standard library's HTTP server.

``python -m backend.services.api`` serves on 127.0.0.1:API_PORT only. Every ``/api``
request carries ``Authorization: Bearer <device token>``; WebSockets carry the token as
the "brindle.token.<token>" subprotocol instead, because browsers cannot set headers on
them. The Host header must name this machine's loopback or the configured public host,
which stops DNS-rebinding pages from reaching the API through a name they control.
Everything outside ``/api`` serves the board's build from ``DIST_DIR``.

Environment: ``BRINDLE_API_PORT`` (port), ``AUTH_TOKEN`` (becomes the local device
token), ``DIST_DIR`` (the board's build), ``PUBLIC_URL`` (the tunnel's public address).
"""

from __future__ import annotations

import json
import logging
import mimetypes
import os
import signal
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable
from urllib.parse import parse_qs, unquote, urlsplit

from backend.lib import config, db, websocket
from backend.lib.devices import store as devices
from backend.lib.errors import ApiError, BadRequest, Forbidden, NotFound, PayloadTooLarge, Unauthorized
from backend.services import routes, voice
from backend.services.routes import Response

log = logging.getLogger("brindle.api")

MAX_BODY = 4 << 20
LOOPBACK_HOSTS = frozenset({"127.0.0.1", "localhost", "::1"})
APP_ORIGIN = "brindle://localhost"
TOKEN_PROTOCOL = "brindle.token."
APP_PROTOCOL = "brindle.v1"
# Requests that must work without a token: a phone redeeming its pairing code has none.
OPEN_ROUTES = frozenset({("POST", "/api/pair/redeem")})
PUBLIC_CACHE_S = 2.0
WS_IDLE_PING_S = 30.0
# An open log stream checks its device again at most this often, so that revoking a
# device also ends a stream it opened before (without a database read per record).
WS_RECHECK_S = 5.0


class Request:
    def __init__(self, handler: "Handler", method: str, path: str, query: dict[str, list[str]],
                 params: dict[str, str], device: dict | None) -> None:
        self.handler = handler
        self.method = method
        self.path = path
        self.query = query
        self.params = params
        self.device = device
        self.app: App = handler.server.app
        self._body: bytes | None = None

    def arg(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[-1] if values else default

    def args(self, name: str) -> list[str]:
        return self.query.get(name, [])

    def int_arg(self, name: str, default: int) -> int:
        raw = self.arg(name)
        if raw is None or raw == "":
            return default
        try:
            return int(raw)
        except ValueError:
            raise BadRequest(f"{name} must be a whole number") from None

    def id(self, name: str = "id") -> int:
        value = int(self.params[name])
        if value > 2**62:
            raise NotFound("Not found")
        return value

    def body(self, limit: int = MAX_BODY) -> bytes:
        """The whole body; routes that take recordings allow more than MAX_BODY."""
        if self._body is None:
            self._body = self.handler.read_body(limit)
        return self._body

    def json(self, *, required: bool = True) -> object:
        raw = self.body()
        if not raw.strip():
            if required:
                raise BadRequest("A JSON body is required")
            return {}
        try:
            return json.loads(raw)
        except (ValueError, UnicodeDecodeError):
            raise BadRequest("The body is not valid JSON") from None


class App:
    """State shared by every request: the database and the public address settings."""

    def __init__(self, database: db.Database, dist_dir: Path | None) -> None:
        self.database = database
        self.dist_dir = dist_dir.resolve() if dist_dir else None
        self.started_at = time.time()
        self._public_lock = threading.Lock()
        self._public: tuple[float, str, str] = (0.0, "", "")
        self.websockets: set[websocket.Connection] = set()
        self.ws_lock = threading.Lock()
        self.client_log_lock = threading.Lock()

    def public_url(self) -> str:
        return self._public_values()[1]

    def public_host(self) -> str:
        return self._public_values()[2]

    def forget_public(self) -> None:
        with self._public_lock:
            self._public = (0.0, "", "")

    def _public_values(self) -> tuple[float, str, str]:
        with self._public_lock:
            if time.monotonic() - self._public[0] < PUBLIC_CACHE_S:
                return self._public
        url = os.environ.get("PUBLIC_URL", "").strip()
        stored_host = ""
        try:
            from backend.lib import settings as settings_module

            values = settings_module.load(self.database)
            url = url or str(values.get("public_url") or "").strip()
            stored_host = str(values.get("public_host") or "").strip()
        except Exception:  # the Host check must not fail because settings are unreadable
            log.exception("could not read the public address settings")
        url = url.rstrip("/")
        host = stored_host or (urlsplit(url).hostname or "" if url else "")
        value = (time.monotonic(), url, host.lower())
        with self._public_lock:
            self._public = value
        return value

    def public_origin(self) -> str:
        url = self.public_url()
        if not url:
            return ""
        parts = urlsplit(url)
        return f"{parts.scheme}://{parts.netloc}".lower() if parts.scheme and parts.netloc else ""


def _host_name(host_header: str) -> str:
    """The host part of a Host header value (without the port), lower case."""
    host = host_header.strip().lower()
    if host.startswith("["):
        end = host.find("]")
        return host[1:end] if end != -1 else ""
    return host.rsplit(":", 1)[0] if ":" in host else host


def _origin_host(origin: str) -> str:
    try:
        return (urlsplit(origin).hostname or "").lower()
    except ValueError:
        return ""


class Handler(BaseHTTPRequestHandler):
    server: "ApiServer"
    protocol_version = "HTTP/1.1"
    server_version = "Brindle"
    sys_version = ""

    # ------------------------------------------------------------------ plumbing

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 - stdlib name
        # Request lines are not logged: polling would bury everything else. Errors are.
        pass

    def read_body(self, limit: int = MAX_BODY) -> bytes:
        length_header = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raise BadRequest("Chunked request bodies are not supported")
        if not length_header:
            return b""
        try:
            length = int(length_header)
        except ValueError:
            raise BadRequest("Bad Content-Length") from None
        if length < 0:
            raise BadRequest("Bad Content-Length")
        self._body_read = length <= limit
        if length > limit:
            raise PayloadTooLarge(f"The body is larger than {limit} bytes")
        return self.rfile.read(length)

    def _cors_headers(self) -> dict[str, str]:
        origin = self.headers.get("Origin", "")
        if origin and origin.lower() in self._cors_origins():
            return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}
        return {}

    def _cors_origins(self) -> set[str]:
        origins = {APP_ORIGIN}
        public = self.server.app.public_origin()
        if public:
            origins.add(public)
        return origins

    def send(self, status: int, body: bytes, content_type: str, headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        for key, value in {**self._cors_headers(), **(headers or {})}.items():
            self.send_header(key, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status: int, payload: object, headers: dict[str, str] | None = None) -> None:
        body = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self.send(status, body, "application/json; charset=utf-8",
                  {"Cache-Control": "no-store", **(headers or {})})

    def send_error_json(self, error: ApiError) -> None:
        headers = {"WWW-Authenticate": "Bearer"} if error.status == 401 else None
        self.send_json(error.status, {"detail": error.detail}, headers)

    # ------------------------------------------------------------------ checks

    def _check_host(self) -> None:
        host = _host_name(self.headers.get("Host", ""))
        if host in LOOPBACK_HOSTS:
            return
        public = self.server.app.public_host()
        if public and host == public:
            return
        raise Forbidden("This API answers only to its own host names")

    def _bearer(self) -> str:
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        return token.strip() if scheme.lower() == "bearer" else ""

    def _authenticate(self, token: str) -> dict:
        device = devices.authenticate(self.server.app.database, token) if token else None
        if device is None:
            raise Unauthorized("A valid device token is required — run `make token` on the machine running the API, or pair this device again")
        return device

    # ------------------------------------------------------------------ dispatch

    def do_GET(self) -> None:
        self._handle("GET")

    def do_HEAD(self) -> None:
        self._handle("HEAD")

    def do_POST(self) -> None:
        self._handle("POST")

    def do_PUT(self) -> None:
        self._handle("PUT")

    def do_PATCH(self) -> None:
        self._handle("PATCH")

    def do_DELETE(self) -> None:
        self._handle("DELETE")

    def do_OPTIONS(self) -> None:
        self._handle("OPTIONS")

    def _handle(self, method: str) -> None:
        # The one place where an exception becomes a response.
        self._body_read = False
        try:
            self._route(method)
        except ApiError as error:
            self._finish_body()
            self.send_error_json(error)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:
            log.error("%s %s failed:\n%s", method, urlsplit(self.path).path, traceback.format_exc())
            self.close_connection = True
            try:
                self.send_json(500, {"detail": "The API failed on its side — see its log"})
            except OSError:
                pass

    def _finish_body(self) -> None:
        """Consume a body the route did not read, so that a kept-alive connection stays in
        step; a body too large to read is dealt with by closing the connection."""
        if self._body_read:
            return
        self._body_read = True
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            self.close_connection = True
            return
        if length > MAX_BODY or self.headers.get("Transfer-Encoding"):
            self.close_connection = True
        elif length > 0:
            self.rfile.read(length)

    def _route(self, method: str) -> None:
        self._check_host()
        parts = urlsplit(self.path)
        path = parts.path
        if not path.startswith("/api/") and path != "/api":
            if method not in ("GET", "HEAD"):
                raise NotFound("Not found")
            self._serve_static(path)
            return
        if method == "OPTIONS":
            self._preflight()
            return
        if path == "/api/ws/logs" and self.headers.get("Upgrade", "").lower() == "websocket":
            self._websocket_logs()
            return
        if path == "/api/ws/voice" and self.headers.get("Upgrade", "").lower() == "websocket":
            self._websocket_voice()
            return
        found = routes.match(method, path)
        if found is None:
            if routes.path_known(path):
                raise ApiError("Method not allowed", 405)
            raise NotFound("Not found")
        handler, params = found
        device = None
        if (method, path) not in OPEN_ROUTES:
            device = self._authenticate(self._bearer())
        request = Request(self, method, path, parse_qs(parts.query, keep_blank_values=True), params, device)
        result = handler(request)
        self._finish_body()
        if isinstance(result, Response):
            if result.content_type.startswith("application/json"):
                result.headers.setdefault("Cache-Control", "no-store")
            self.send(result.status, result.body, result.content_type, result.headers)
        else:
            self.send_json(200, result)

    def _preflight(self) -> None:
        origin = self.headers.get("Origin", "")
        if not origin or origin.lower() not in self._cors_origins():
            raise Forbidden("This origin may not call the API")
        self.send(
            204, b"", "text/plain",
            {
                "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
                "Access-Control-Allow-Headers": "authorization, content-type",
                "Access-Control-Max-Age": "600",
            },
        )

    # ------------------------------------------------------------------ static files

    def _serve_static(self, path: str) -> None:
        dist = self.server.app.dist_dir
        if dist is None or not dist.is_dir():
            raise NotFound("The board is not built here (DIST_DIR is not set)")
        relative = unquote(path).lstrip("/")
        if "\0" in relative:
            raise NotFound("Not found")
        target = (dist / relative).resolve() if relative else dist
        # Anything that resolves outside the build (through "..", links or absolute
        # parts) is treated as missing.
        if not target.is_relative_to(dist):
            raise NotFound("Not found")
        if target.is_dir():
            target = target / "index.html"
        if not target.is_file():
            last = relative.rsplit("/", 1)[-1]
            if "." in last:
                raise NotFound("Not found")
            # A client route such as /worker/ticket/3: the board's router handles it.
            target = dist / "index.html"
            if not target.is_file():
                raise NotFound("Not found")
        content_type = mimetypes.guess_type(target.name)[0] or "application/octet-stream"
        if content_type.startswith("text/") or content_type in ("application/javascript", "application/json"):
            content_type += "; charset=utf-8"
        cache = "no-cache" if target.name == "index.html" else "public, max-age=31536000, immutable" \
            if "/assets/" in f"/{target.relative_to(dist).as_posix()}" else "no-cache"
        self.send(200, target.read_bytes(), content_type, {"Cache-Control": cache})

    # ------------------------------------------------------------------ websocket

    def _websocket_origin_allowed(self) -> bool:
        origin = self.headers.get("Origin")
        if not origin:
            return True  # not a browser; the token still decides
        lowered = origin.lower()
        if lowered in self._cors_origins():
            return True
        host = _origin_host(lowered)
        return lowered.startswith(("http://", "https://")) and host in LOOPBACK_HOSTS

    def _websocket_voice(self) -> None:
        accepted = self._websocket_accept("This origin may not open the voice channel")
        if accepted is None:
            return
        conn, _token, device = accepted
        app = self.server.app
        with app.ws_lock:
            app.websockets.add(conn)
        try:
            voice.serve_socket(conn, app, device)
        finally:
            with app.ws_lock:
                app.websockets.discard(conn)

    def _websocket_logs(self) -> None:
        accepted = self._websocket_accept("This origin may not open the log stream")
        if accepted is None:
            return
        conn, token, device = accepted
        app = self.server.app
        with app.ws_lock:
            app.websockets.add(conn)
        try:
            self._log_stream(conn, token, device)
        finally:
            with app.ws_lock:
                app.websockets.discard(conn)

    def _websocket_accept(self, refused: str) -> tuple[websocket.Connection, str, dict] | None:
        """Answers the handshake; returns the connection with its token and device, or
        None when the token was refused (the socket is then closed with 1008)."""
        if not self._websocket_origin_allowed():
            raise Forbidden(refused)
        key = self.headers.get("Sec-WebSocket-Key")
        if self.headers.get("Sec-WebSocket-Version") != "13" or not websocket.valid_client_key(key):
            raise BadRequest("Bad WebSocket handshake")
        offered = [p.strip() for p in self.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        token = next((p[len(TOKEN_PROTOCOL):] for p in offered if p.startswith(TOKEN_PROTOCOL)), "")
        try:
            device = devices.authenticate(self.server.app.database, token) if token else None
        except Exception:
            log.exception("device lookup failed")
            device = None
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", websocket.accept_key(key or ""))
        if APP_PROTOCOL in offered or token:
            self.send_header("Sec-WebSocket-Protocol", APP_PROTOCOL)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        conn = websocket.Connection(self.connection, self._buffered_bytes())
        if device is None:
            # Completing the handshake first lets the page see 1008 and tell the user that
            # the token was refused, instead of a bare connection failure it would retry.
            conn.close(websocket.CLOSE_POLICY, "unauthorised")
            return None
        return conn, token, device

    def _buffered_bytes(self) -> bytes:
        """Whatever the request reader already took from the socket beyond the headers."""
        self.connection.setblocking(False)
        try:
            pending = self.rfile.peek(1 << 16)
            return self.rfile.read(len(pending)) if pending else b""
        except (BlockingIOError, OSError):
            return b""
        finally:
            self.connection.setblocking(True)

    def _log_stream(self, conn: websocket.Connection, token: str, device: dict) -> None:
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
                    still = devices.authenticate(self.server.app.database, token)
                except Exception:
                    log.exception("device lookup failed")
                    still = device  # a passing database hiccup is not a revocation
                if still is None:
                    conn.close(websocket.CLOSE_POLICY, "unauthorised")
                    return
            routes.append_client_log(self.server.app, payload.decode("utf-8"), token, device)


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address: tuple[str, int], app: App) -> None:
        self.app = app
        super().__init__(address, Handler)

    def close_websockets(self) -> None:
        with self.app.ws_lock:
            open_sockets = list(self.app.websockets)
        for conn in open_sockets:
            conn.close(websocket.CLOSE_GOING_AWAY, "server shutting down")
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def make_server(port: int, database: db.Database, dist_dir: Path | None = None,
                host: str = "127.0.0.1") -> ApiServer:
    """A ready server bound to ``host``:``port`` (0 picks a free port); not yet serving."""
    return ApiServer((host, port), App(database, dist_dir))


def serve(stop: threading.Event | None = None, ready: Callable[[ApiServer], None] | None = None) -> int:
    """Run the API until SIGTERM/SIGINT (or ``stop``); returns the exit status."""
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="api: %(asctime)s %(levelname)s %(name)s: %(message)s")
    database = db.open_db()
    port = config.api_port()
    try:
        devices.ensure_local_token(os.environ.get("AUTH_TOKEN"))
        dist = os.environ.get("DIST_DIR", "").strip()
        server = make_server(port, database, Path(dist) if dist else None)
    except OSError as error:
        database.close()
        log.error("could not listen on 127.0.0.1:%d: %s", port, error)
        return 1
    except BaseException:
        database.close()
        raise
    stopping = threading.Event()

    def request_stop(*_: object) -> None:
        if not stopping.is_set():
            stopping.set()
            threading.Thread(target=server.shutdown, name="api-shutdown", daemon=True).start()

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, request_stop)
        signal.signal(signal.SIGINT, request_stop)
    if stop is not None:
        threading.Thread(target=lambda: (stop.wait(), request_stop()), daemon=True).start()
    log.info("listening on 127.0.0.1:%d", server.server_address[1])
    if ready is not None:
        ready(server)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.close_websockets()
        server.server_close()
        database.close()
        log.info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(serve())
