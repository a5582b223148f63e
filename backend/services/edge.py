"""The HTTP/1.1 edge that the API and the MCP server share: it reads, bounds and answers.

One thread (the reactor) owns every connection that is not being answered: it accepts,
reads request heads and bodies without blocking, and enforces the time limits, so a
client that sends half a request costs a file descriptor and a little memory, never a
thread. A request is handed to a small pool of worker threads only once it has arrived
whole; the worker calls the application and writes the answer in one ``sendall`` on a
socket with TCP_NODELAY, so that a kept-alive client never waits on Nagle's algorithm
meeting its own delayed ACK. The connection then goes back to the reactor.

Every request is read completely or refused: a body is read before the application sees
the request, and a request whose length cannot be known for certain (Transfer-Encoding,
two different Content-Length values) is refused and its connection closed, so that no
part of it can be read as the next request.

Bodies in flight share one memory budget: a request whose body does not fit waits, with
its socket unread (TCP holds the sender back), until earlier bodies are answered.
"""

from __future__ import annotations

import collections
import logging
import queue
import resource
import selectors
import socket
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Callable
from urllib.parse import parse_qs, urlsplit

log = logging.getLogger("brindle.http")

LOOPBACK_HOSTS = frozenset({"127.0.0.1", "localhost", "::1"})
# Texts echoed into a log line are cut to this length and escaped.
LOG_TEXT_MAX = 200


@dataclass
class Limits:
    """The edge's bounds; every one is named so that a test can make it small."""

    # A client has this long to send a request's head, and its body may pause no longer
    # than this between two reads.
    head_timeout_s: float = 10.0
    body_timeout_s: float = 30.0
    # A kept-alive connection with no request under way is closed after this long.
    idle_timeout_s: float = 75.0
    # Writing one answer may take this long (a client that stops reading loses it).
    write_timeout_s: float = 30.0
    max_connections: int = 4000
    max_head_bytes: int = 32 << 10
    max_headers: int = 100
    max_body: int = 4 << 20
    # Bytes a second below which a body is given up on (on top of its pause limit).
    min_body_rate: int = 64 << 10
    # The sum of the bodies being read or answered at once. Parsing a body takes a few
    # times its size, so this also bounds the memory that answering them needs.
    body_budget: int = 16 << 20
    # Threads that answer whole requests; a slow route (a network check) holds one.
    workers: int = 32
    # Connections handed over for good (WebSockets), each on a thread of its own.
    max_upgraded: int = 64


