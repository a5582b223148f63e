"""Device tokens and pairing codes.

The local device (the desktop that runs the API) holds a token kept in a file of mode
0600 under the data directory, written by the running API. Paired devices get tokens of
their own, of which only a SHA-256 hash is stored; a revoked device is refused on its
next request. Pairing codes are short, work once and expire after a few minutes.

``python -m backend.lib.devices.store token`` prints the local token.
"""

from __future__ import annotations

import collections
import hashlib
import hmac
import os
import secrets
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Callable

from backend.lib import config, db

PAIR_CODE_LIFETIME = timedelta(minutes=5)
# No 0/O or 1/I/L, so that a code read aloud or typed from the screen is unambiguous.
PAIR_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
PAIR_CODE_LENGTH = 8
DEVICE_NAME_MAX = 80
# A paired device's last-seen time is written at most this often, so that polling does
# not turn every read into a write.
LAST_SEEN_RESOLUTION_S = 60
# Redeem attempts allowed in a minute from one caller: far more than a person pairing
# needs (one code, perhaps typed twice), far fewer than guessing a code would take.
REDEEM_PER_CALLER = 10
# And from every caller together: far above what the people pairing at once could need,
# and still far too few to guess a code in its lifetime however many addresses ask.
REDEEM_CEILING = 300
REDEEM_WINDOW_S = 60.0


class PairingError(Exception):
    """A pairing code was refused; the message is shown to the user."""


class TooManyAttempts(Exception):
    """Pairing codes are being guessed faster than a person types them."""


class AttemptLimit:
    """At most ``per_caller`` attempts from one caller and ``ceiling`` from all callers
    together in any ``window_s`` seconds. A refused attempt is not counted, so what is held
    is never more than ``ceiling`` times, however many callers come and go."""

    def __init__(self, per_caller: int = REDEEM_PER_CALLER, ceiling: int = REDEEM_CEILING,
                 window_s: float = REDEEM_WINDOW_S, clock: Callable[[], float] = time.monotonic) -> None:
        self.per_caller = per_caller
        self.ceiling = ceiling
        self.window_s = window_s
        self.clock = clock
        self._lock = threading.Lock()
        # Every counted attempt, oldest first, and each caller's own (also oldest first):
        # the oldest attempt overall is always the oldest of its caller, so both age out
        # together.
        self._all: collections.deque[tuple[float, str]] = collections.deque()
        self._by_caller: dict[str, collections.deque[float]] = {}

    def take(self, caller: str) -> None:
        """Count an attempt by ``caller``, or raise TooManyAttempts."""
        now = self.clock()
        with self._lock:
            while self._all and now - self._all[0][0] > self.window_s:
                _, old = self._all.popleft()
                mine = self._by_caller[old]
                mine.popleft()
                if not mine:
                    del self._by_caller[old]
            mine = self._by_caller.get(caller)
            if (mine is not None and len(mine) >= self.per_caller) or len(self._all) >= self.ceiling:
                raise TooManyAttempts("Too many pairing attempts — wait a minute and try again")
            self._all.append((now, caller))
            self._by_caller.setdefault(caller, collections.deque()).append(now)

    def held(self) -> int:
        """How many attempts are remembered (for tests of its bound)."""
        with self._lock:
            return len(self._all)

    def clear(self) -> None:
        with self._lock:
            self._all.clear()
            self._by_caller.clear()


redeem_limit = AttemptLimit()


class DeviceNotFound(Exception):
    pass


class DeviceStateError(Exception):
    pass


def _hash(secret: str) -> str:
    return hashlib.sha256(secret.encode("utf-8")).hexdigest()


def local_token() -> str:
    """The local device token, or "" until the running API has written one."""
    try:
        return config.local_token_path().read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return ""


def write_local_token(token: str) -> None:
    """Store ``token`` as the local device token in a 0600 file, atomically."""
    path = config.local_token_path()
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        os.write(fd, token.encode("utf-8"))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def ensure_local_token(preferred: str | None = None) -> str:
    """Make the local token exist: ``preferred`` when given, else the stored one, else new."""
    token = (preferred or "").strip()
    if not token:
        token = local_token()
    if not token:
        token = secrets.token_urlsafe(32)
    if token != local_token():
        write_local_token(token)
    else:
        # Repair the mode of a file that someone loosened.
        os.chmod(config.local_token_path(), 0o600)
    return token


def new_pair_code(database: db.Database) -> dict:
    """A fresh one-time code; returns ``code`` and ``expires_at`` (ISO 8601, UTC)."""
    code = "".join(secrets.choice(PAIR_CODE_ALPHABET) for _ in range(PAIR_CODE_LENGTH))
    created = datetime.now(timezone.utc).replace(microsecond=0)
    expires = created + PAIR_CODE_LIFETIME
    with database.write() as conn:
        # Expired codes are of no further use; keep the table small. A new code retires
        # any earlier one not yet used: only the code on the screen should work.
        conn.execute("DELETE FROM pair_codes WHERE expires_at < ?", (_stamp(created - timedelta(days=1)),))
        conn.execute("DELETE FROM pair_codes WHERE used_at IS NULL")
        conn.execute(
            "INSERT INTO pair_codes (code_hash, created_at, expires_at) VALUES (?, ?, ?)",
            (_hash(_normalise_code(code)), _stamp(created), _stamp(expires)),
        )
    return {"code": code, "expires_at": expires.isoformat().replace("+00:00", "Z")}


