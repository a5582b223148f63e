"""HTTP/1.1 messages as the edge reads and writes them, and the access rules both servers
share: parsing a request head, deciding a body's length (or refusing to guess), encoding
an answer in one piece, and the Host, Origin and Bearer rules.
"""

from __future__ import annotations

import collections
import ipaddress
import json
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import TYPE_CHECKING, Callable
from urllib.parse import urlsplit

if TYPE_CHECKING:
    import socket

    from backend.services.edge import Limits

LOOPBACK_HOSTS = frozenset({"127.0.0.1", "localhost", "::1"})
# Texts echoed into a log line are cut to this length and escaped.
LOG_TEXT_MAX = 200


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


def host_allowed(request: "Request", public_host: str = "", lan_hosts: frozenset[str] = frozenset()) -> bool:
    """The Host rule of both servers: this machine's loopback names, the public host the
    tunnel answers at, or (only while phones on the local network are let in) one of this
    machine's own addresses on it, as a number. A page on a name its owner controls (DNS
    rebinding) fails it, whatever address that name leads to."""
    host = host_name(request.header("host"))
    return host in LOOPBACK_HOSTS or bool(public_host and host == public_host) or host in lan_hosts


# The most of a caller's name kept when it is not an address (a limit's key, never shown).
CALLER_TEXT_MAX = 64


def caller(request: "Request") -> str:
    """Who is asking, for limits on routes that take no token.

    The API listens on loopback, so the peer is always this machine: a program here, or
    the tunnel client relaying someone outside. The tunnel's HTTP proxy appends the address
    it was reached from to X-Forwarded-For, so the last entry is that address; earlier
    entries are whatever the caller claimed, and are ignored. A peer that is not loopback
    is its own caller. IPv6 addresses count by their /64, which one holder has whole."""
    peer = request.peer
    forwarded = request.header("x-forwarded-for").rsplit(",", 1)[-1].strip()
    try:
        if not ipaddress.ip_address(peer).is_loopback or not forwarded:
            forwarded = peer
    except ValueError:
        forwarded = forwarded or peer
    try:
        address = ipaddress.ip_address(forwarded.strip("[]"))
    except ValueError:
        return forwarded[:CALLER_TEXT_MAX].lower()
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:
            return str(address.ipv4_mapped)
        return str(ipaddress.IPv6Network((address, 64), strict=False))
    return str(address)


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


def body_length(headers: dict[str, str], limits: Limits, target: str = "") -> int:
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
    most = limits.large_bodies.get(target.split("?", 1)[0], limits.max_body)
    if length > most:
        raise Refusal(413, f"The body is larger than {most} bytes")
    return length


def detail_body(detail: str) -> bytes:
    return json.dumps({"detail": detail}, ensure_ascii=False).encode("utf-8")
