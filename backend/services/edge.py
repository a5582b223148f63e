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

How a message is parsed and written, and the Host/Origin/Bearer rules, are in
``backend.services.messages``; this module is the server that uses them.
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
from urllib.parse import parse_qs, urlsplit

# The messages and access rules are named here too: the servers use them as ``edge.*``.
from backend.services.messages import (LOG_TEXT_MAX, LOOPBACK_HOSTS, Handler, Refusal, Request,  # noqa: F401
                                       Response, bearer, body_length, caller, detail_body, encode_response,
                                       host_allowed, host_name, loggable, origin_is_loopback, parse_head)

log = logging.getLogger("brindle.http")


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
    # Paths that take larger bodies than max_body (recordings), with their own limit.
    large_bodies: dict[str, int] = field(default_factory=dict)
    # Bytes a second below which a body is given up on (on top of its pause limit).
    min_body_rate: int = 64 << 10
    # The sum of the bodies being read or answered at once. Parsing a body takes a few
    # times its size, so this also bounds the memory that answering them needs.
    body_budget: int = 16 << 20
    # Threads that answer whole requests; a slow route (a network check) holds one.
    workers: int = 32
    # Connections handed over for good (WebSockets), each on a thread of its own.
    max_upgraded: int = 64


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
        # Further addresses served beside the first (the API's local-network opt-in), by
        # host. Only the reactor touches the selector: the changes wait in a queue for it.
        self.extra_listeners: dict[str, socket.socket] = {}
        self._listeners_lock = threading.Lock()
        self._listener_changes: queue.SimpleQueue[tuple[str, socket.socket]] = queue.SimpleQueue()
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
                self._apply_listener_changes()
                for key, _ in self._selector.select(timeout=min(poll_interval, 0.25)):
                    if key.data is None:
                        self._accept(key.fileobj)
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
                    for listener in self._listeners():
                        self._selector.register(listener, selectors.EVENT_READ, None)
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
        self._apply_listener_changes(closing=True)
        for sock in (*self._listeners(), self._wake_r, self._wake_w):
            try:
                sock.close()
            except OSError:
                pass
        try:
            self._selector.close()
        except (OSError, ValueError):
            pass

    def add_listener(self, host: str) -> None:
        """Serve ``host`` as well, on the same port; raises OSError when it cannot be bound."""
        with self._listeners_lock:
            if host in self.extra_listeners or host == self.server_address[0]:
                return
            sock = socket.create_server((host, self.server_address[1]), backlog=1024, reuse_port=False)
            sock.setblocking(False)
            self.extra_listeners[host] = sock
            self._listener_changes.put(("add", sock))
        self._wake()

    def remove_listener(self, host: str) -> None:
        """Stop accepting on ``host``; connections already accepted there carry on."""
        with self._listeners_lock:
            sock = self.extra_listeners.pop(host, None)
        if sock is not None:
            self._listener_changes.put(("remove", sock))
            self._wake()

    def _listeners(self) -> list[socket.socket]:
        with self._listeners_lock:
            return [self.listener, *self.extra_listeners.values()]

    def _apply_listener_changes(self, closing: bool = False) -> None:
        while True:
            try:
                change, sock = self._listener_changes.get_nowait()
            except queue.Empty:
                return
            if change == "add" and not closing:
                if not self._accept_paused_until:
                    self._selector.register(sock, selectors.EVENT_READ, None)
                continue
            try:
                self._selector.unregister(sock)
            except (KeyError, ValueError):
                pass
            sock.close()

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

    def _accept(self, listener: socket.socket) -> None:
        for _ in range(64):
            try:
                sock, address = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                # Out of file descriptors: stop accepting for a moment rather than spin on
                # a listener that stays readable.
                log.warning("accept failed: %s", error)
                for each in self._listeners():
                    try:
                        self._selector.unregister(each)
                    except (KeyError, ValueError):
                        pass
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
                conn.length = body_length(conn.head[3], self.limits, conn.head[1])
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
        data = encode_response(Response(refusal.status, detail_body(refusal.detail)), head_only=False,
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
            response = Response(400, detail_body("Bad request target"))
        else:
            try:
                response = self.handler(request)
            except Exception:
                log.exception("%s %s failed", method, loggable(request.path))
                response = Response(500, detail_body("The server failed on its side — see its log"), close=True)
        if response.takeover is not None and not self._upgraded.acquire(blocking=False):
            response = Response(503, detail_body("Too many open WebSockets"), headers={"Retry-After": "5"})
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