def _stamp(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _normalise_code(code: str) -> str:
    return "".join(code.split()).upper()


def redeem(database: db.Database, code: str, device_name: str, caller: str = "") -> dict:
    """Exchange a valid code for a new device and its token (shown this once only).
    ``caller`` names who is asking, for the limit on attempts (see ``AttemptLimit``)."""
    redeem_limit.take(caller)
    code = _normalise_code(code or "")
    if not code:
        raise PairingError("A pairing code is required")
    with database.write() as conn:
        row = conn.execute(
            "SELECT expires_at, used_at FROM pair_codes WHERE code_hash = ?", (_hash(code),)
        ).fetchone()
        if row is None:
            raise PairingError("That pairing code is not valid — show a new code and scan it again")
        if row["used_at"]:
            raise PairingError("That pairing code was already used — show a new code")
        stamp = db.now()
        if row["expires_at"] < stamp:
            raise PairingError("That pairing code has expired — show a new code")
        device = _insert_device(conn, device_name, stamp)
        conn.execute(
            "UPDATE pair_codes SET used_at = ?, device_id = ? WHERE code_hash = ?",
            (stamp, device["device_id"], _hash(code)),
        )
    return device


def create_device(database: db.Database, device_name: str) -> dict:
    """A new paired device made by this machine itself (no code: Claude Code's registration
    runs on the local device's say-so); returns its token, shown this once only. It leaves
    the pairing codes alone, so a code on the screen for a phone keeps working."""
    with database.write() as conn:
        return _insert_device(conn, device_name, db.now())


def _insert_device(conn, device_name: str, stamp: str) -> dict:
    name = " ".join((device_name or "").split())[:DEVICE_NAME_MAX] or "unnamed device"
    token = secrets.token_urlsafe(32)
    cursor = conn.execute(
        "INSERT INTO devices (name, token_hash, created_at) VALUES (?, ?, ?)",
        (name, _hash(token), stamp),
    )
    return {"device_token": token, "device_id": cursor.lastrowid, "name": name}


def authenticate(database: db.Database, token: str) -> dict | None:
    """Who holds ``token``: ``{"id": None, "local": True}`` for the local device, a paired
    live device's ``{"id", "name", "local": False}``, or None when it is refused."""
    if not token:
        return None
    local = local_token()
    if local and hmac.compare_digest(local.encode(), token.encode()):
        return {"id": None, "name": "this machine", "local": True}
    digest = _hash(token)
    with database.read() as conn:
        row = conn.execute(
            "SELECT id, name, revoked_at, last_seen_at FROM devices WHERE token_hash = ?",
            (digest,),
        ).fetchone()
    if row is None or row["revoked_at"]:
        return None
    seen = db.parse_time(row["last_seen_at"])
    if seen is None or (datetime.now(timezone.utc) - seen).total_seconds() >= LAST_SEEN_RESOLUTION_S:
        with database.write() as conn:
            conn.execute("UPDATE devices SET last_seen_at = ? WHERE id = ?", (db.now(), row["id"]))
    return {"id": row["id"], "name": row["name"], "local": False}


def list_devices(database: db.Database) -> list[dict]:
    """Paired devices not dismissed from the list, newest first."""
    with database.read() as conn:
        rows = conn.execute(
            "SELECT id, name, created_at, revoked_at, last_seen_at FROM devices"
            " WHERE dismissed_at IS NULL ORDER BY id DESC"
        ).fetchall()
    return [dict(row) for row in rows]


def revoke(database: db.Database, device_id: int) -> dict:
    with database.write() as conn:
        row = conn.execute("SELECT * FROM devices WHERE id = ? AND dismissed_at IS NULL", (device_id,)).fetchone()
        if row is None:
            raise DeviceNotFound(f"Device {device_id} not found")
        if not row["revoked_at"]:
            conn.execute("UPDATE devices SET revoked_at = ? WHERE id = ?", (db.now(), device_id))
    return {"id": device_id, "name": row["name"]}


def dismiss(database: db.Database, device_id: int) -> list[dict]:
    """Hide a revoked device from the list; a live one must be revoked first."""
    with database.write() as conn:
        row = conn.execute("SELECT * FROM devices WHERE id = ? AND dismissed_at IS NULL", (device_id,)).fetchone()
        if row is None:
            raise DeviceNotFound(f"Device {device_id} not found")
        if not row["revoked_at"]:
            raise DeviceStateError(f"{row['name']} is still paired — revoke it before removing it from the list")
        conn.execute("UPDATE devices SET dismissed_at = ? WHERE id = ?", (db.now(), device_id))
    return list_devices(database)


def main(argv: list[str]) -> int:
    if argv[1:2] == ["token"]:
        token = local_token()
        if not token:
            print("no local device token yet — start Brindle (or the API) once", file=sys.stderr)
            return 1
        print(token)
        return 0
    print("usage: python -m backend.lib.devices.store token", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
