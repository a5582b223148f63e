"""Brindle's HTTP API server: the board's requests, its log stream and its build.

``python -m backend.services.api`` serves on 127.0.0.1:API_PORT, on the shared HTTP
edge (``backend.services.edge``), which reads and bounds every request before it gets
here; with the ``lan_access`` setting "on" (off by default, changed only by the local
device) it also listens on this machine's addresses on the local network, so that a
phone beside it can pair without the tunnel. Every ``/api`` request carries
``Authorization: Bearer <device token>``; the log stream carries the token as a
subprotocol instead (``backend.services.logsocket``). The Host header must name this
machine's loopback, the configured public host, or a local-network address being served,
which stops DNS-rebinding pages from reaching the API through a name they control.
Everything outside ``/api`` serves the board's build from ``DIST_DIR``
(``backend.services.static``).

This module holds the server: the one place a request is checked (host, token, the
route's rights) and the one place an error becomes a response (``ERROR_STATUS``).

Environment: ``BRINDLE_API_PORT`` (port), ``AUTH_TOKEN`` (becomes the local device
token), ``DIST_DIR`` (the board's build), ``PUBLIC_URL`` (the tunnel's public address).
"""

from __future__ import annotations

import json
import logging
import os
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable
from urllib.parse import urlsplit

from backend.lib import conditional, config, db, lan, prds, settings, websocket
from backend.lib.devices import store as devices
from backend.lib.errors import ApiError, BadRequest, Forbidden, NotFound, Unauthorized
from backend.lib.runs import cancel as run_cancel
from backend.lib.runs import store as run_store
from backend.lib.safe_event import SafeEvent
from backend.lib.voice import audio
from backend.services import edge, logsocket, routes, static, voice
from backend.services.edge import Response

log = logging.getLogger("brindle.api")

APP_ORIGIN = "brindle://localhost"
PUBLIC_CACHE_S = 2.0
# Ids beyond this are no row's id; longer digit strings are not even read as numbers.
MAX_ID = 2**62
NOT_LOCAL = "Only the desktop running Brindle may do this — a paired device may not"

# The domain's errors and the statuses they answer with; their text is the detail.
# ``ApiError`` carries its own status.
ERROR_STATUS: dict[type[Exception], int] = {
    settings.SettingsError: 422,
    devices.PairingError: 409,
    devices.TooManyAttempts: 429,
    devices.DeviceNotFound: 404,
    devices.DeviceStateError: 409,
    run_store.RunNotFound: 404,
    run_store.LogArchived: 410,
    run_cancel.TicketNotFound: 404,
    run_cancel.CancelRefused: 409,
}


# The WebSockets, by path: each answers the handshake with a 101 whose ``takeover`` runs
# the socket (see backend.services.logsocket). They carry their token as a subprotocol.
WEBSOCKETS: dict[str, Callable[["App", edge.Request], Response]] = {
    "/api/ws/logs": logsocket.handshake,
    "/api/ws/voice": voice.handshake,
}
# Recordings for transcription may be larger than other bodies: two minutes at 48 kHz.
LARGE_BODIES = {"/api/voice/transcribe": audio.MAX_WAV_BYTES}


