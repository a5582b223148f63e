"""Conditional answers for what the board polls: ETags, 304s and a cache of answers.

The board re-reads the ticket list every few seconds, and a phone may do so over mobile
data. Each answer that a poll repeats carries an ``ETag`` (a digest of its body) and
``Cache-Control: no-cache``, which lets a browser or WebKit keep the answer but makes it
ask again every time; when the answer is unchanged the server says ``304 Not Modified``
with no body, and the browser hands the page the copy it kept.

Answers built only from the ticket tables are also kept in memory, keyed by the request
and the database's change counter: a counter that triggers raise in the same
transaction as any change to tickets, their tags, dependencies, comments, runs or PRDs,
whichever process makes it. While the counter stands still, a repeated request is
answered from memory without reading the tickets again.
"""

from __future__ import annotations

import hashlib
import sqlite3
import threading
from collections import OrderedDict
from typing import Callable

# Tables whose rows make up the cached answers; a change to any of them moves the counter.
WATCHED_TABLES = ("tickets", "ticket_tags", "dependencies", "comments", "runs", "prds")
# Browsers and WebKit may keep the answer but must ask whether it still holds every time.
CACHE_CONTROL = "no-cache"
# Distinct requests kept (a board polls a handful; a search box adds one per query).
CACHE_ENTRIES = 64
# Answers larger than this are not kept, so that the cache stays a few megabytes.
CACHE_ENTRY_MAX_BYTES = 1 << 20

# Appended to the store's migrations; never edit once shipped.
MIGRATION: list[str] = [
    """CREATE TABLE change_counter (
        id INTEGER PRIMARY KEY CHECK (id = 1),
        n  INTEGER NOT NULL
    )""",
    "INSERT INTO change_counter (id, n) VALUES (1, 0)",
    *[
        f"""CREATE TRIGGER change_counter_{table}_{event.lower()} AFTER {event} ON {table} BEGIN
            UPDATE change_counter SET n = n + 1 WHERE id = 1;
        END"""
        for table in WATCHED_TABLES
        for event in ("INSERT", "UPDATE", "DELETE")
    ],
]

# The marks a route carries (see ``versioned`` and ``revalidated``).
VERSIONED = "versioned"
REVALIDATED = "revalidated"


def versioned(handler: Callable) -> Callable:
    """Mark a GET route whose answer depends only on the watched tables: it gets an ETag,
    a 304 when unchanged, and is answered from memory while nothing has changed."""
    handler.conditional = VERSIONED
    return handler


def revalidated(handler: Callable) -> Callable:
    """Mark a GET route whose answer may change without a write (it reads the clock or
    files): it is computed every time, but still gets an ETag and a 304 when unchanged."""
    handler.conditional = REVALIDATED
    return handler


def mode(handler: Callable) -> str | None:
    return getattr(handler, "conditional", None)


def version(conn: sqlite3.Connection) -> int:
    """The change counter: it moves whenever a watched table changes."""
    return conn.execute("SELECT n FROM change_counter WHERE id = 1").fetchone()[0]


def etag(body: bytes) -> str:
    return '"' + hashlib.sha256(body).hexdigest()[:32] + '"'


def not_modified(if_none_match: str | None, tag: str) -> bool:
    """Whether ``If-None-Match`` names ``tag`` (weak comparison, as the header asks)."""
    if not if_none_match:
        return False
    for candidate in if_none_match.split(","):
        candidate = candidate.strip()
        if candidate == "*":
            return True
        if candidate.startswith("W/"):
            candidate = candidate[2:]
        if candidate == tag:
            return True
    return False


class AnswerCache:
    """The latest bodies of versioned answers, each valid for one counter value."""

    def __init__(self, entries: int = CACHE_ENTRIES) -> None:
        self._entries = entries
        self._lock = threading.Lock()
        self._answers: OrderedDict[str, tuple[int, bytes, str]] = OrderedDict()

    def get(self, key: str, counter: int) -> tuple[bytes, str] | None:
        with self._lock:
            found = self._answers.get(key)
            if found is None or found[0] != counter:
                return None
            self._answers.move_to_end(key)
            return found[1], found[2]

    def put(self, key: str, counter: int, body: bytes, tag: str) -> None:
        if len(body) > CACHE_ENTRY_MAX_BYTES:
            return
        with self._lock:
            self._answers[key] = (counter, body, tag)
            self._answers.move_to_end(key)
            while len(self._answers) > self._entries:
                self._answers.popitem(last=False)


def answer(cache: AnswerCache, database, key: str, marked: str, compute: Callable[[], bytes]) -> tuple[bytes, str]:
    """The body and ETag of a marked route's answer, from memory when still valid.

    The counter is read before the answer is computed: an answer that already reflects a
    later change is then stored under the older value and simply computed again next time.
    """
    if marked != VERSIONED:
        body = compute()
        return body, etag(body)
    with database.read() as conn:
        counter = version(conn)
    found = cache.get(key, counter)
    if found is not None:
        return found
    body = compute()
    tag = etag(body)
    cache.put(key, counter, body, tag)
    return body, tag