class Refusal(Exception):
    """A request the edge answers itself, closing the connection afterwards."""

    def __init__(self, status: int, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: dict[str, str]
    body: bytes
    peer: str
    path: str = ""
    query: dict[str, list[str]] = field(default_factory=dict)

    def header(self, name: str, default: str = "") -> str:
        return self.headers.get(name.lower(), default)

    @property
    def wants_close(self) -> bool:
        connection = self.header("connection").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" not in connection
        return "close" in connection


@dataclass
class Response:
    status: int
    body: bytes = b""
    content_type: str = "application/json; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)
    close: bool = False
    # Set for a 101 answer: called with the socket and the bytes already read past the
    # request, on a thread of its own, once the answer is written.
    takeover: Callable[[socket.socket, bytes], None] | None = None


Handler = Callable[[Request], Response]


def host_name(host_header: str) -> str:
    """The host part of a Host header value (without the port), lower case."""
    host = host_header.strip().lower()
    if host.startswith("["):
        end = host.find("]")
        return host[1:end] if end != -1 else ""
    return host.rsplit(":", 1)[0] if ":" in host else host


def origin_is_loopback(origin: str) -> bool:
    """Whether a browser Origin is a page served from this machine's loopback."""
    try:
        parts = urlsplit(origin.lower())
    except ValueError:
        return False
    return parts.scheme in ("http", "https") and (parts.hostname or "") in LOOPBACK_HOSTS


def host_allowed(request: "Request", public_host: str = "") -> bool:
    """The Host rule of both servers: this machine's loopback names, or the public host
    the tunnel answers at. A page on a name its owner controls (DNS rebinding) fails it."""
    host = host_name(request.header("host"))
    return host in LOOPBACK_HOSTS or bool(public_host and host == public_host)


def bearer(request: "Request") -> str:
    scheme, _, token = request.header("authorization").partition(" ")
    return token.strip() if scheme.lower() == "bearer" else ""


def loggable(text: str) -> str:
    """``text`` made safe and short for one log line."""
    cut = text[:LOG_TEXT_MAX]
    return repr(cut)[1:-1] + ("…" if len(text) > LOG_TEXT_MAX else "")


def encode_response(response: Response, *, head_only: bool, keep_alive: bool) -> bytes:
    status = response.status
    reason = HTTPStatus(status).phrase if status in HTTPStatus._value2member_map_ else ""
    lines = [f"HTTP/1.1 {status} {reason}"]
    bodiless = status in (204, 304) or status < 200
    headers = dict(response.headers)
    if not bodiless:
        headers.setdefault("Content-Type", response.content_type)
        headers["Content-Length"] = str(len(response.body))
    if status != 101:
        headers["Connection"] = "keep-alive" if keep_alive else "close"
    for name, value in headers.items():
        # Header values never carry a line break, whatever a route put in them.
        lines.append(f"{name}: {str(value).replace(chr(13), ' ').replace(chr(10), ' ')}")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace")
    return head if head_only or bodiless else head + response.body


def parse_head(raw: bytes, limits: Limits) -> tuple[str, str, str, dict[str, str]]:
    """Method, target, version and headers (lower-case names; repeats joined by ", ")."""
    try:
        text = raw.decode("latin-1")
    except UnicodeDecodeError:  # pragma: no cover - latin-1 decodes every byte
        raise Refusal(400, "The request head is not readable") from None
    request_line, *lines = text.split("\r\n")
    parts = request_line.split(" ")
    if len(parts) != 3 or not parts[0].isalpha() or not parts[0].isupper() or not parts[1]:
        raise Refusal(400, "Bad request line")
    method, target, version = parts
    if version not in ("HTTP/1.1", "HTTP/1.0"):
        raise Refusal(505, "Only HTTP/1.1 is spoken here")
    if len(lines) > limits.max_headers:
        raise Refusal(431, "Too many header fields")
    headers: dict[str, str] = {}
    counts: collections.Counter[str] = collections.Counter()
    for line in lines:
        name, sep, value = line.partition(":")
        # A name with white space before the colon, or an obsolete folded line, is
        # exactly what lets two servers read one request differently (RFC 9112 5.1).
        if not sep or not name or name != name.strip() or any(ch in name for ch in " \t\0"):
            raise Refusal(400, "Bad header field")
        value = value.strip(" \t")
        if "\0" in value:
            raise Refusal(400, "Bad header field")
        key = name.lower()
        counts[key] += 1
        headers[key] = f"{headers[key]}, {value}" if key in headers else value
    if counts["host"] > 1:
        raise Refusal(400, "More than one Host header")
    if version == "HTTP/1.1" and "host" not in headers:
        raise Refusal(400, "A Host header is required")
    return method, target, version, headers


def body_length(headers: dict[str, str], limits: Limits) -> int:
    """The body's length, or a refusal when it cannot be known for certain."""
    if "transfer-encoding" in headers:
        codings = [c.strip().lower() for c in headers["transfer-encoding"].split(",")]
        if "content-length" in headers:
            raise Refusal(400, "A request may not carry both Transfer-Encoding and Content-Length")
        if codings == ["chunked"]:
            raise Refusal(411, "Send the body with a Content-Length")
        raise Refusal(501, "Transfer-Encoding is not supported")
    raw = headers.get("content-length")
    if raw is None:
        return 0
    values = {v.strip() for v in raw.split(",")}
    if len(values) != 1:
        raise Refusal(400, "Conflicting Content-Length values")
    (value,) = values
    if not value.isdigit() or not value.isascii() or len(value) > 18:
        raise Refusal(400, "Bad Content-Length")
    length = int(value)
    if length > limits.max_body:
        raise Refusal(413, f"The body is larger than {limits.max_body} bytes")
    return length


FILES_KEPT = 256
ACCEPT_PAUSE_S = 0.5
HEAD, BODY, WAITING, BUSY, LINGER = "head", "body", "waiting", "busy", "linger"
# After refusing a request the edge reads (and drops) what the client is still sending
# for a moment before closing: closing on unread data would reset the connection, and
# the client could lose the refusal it has not read yet.
LINGER_S = 2.0
LINGER_BYTES = 1 << 20


class Connection:
    __slots__ = ("sock", "fd", "peer", "buffer", "state", "deadline", "body_by", "head", "length", "reserved")

    def __init__(self, sock: socket.socket, peer: str, deadline: float) -> None:
        self.sock = sock
        self.fd = sock.fileno()
        self.peer = peer
        self.buffer = bytearray()
        self.state = HEAD
        self.deadline = deadline
        self.body_by = 0.0
        self.head: tuple[str, str, str, dict[str, str]] | None = None
        self.length = 0
        self.reserved = 0


class EdgeServer:
    """Serves ``handler`` on ``address`` until ``shutdown``; see the module's text."""

    def __init__(self, address: tuple[str, int], handler: Handler, limits: Limits | None = None,
                 name: str = "http") -> None:
        self.handler = handler
        self.limits = limits or Limits()
        self.name = name
        # Connections never outnumber the file descriptors the process may open, with room
        # kept for the database, logs, WebSockets and the agents' pipes.
        files = _raise_file_limit(self.limits.max_connections + FILES_KEPT)
        self.max_connections = max(16, min(self.limits.max_connections, files - FILES_KEPT))
        self.listener = socket.create_server(address, backlog=1024, reuse_port=False)
        self.listener.setblocking(False)
        self.server_address = self.listener.getsockname()[:2]
        self._selector = selectors.DefaultSelector()
        self._connections: dict[int, Connection] = {}
        # Connections coming back from the workers, with what to do with them: "keep"
        # (read the next request), "close", or "forget" (handed over for good). Only the
        # reactor touches its table and the selector, so a file descriptor number that the
        # system reuses can never be confused with the connection that had it.
        self._returned: queue.SimpleQueue[tuple[Connection, str]] = queue.SimpleQueue()
        self._waiting: collections.deque[Connection] = collections.deque()
        self._budget_used = 0
        self._accept_paused_until = 0.0
        self._lock = threading.Lock()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._jobs: queue.SimpleQueue[Connection | None] = queue.SimpleQueue()
        self._stop = threading.Event()
        self._stopped = threading.Event()
        self._workers: list[threading.Thread] = []
        self._upgraded = threading.BoundedSemaphore(self.limits.max_upgraded)
        self.upgraded: set[socket.socket] = set()

    # ------------------------------------------------------------------ lifetime

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        for index in range(self.limits.workers):
            thread = threading.Thread(target=self._work, name=f"{self.name}-worker-{index}", daemon=True)
            thread.start()
            self._workers.append(thread)
        self._selector.register(self.listener, selectors.EVENT_READ, None)
        self._selector.register(self._wake_r, selectors.EVENT_READ, "wake")
        last_sweep = 0.0
        try:
            while not self._stop.is_set():
                for key, _ in self._selector.select(timeout=min(poll_interval, 0.25)):
                    if key.data is None:
                        self._accept()
                    elif key.data == "wake":
                        self._drain_wake()
                    else:
                        try:
                            self._readable(key.data)
                        except Exception:  # one connection's fault never stops the reactor
                            log.exception("%s: reading a request failed", self.name)
                            self._close(key.data)
                self._take_back()
                now = time.monotonic()
                if self._accept_paused_until and now >= self._accept_paused_until:
                    self._accept_paused_until = 0.0
                    self._selector.register(self.listener, selectors.EVENT_READ, None)
                if now - last_sweep >= 0.1:
                    last_sweep = now
                    self._sweep(now)
        finally:
            for _ in self._workers:
                self._jobs.put(None)
            for conn in list(self._connections.values()):
                self._close(conn)
            self._stopped.set()

    def shutdown(self) -> None:
        self._stop.set()
        self._wake()
        self._stopped.wait(10)

    def server_close(self) -> None:
        for sock in (self.listener, self._wake_r, self._wake_w):
            try:
                sock.close()
            except OSError:
                pass
        try:
            self._selector.close()
        except (OSError, ValueError):
            pass

    def budget_used(self) -> int:
        """Bytes of the body budget held by requests being read or answered."""
        with self._lock:
            return self._budget_used

    # ------------------------------------------------------------------ reactor

    def _wake(self) -> None:
        try:
            self._wake_w.send(b"\0")
        except OSError:
            pass

    def _drain_wake(self) -> None:
        try:
            while self._wake_r.recv(4096):
                pass
        except OSError:
            pass

    def _accept(self) -> None:
        for _ in range(64):
            try:
                sock, address = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                # Out of file descriptors: stop accepting for a moment rather than spin on
                # a listener that stays readable.
                log.warning("accept failed: %s", error)
                self._selector.unregister(self.listener)
                self._accept_paused_until = time.monotonic() + ACCEPT_PAUSE_S
                return
            if len(self._connections) >= self.max_connections:
                # Full: a short refusal the client can read, never a wait it cannot see.
                try:
                    sock.setblocking(False)
                    sock.send(encode_response(Response(503, b'{"detail":"The server is busy"}',
                                                       headers={"Retry-After": "1"}),
                                              head_only=False, keep_alive=False))
                except OSError:
                    pass
                sock.close()
                log.warning("refused a connection: %d are open", len(self._connections))
                continue
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock, str(address[0]), time.monotonic() + self.limits.head_timeout_s)
            self._connections[conn.fd] = conn
            self._selector.register(sock, selectors.EVENT_READ, conn)

    def _readable(self, conn: Connection) -> None:
        if conn.state == LINGER:
            self._linger_read(conn)
            return
        if conn.state not in (HEAD, BODY):
            return
        try:
            chunk = conn.sock.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._close(conn)
            return
        conn.buffer += chunk
        if conn.state == HEAD and conn.deadline - time.monotonic() > self.limits.head_timeout_s:
            # Bytes of a new request on an idle kept-alive connection start its head's clock.
            conn.deadline = time.monotonic() + self.limits.head_timeout_s
        elif conn.state == BODY:
            conn.deadline = time.monotonic() + self.limits.body_timeout_s
        self._advance(conn)

    def _advance(self, conn: Connection) -> None:
        """Move ``conn`` on as far as its buffer allows."""
        if conn.state == HEAD:
            # Empty lines before a request are allowed (RFC 9112 2.2).
            while conn.buffer.startswith(b"\r\n"):
                del conn.buffer[:2]
            end = conn.buffer.find(b"\r\n\r\n")
            if end == -1:
                if len(conn.buffer) > self.limits.max_head_bytes:
                    self._refuse(conn, Refusal(431, "The request head is too large"), _first_line(conn.buffer))
                return
            if end > self.limits.max_head_bytes:
                self._refuse(conn, Refusal(431, "The request head is too large"), _first_line(conn.buffer))
                return
            raw = bytes(conn.buffer[:end])
            del conn.buffer[:end + 4]
            try:
                conn.head = parse_head(raw, self.limits)
                conn.length = body_length(conn.head[3], self.limits)
            except Refusal as refusal:
                target = conn.head[1] if conn.head else raw[:LOG_TEXT_MAX].decode("latin-1")
                self._refuse(conn, refusal, target)
                return
            if conn.length and not self._reserve(conn):
                conn.state = WAITING
                self._selector.unregister(conn.sock)
                self._waiting.append(conn)
                return
            self._start_body(conn)
            return
        if conn.state == BODY and len(conn.buffer) >= conn.length:
            self._dispatch(conn)

    def _reserve(self, conn: Connection) -> bool:
        with self._lock:
            if self._budget_used and self._budget_used + conn.length > self.limits.body_budget:
                return False
            self._budget_used += conn.length
        conn.reserved = conn.length
        return True

    def _release(self, conn: Connection) -> None:
        if conn.reserved:
            with self._lock:
                self._budget_used -= conn.reserved
            conn.reserved = 0
            self._wake()

    def _start_body(self, conn: Connection) -> None:
        conn.state = BODY
        conn.deadline = time.monotonic() + self.limits.body_timeout_s
        # However it trickles, a body holding part of the budget must arrive at a rate
        # no slower than this, or a few slow clients would keep everyone else waiting.
        conn.body_by = conn.deadline + conn.length / self.limits.min_body_rate
        if conn.length and "100-continue" in conn.head[3].get("expect", "").lower() \
                and len(conn.buffer) < conn.length:
            try:
                conn.sock.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            except OSError:
                pass
        if len(conn.buffer) >= conn.length:
            self._dispatch(conn)

    def _dispatch(self, conn: Connection) -> None:
        conn.state = BUSY
        try:
            self._selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        self._jobs.put(conn)

    def _take_back(self) -> None:
        while True:
            try:
                conn, action = self._returned.get_nowait()
            except queue.Empty:
                break
            if action == "forget":
                if self._connections.get(conn.fd) is conn:
                    del self._connections[conn.fd]
                continue
            if action == "close":
                self._close(conn)
                continue
            conn.state = HEAD
            conn.head = None
            conn.length = 0
            conn.deadline = time.monotonic() + self.limits.idle_timeout_s
            self._selector.register(conn.sock, selectors.EVENT_READ, conn)
            if conn.buffer:
                conn.deadline = time.monotonic() + self.limits.head_timeout_s
                self._advance(conn)
        while self._waiting:
            conn = self._waiting[0]
            if not self._reserve(conn):
                break
            self._waiting.popleft()
            self._selector.register(conn.sock, selectors.EVENT_READ, conn)
            self._start_body(conn)

    def _sweep(self, now: float) -> None:
        for conn in list(self._connections.values()):
            if conn.state == LINGER and now > conn.deadline:
                self._close(conn)
            elif conn.state in (HEAD, BODY) and (now > conn.deadline or conn.state == BODY and now > conn.body_by):
                if conn.state == HEAD and not conn.buffer:
                    self._close(conn)  # an idle kept-alive connection: nothing to answer
                else:
                    self._refuse(conn, Refusal(408, "The request took too long to arrive"),
                                 conn.head[1] if conn.head else "")

    def _refuse(self, conn: Connection, refusal: Refusal, target: str) -> None:
        log.info("%s refused %s from %s: %d %s", self.name, loggable(target), conn.peer, refusal.status,
                 refusal.detail)
        data = encode_response(Response(refusal.status, _detail_body(refusal.detail)), head_only=False,
                               keep_alive=False)
        try:
            conn.sock.send(data)
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            self._close(conn)
            return
        self._release(conn)
        conn.state = LINGER
        conn.length = 0  # counts the bytes dropped
        conn.buffer.clear()
        conn.deadline = time.monotonic() + LINGER_S

    def _linger_read(self, conn: Connection) -> None:
        try:
            chunk = conn.sock.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        conn.length += len(chunk)
        if not chunk or conn.length > LINGER_BYTES:
            self._close(conn)

    def _close(self, conn: Connection) -> None:
        self._release(conn)
        if self._connections.get(conn.fd) is conn:
            del self._connections[conn.fd]
        if conn.state == WAITING:
            try:
                self._waiting.remove(conn)
            except ValueError:
                pass
        try:
            self._selector.unregister(conn.sock)
        except (KeyError, ValueError, OSError):
            pass
        try:
            conn.sock.close()
        except OSError:
            pass

    # ------------------------------------------------------------------ workers

    def _work(self) -> None:
        while True:
            conn = self._jobs.get()
            if conn is None:
                return
            try:
                keep = self._answer(conn)
            except Exception:  # the edge itself must never take a worker down
                log.exception("%s: answering failed", self.name)
                keep = False
            self._release(conn)
            if keep is None:
                action = "forget"  # handed over for good
            elif keep and not self._stop.is_set():
                action = "keep"
            else:
                action = "close"
                try:
                    # The client sees the end now; the reactor closes the socket itself.
                    conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._returned.put((conn, action))
            self._wake()

    def _answer(self, conn: Connection) -> bool | None:
        method, target, version, headers = conn.head
        body = bytes(conn.buffer[:conn.length])
        del conn.buffer[:conn.length]
        request = Request(method, target, version, headers, body, conn.peer)
        try:
            parts = urlsplit(target)
            request.path = parts.path
            request.query = parse_qs(parts.query, keep_blank_values=True, max_num_fields=1000)
        except ValueError:
            response = Response(400, _detail_body("Bad request target"))
        else:
            try:
                response = self.handler(request)
            except Exception:
                log.exception("%s %s failed", method, loggable(request.path))
                response = Response(500, _detail_body("The server failed on its side — see its log"), close=True)
        if response.takeover is not None and not self._upgraded.acquire(blocking=False):
            response = Response(503, _detail_body("Too many open WebSockets"), headers={"Retry-After": "5"})
        keep_alive = not (response.close or request.wants_close or self._stop.is_set()) \
            and response.takeover is None
        conn.sock.setblocking(True)
        conn.sock.settimeout(self.limits.write_timeout_s)
        try:
            conn.sock.sendall(encode_response(response, head_only=method == "HEAD", keep_alive=keep_alive))
        except OSError:
            if response.takeover is not None:
                self._upgraded.release()
            return False
        if response.takeover is not None:
            leftover = bytes(conn.buffer)
            conn.buffer.clear()
            threading.Thread(target=self._run_upgraded, args=(conn.sock, response.takeover, leftover),
                             name=f"{self.name}-upgraded", daemon=True).start()
            return None
        conn.sock.setblocking(False)
        return keep_alive

    def _run_upgraded(self, sock: socket.socket, takeover, leftover: bytes) -> None:
        self.upgraded.add(sock)
        try:
            sock.settimeout(None)
            takeover(sock, leftover)
        except Exception:
            log.exception("%s: an upgraded connection failed", self.name)
        finally:
            self.upgraded.discard(sock)
            self._upgraded.release()
            try:
                sock.close()
            except OSError:
                pass


def _first_line(data: bytearray) -> str:
    return bytes(data[:LOG_TEXT_MAX]).split(b"\r\n", 1)[0].decode("latin-1")


def _detail_body(detail: str) -> bytes:
    import json

    return json.dumps({"detail": detail}, ensure_ascii=False).encode("utf-8")


def _raise_file_limit(wanted: int) -> int:
    """Raise the soft limit on open files towards ``wanted``; returns the limit now."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ValueError, OSError):
        return wanted
    return wanted if soft == resource.RLIM_INFINITY else soft