class Request:
    """What a route sees: the parsed request, its path parameters and its device."""

    def __init__(self, app: "App", raw: edge.Request, params: dict[str, str], device: dict | None) -> None:
        self.app = app
        self.raw = raw
        self.method = raw.method
        self.path = raw.path
        self.query = raw.query
        self.params = params
        self.device = device
        self._json: object = _UNREAD

    @property
    def local(self) -> bool:
        return bool(self.device and self.device.get("local"))

    def header(self, name: str) -> str:
        return self.raw.header(name)

    def arg(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[-1] if values else default

    def args(self, name: str) -> list[str]:
        return self.query.get(name, [])

    def int_arg(self, name: str, default: int) -> int:
        raw = self.arg(name)
        if raw is None or raw == "":
            return default
        text = raw.strip()
        digits = text[1:] if text[:1] in "+-" else text
        if not digits.isascii() or not digits.isdigit() or len(digits) > 15:
            raise BadRequest(f"{name} must be a whole number")
        return int(text)

    def id(self, name: str = "id") -> int:
        text = self.params[name]
        if len(text) > 18 or int(text) > MAX_ID:
            raise NotFound("Not found")
        return int(text)

    def body(self) -> bytes:
        return self.raw.body

    def json(self, *, required: bool = True) -> object:
        if self._json is not _UNREAD:
            return self._json
        raw = self.raw.body
        if not raw.strip():
            if required:
                raise BadRequest("A JSON body is required")
            return {}
        try:
            value = json.loads(raw)
            # A lone surrogate ("\ud800") parses but can be neither stored nor sent back;
            # only a body that escapes one at all is checked.
            if b"\\ud" in raw.lower():
                json.dumps(value, ensure_ascii=False).encode("utf-8")
        except RecursionError:
            raise BadRequest("The JSON body is nested too deeply") from None
        except UnicodeEncodeError:
            raise BadRequest("The JSON body holds text that is not valid Unicode") from None
        except (ValueError, UnicodeDecodeError):
            raise BadRequest("The body is not valid JSON") from None
        self._json = value
        return value


_UNREAD = object()


@dataclass(frozen=True)
class LanState:
    """What the API serves on the local network: replaced whole, never changed in place."""

    enabled: bool = False
    hosts: frozenset[str] = frozenset()
    origins: frozenset[str] = frozenset()
    url: str = ""
    # Why phones cannot reach it although it is on (no address, or one that would not bind).
    problem: str | None = None


class App:
    """State shared by every request: the database and the public address settings."""

    def __init__(self, database: db.Database, dist_dir: Path | None) -> None:
        self.database = database
        self.dist_dir = dist_dir.resolve() if dist_dir else None
        # Bodies of polled answers, reused while the database has not changed.
        self.answers = conditional.AnswerCache()
        self.started_at = time.time()
        self._public_lock = threading.Lock()
        self._public: tuple[float, str, str] = (0.0, "", "")
        self.websockets: set[websocket.Connection] = set()
        self.ws_lock = threading.Lock()
        self.client_log_lock = threading.Lock()
        self.lan = LanState()
        # Set by the server, which owns the listeners: brings them in line with the settings.
        self.sync_lan: Callable[[], LanState] = lambda: self.lan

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
            values = settings.load(self.database)
            url = url or str(values.get("public_url") or "").strip()
            stored_host = str(values.get("public_host") or "").strip()
        except Exception:  # the Host check must not fail because settings are unreadable
            log.exception("could not read the public address settings")
        url = url.rstrip("/")
        try:
            host = stored_host or (urlsplit(url).hostname or "" if url else "")
        except ValueError:
            host = ""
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

    def cors_origins(self) -> set[str]:
        origins = {APP_ORIGIN, *self.lan.origins}
        public = self.public_origin()
        if public:
            origins.add(public)
        return origins

    # ------------------------------------------------------------------ answering

    def handle(self, raw: edge.Request) -> Response:
        """The one place where a request is checked and an error becomes a response."""
        try:
            response = self._route(raw)
        except ApiError as error:
            response = self._error(raw, error.status, error.detail)
        except tuple(ERROR_STATUS) as error:
            status = next(code for kind, code in ERROR_STATUS.items() if isinstance(error, kind))
            response = self._error(raw, status, str(error))
        except Exception:
            log.exception("%s %s failed", raw.method, edge.loggable(raw.path))
            response = Response(500, _json_bytes({"detail": "The API failed on its side — see its log"}),
                                close=True)
        if response.status != 101:
            cors = self._cors_headers(raw)
            response.headers = {**cors, "X-Content-Type-Options": "nosniff", **response.headers}
            if response.content_type.startswith("application/json"):
                response.headers.setdefault("Cache-Control", "no-store")
        return response

    def _error(self, raw: edge.Request, status: int, detail: str) -> Response:
        if status in (401, 403):
            # One bounded line per refused request; never its headers (they hold tokens).
            log.info("refused %s %s: %d %s", raw.method, edge.loggable(raw.path), status, edge.loggable(detail))
        headers = {"WWW-Authenticate": "Bearer"} if status == 401 else {}
        return Response(status, _json_bytes({"detail": detail}), headers=headers)

    def _cors_headers(self, raw: edge.Request) -> dict[str, str]:
        origin = raw.header("origin")
        if origin and origin.lower() in self.cors_origins():
            return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}
        return {}

    def _route(self, raw: edge.Request) -> Response:
        if not edge.host_allowed(raw, self.public_host(), self.lan.hosts):
            raise Forbidden("This API answers only to its own host names")
        path = raw.path
        if not path.startswith("/api/") and path != "/api":
            if raw.method not in ("GET", "HEAD"):
                raise NotFound("Not found")
            return static.serve(self.dist_dir, path)
        if raw.method == "OPTIONS":
            return self._preflight(raw)
        if raw.header("upgrade").lower() == "websocket" and path in WEBSOCKETS:
            return WEBSOCKETS[path](self, raw)
        found = routes.match(raw.method, path)
        if found is None:
            if routes.path_known(path):
                raise ApiError("Method not allowed", 405)
            raise NotFound("Not found")
        route, params = found
        device = None
        if route.rights != "open":
            token = edge.bearer(raw)
            device = devices.authenticate(self.database, token) if token else None
            if device is None:
                raise Unauthorized("A valid device token is required — run `make token` on the machine running"
                                   " the API, or pair this device again")
        request = Request(self, raw, params, device)
        if not request.local and route.needs_local(request):
            raise Forbidden(NOT_LOCAL)
        marked = conditional.mode(route.handler) if raw.method in ("GET", "HEAD") else None
        if marked is not None:
            return self._conditional(raw, request, route.handler, marked)
        result = route.handler(request)
        if isinstance(result, Response):
            return result
        return Response(200, _json_bytes(result))

    def _conditional(self, raw: edge.Request, request: Request, handler, marked: str) -> Response:
        """A polled answer with its ETag; 304 and no body when the client holds it already."""
        key = f"{raw.path}?{urlsplit(raw.target).query}"
        body, tag = conditional.answer(self.answers, self.database, key, marked,
                                       lambda: _json_bytes(handler(request)))
        headers = {"ETag": tag, "Cache-Control": conditional.CACHE_CONTROL}
        if conditional.not_modified(raw.header("if-none-match"), tag):
            return Response(304, headers=headers)
        return Response(200, body, headers=headers)

    def _preflight(self, raw: edge.Request) -> Response:
        origin = raw.header("origin")
        if not origin or origin.lower() not in self.cors_origins():
            raise Forbidden("This origin may not call the API")
        return Response(204, headers={
            "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
            "Access-Control-Allow-Headers": "authorization, content-type, if-none-match",
            "Access-Control-Max-Age": "600",
        })


def _json_bytes(payload: object) -> bytes:
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class ApiServer(edge.EdgeServer):
    def __init__(self, address: tuple[str, int], app: App, limits: edge.Limits | None = None) -> None:
        self.app = app
        limits = limits or edge.Limits()
        limits.large_bodies = {**LARGE_BODIES, **limits.large_bodies}
        super().__init__(address, app.handle, limits, name="api")
        self._lan_lock = threading.Lock()
        app.sync_lan = self.sync_lan

    def sync_lan(self) -> LanState:
        """Listen on this machine's local-network addresses while ``lan_access`` is "on",
        and on none of them otherwise. Called at start, after every settings change and
        whenever the pairing card looks, since a laptop's address changes with its network."""
        with self._lan_lock:
            try:
                enabled = lan.enabled(settings.load(self.app.database))
            except Exception:  # unreadable settings leave the local network shut out
                log.exception("could not read the local network setting")
                enabled = False
            wanted = lan.addresses() if enabled else []
            for host in list(self.extra_listeners):
                if host not in wanted:
                    self.remove_listener(host)
            bound, failures = [], []
            for host in wanted:
                try:
                    self.add_listener(host)
                    bound.append(host)
                except OSError as error:
                    failures.append(f"{host} ({error.strerror or error})")
            port = self.server_address[1]
            problem = None
            if enabled and not wanted:
                problem = "This computer has no address on a local network right now, so there is nothing a phone could reach."
            elif enabled and not bound:
                problem = "Brindle could not listen on " + ", ".join(failures) + "."
            state = LanState(enabled=enabled, hosts=frozenset(bound),
                             origins=frozenset(lan.url(host, port) for host in bound),
                             url=lan.url(bound[0], port) if bound else "", problem=problem)
            if state.hosts != self.app.lan.hosts:
                log.info("listening on the local network: %s", ", ".join(sorted(state.hosts)) or "no longer")
            self.app.lan = state
            return state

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
                host: str = "127.0.0.1", limits: edge.Limits | None = None) -> ApiServer:
    """A ready server bound to ``host``:``port`` (0 picks a free port); not yet serving."""
    return ApiServer((host, port), App(database, dist_dir), limits)


def serve(stop: threading.Event | None = None, ready: Callable[[ApiServer], None] | None = None) -> int:
    """Run the API until SIGTERM/SIGINT (or ``stop``); returns the exit status."""
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    database = db.open_db()
    port = config.api_port()
    try:
        devices.ensure_local_token(os.environ.get("AUTH_TOKEN"))
        if prds.remove_stale_temp_files():
            log.info("removed half-written PRD documents left by a process that died")
        dist = os.environ.get("DIST_DIR", "").strip()
        server = make_server(port, database, Path(dist) if dist else None)
    except OSError as error:
        database.close()
        log.error("could not listen on 127.0.0.1:%d: %s", port, error)
        return 1
    except BaseException:
        database.close()
        raise
    # A signal handler only sets this (one that starts a thread or takes an ordinary lock
    # can wait for itself when signals come in a burst); a thread of its own shuts the
    # server down once it is set.
    stopping = SafeEvent()

    def request_stop(*_: object) -> None:
        stopping.set()

    threading.Thread(target=lambda: (stopping.wait(), server.shutdown()), name="api-shutdown",
                     daemon=True).start()
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, request_stop)
        signal.signal(signal.SIGINT, request_stop)
    if stop is not None:
        threading.Thread(target=lambda: (stop.wait(), request_stop()), daemon=True).start()
    log.info("listening on 127.0.0.1:%d", server.server_address[1])
    server.sync_lan()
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
