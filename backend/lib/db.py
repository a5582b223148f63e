"""The backend's SQLite store: schema, migrations and the one-writer discipline.

Every process (the API, the worker, the MCP server, snippets) opens the same file.
Writes go through ``Database.write()``, which holds a process-local lock and an SQLite
``BEGIN IMMEDIATE`` transaction, so that two writers never interleave and a reader
never sees half a change. Readers get connections that cannot write (``query_only``).

Timestamps are UTC texts "YYYY-MM-DD HH:MM:SS" (``now()``), which sort as they read.

Schema changes are additive migrations appended to ``MIGRATIONS``; the database's
``user_version`` says how many have been applied.
"""

from __future__ import annotations

import contextlib
import os
import queue
import re
import sqlite3
import threading
import time
from datetime import datetime, timezone
from pathlib import Path
from typing import Iterator

from backend.lib import conditional, config, search_index

TICKET_STATUSES = ("backlog", "ready", "in_progress", "in_review", "blocked", "done")
RUN_STATUSES = ("running", "succeeded", "failed", "timeout", "interrupted", "cancelled")
PRD_STATUSES = ("draft", "running", "paused", "in_review", "done")

BUSY_TIMEOUT_MS = 10_000
MIGRATION_WAIT_MS = 300_000
# Readers kept open for reuse; more may be opened under load and are closed when returned.
READER_POOL_SIZE = 8
# Each connection's page cache, at most (SQLite's default is 2 MiB).
PAGE_CACHE_KIB = 64 * 1024

# Each migration is a list of statements applied in one transaction. Never edit an entry
# that has shipped: append a new one.
MIGRATIONS: list[list[str]] = [
    [
        """CREATE TABLE prds (
            id          INTEGER PRIMARY KEY AUTOINCREMENT,
            title       TEXT NOT NULL,
            status      TEXT NOT NULL DEFAULT 'draft'
                        CHECK (status IN ('draft','running','paused','in_review','done')),
            priority    INTEGER NOT NULL DEFAULT 2 CHECK (priority IN (1, 2, 3)),
            repo_path   TEXT NOT NULL DEFAULT '',
            body_path   TEXT,
            created_at  TEXT NOT NULL,
            updated_at  TEXT NOT NULL
        )""",
        """CREATE TABLE tickets (
            id                  INTEGER PRIMARY KEY AUTOINCREMENT,
            title               TEXT NOT NULL,
            instructions        TEXT NOT NULL DEFAULT '',
            status              TEXT NOT NULL DEFAULT 'backlog'
                                CHECK (status IN ('backlog','ready','in_progress',
                                                  'in_review','blocked','done')),
            priority            INTEGER NOT NULL DEFAULT 2 CHECK (priority IN (1, 2, 3)),
            type                TEXT NOT NULL DEFAULT 'feature',
            repo_path           TEXT NOT NULL DEFAULT '',
            agent               TEXT,
            model               TEXT,
            effort              TEXT,
            prd_id              INTEGER REFERENCES prds(id) ON DELETE SET NULL,
            branch              TEXT,
            worktree_path       TEXT,
            pr_url              TEXT,
            session_id          TEXT,
            cancel_requested_at TEXT,
            pending_run_kind    TEXT,
            last_run_kind       TEXT,
            retry_count         INTEGER NOT NULL DEFAULT 0,
            done_at             TEXT,
            created_at          TEXT NOT NULL,
            updated_at          TEXT NOT NULL
        )""",
        "CREATE INDEX tickets_status ON tickets(status, priority, id)",
        "CREATE INDEX tickets_prd ON tickets(prd_id)",
        "CREATE INDEX tickets_repo ON tickets(repo_path)",
        """CREATE TABLE ticket_tags (
            ticket_id INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
            tag       TEXT NOT NULL,
            PRIMARY KEY (ticket_id, tag)
        ) WITHOUT ROWID""",
        "CREATE INDEX ticket_tags_tag ON ticket_tags(tag)",
        """CREATE TABLE dependencies (
            ticket_id  INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
            depends_on INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
            PRIMARY KEY (ticket_id, depends_on),
            CHECK (ticket_id <> depends_on)
        ) WITHOUT ROWID""",
        "CREATE INDEX dependencies_reverse ON dependencies(depends_on)",
        """CREATE TABLE comments (
            id         INTEGER PRIMARY KEY AUTOINCREMENT,
            ticket_id  INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
            author     TEXT NOT NULL DEFAULT 'user',
            body       TEXT NOT NULL,
            created_at TEXT NOT NULL
        )""",
        "CREATE INDEX comments_ticket ON comments(ticket_id, id)",
        # One row per attempt of the worker on a ticket. The worker writes these; the API
        # reads them and marks them archived when their log file is gone.
        """CREATE TABLE runs (
            id          INTEGER PRIMARY KEY AUTOINCREMENT,
            ticket_id   INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
            kind        TEXT NOT NULL DEFAULT 'work',
            status      TEXT NOT NULL DEFAULT 'running',
            agent       TEXT,
            model       TEXT,
            effort      TEXT,
            started_at  TEXT NOT NULL,
            ended_at    TEXT,
            exit_code   INTEGER,
            num_turns   INTEGER,
            pid         INTEGER,
            pgid        INTEGER,
            log_path    TEXT,
            branch      TEXT,
            worktree    TEXT,
            pr_url      TEXT,
            session_id  TEXT,
            error       TEXT,
            archived    INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1))
        )""",
        "CREATE INDEX runs_ticket ON runs(ticket_id, id)",
        "CREATE INDEX runs_status ON runs(status)",
        # Paired devices. Only a hash of each token is kept; the local device's token
        # lives in a 0600 file instead (see backend.lib.devices.store).
        """CREATE TABLE devices (
            id           INTEGER PRIMARY KEY AUTOINCREMENT,
            name         TEXT NOT NULL,
            token_hash   TEXT NOT NULL UNIQUE,
            created_at   TEXT NOT NULL,
            revoked_at   TEXT,
            last_seen_at TEXT,
            dismissed_at TEXT
        )""",
        """CREATE TABLE pair_codes (
            code_hash  TEXT PRIMARY KEY,
            created_at TEXT NOT NULL,
            expires_at TEXT NOT NULL,
            used_at    TEXT,
            device_id  INTEGER REFERENCES devices(id) ON DELETE SET NULL
        ) WITHOUT ROWID""",
        # Settings as one JSON value per key, so that keys the API does not know survive
        # a round trip unchanged.
        """CREATE TABLE settings (
            key   TEXT PRIMARY KEY,
            value TEXT NOT NULL
        ) WITHOUT ROWID""",
        # Secrets the backend itself uses (the OpenAI key); never returned by the API.
        """CREATE TABLE secrets (
            name       TEXT PRIMARY KEY,
            value      TEXT NOT NULL,
            updated_at TEXT NOT NULL
        ) WITHOUT ROWID""",
        """CREATE TABLE onboarding (
            id           INTEGER PRIMARY KEY CHECK (id = 1),
            completed_at TEXT
        )""",
        "INSERT INTO onboarding (id, completed_at) VALUES (1, NULL)",
    ],
    # The board lists the most recently finished tickets first.
    ["CREATE INDEX tickets_done ON tickets(status, done_at DESC, id DESC)"],
    # The newest comment a run was handed, so that the next run is handed exactly those
    # after it. Runs recorded before this column are given what the old rule (comments
    # stamped no later than the run's start) would have handed them.
    [
        "ALTER TABLE runs ADD COLUMN comments_upto INTEGER",
        "UPDATE runs SET comments_upto = (SELECT MAX(c.id) FROM comments c"
        " WHERE c.ticket_id = runs.ticket_id AND c.created_at <= runs.started_at)",
    ],
    # Search and its facets answer from indexes rather than by reading every ticket.
    search_index.MIGRATION,
    # A counter that moves with every change the board's polled answers depend on.
    conditional.MIGRATION,
    # Stats read the runs of its window and their outcomes from indexes.
    ["CREATE INDEX runs_started ON runs(started_at)"],
    # The voice assistant's conversation, one row per turn. `options` holds the choices
    # a reply offered (JSON list) and `answer` the one taken; `pending` is what taking a
    # choice will do, kept here so that it survives a reconnection.
    [
        """CREATE TABLE voice_turns (
            id         INTEGER PRIMARY KEY AUTOINCREMENT,
            who        TEXT NOT NULL CHECK (who IN ('you', 'brindle')),
            text       TEXT NOT NULL,
            options    TEXT,
            answer     TEXT,
            kind       TEXT,
            pending    TEXT,
            created_at TEXT NOT NULL
        )""",
    ],
    # What the worker reads from a coding CLI's events: the cost, duration and token usage
    # of each run, and what its agent was allowed to do ("edits", "sandbox", "everything").
    [
        "ALTER TABLE runs ADD COLUMN duration_ms INTEGER",
        "ALTER TABLE runs ADD COLUMN cost_usd REAL",
        "ALTER TABLE runs ADD COLUMN input_tokens INTEGER",
        "ALTER TABLE runs ADD COLUMN output_tokens INTEGER",
        "ALTER TABLE runs ADD COLUMN permissions TEXT",
    ],
    # A new install lets its agents run commands in a sandbox. One already in use (it has
    # tickets or settings) keeps what its agents could do before, editing files only,
    # until its owner chooses otherwise: more power is never given without being asked.
    [
        "INSERT OR IGNORE INTO settings (key, value) SELECT 'agent_permissions', '\"edits\"'"
        " WHERE EXISTS (SELECT 1 FROM tickets) OR EXISTS (SELECT 1 FROM settings)",
    ],
    # Why a run that succeeded on a branch opened no pull request (gh missing, no origin,
    # a refused push), for the ticket's facts; null when it opened one or never tried.
    ["ALTER TABLE runs ADD COLUMN pr_note TEXT"],
    # Whether a ticket's branch in review still merges cleanly onto its repository's base
    # and onto the other branches in review there (backend.lib.runs.conflicts): a JSON list
    # of the conflicts the worker found when the ticket's last run finished.
    ["ALTER TABLE tickets ADD COLUMN conflicts TEXT"],
    # The branch the user's checkout was on when a ticket's branch was cut from it: what
    # the ticket's changes are shown against, and what "Merge into …" merges into.
    ["ALTER TABLE tickets ADD COLUMN base_branch TEXT"],
]


def now() -> str:
    """The current UTC time as the store writes it."""
    return datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


_STORED_TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")


def parse_time(text: str | None) -> datetime | None:
    """Read a stored timestamp back as an aware UTC datetime (None when absent or bad)."""
    if not text:
        return None
    try:
        head = text[:19]
        # fromisoformat reads the store's own form many times faster than strptime and
        # agrees with it there; anything else takes the slower, more lenient path.
        value = (datetime.fromisoformat(head) if _STORED_TIME.fullmatch(head)
                 else datetime.strptime(head, "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        try:
            value = datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            return None
        return value.astimezone(timezone.utc) if value.tzinfo else value.replace(tzinfo=timezone.utc)
    return value.replace(tzinfo=timezone.utc)


def read_only_uri(path: Path) -> str:
    """An SQLite URI that opens ``path`` read-only, whatever characters the path holds."""
    return f"{Path(path).absolute().as_uri()}?mode=ro"


def _configure(conn: sqlite3.Connection) -> None:
    conn.row_factory = sqlite3.Row
    conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")
    # Searches and lists revisit the same pages; a pooled connection keeps them rather than
    # asking the kernel again (the cache grows only as pages are read).
    conn.execute(f"PRAGMA cache_size = -{PAGE_CACHE_KIB}")
    conn.execute("PRAGMA foreign_keys = ON")
    # The search index's triggers must also see the rows that an INSERT OR REPLACE removes.
    conn.execute("PRAGMA recursive_triggers = ON")
    # FULL makes a committed transaction survive a power cut as well as a killed process.
    conn.execute("PRAGMA synchronous = FULL")


def connect(path: Path | str | None = None, *, readonly: bool = False) -> sqlite3.Connection:
    """One configured connection in autocommit mode; transactions are explicit.

    The schema is brought up to date first, so any process may be the first to open
    the database.
    """
    path = Path(path) if path is not None else config.db_path()
    conn = sqlite3.connect(
        str(path), timeout=BUSY_TIMEOUT_MS / 1000, isolation_level=None, check_same_thread=False
    )
    try:
        _configure(conn)
        if not readonly:
            _use_wal(conn)
            migrate(conn)
            _restrict_permissions(path)
        else:
            conn.execute("PRAGMA query_only = ON")
    except BaseException:
        conn.close()
        raise
    return conn


def _pause() -> None:
    time.sleep(0.02)


def _use_wal(conn: sqlite3.Connection) -> None:
    """Put the database in WAL mode, waiting for it as for any other lock.

    The mode is kept in the file, so only the first process to open a new database
    switches it; the switch needs the database to itself, and SQLite answers "database is
    locked" at once instead of waiting for the busy timeout. The API, the worker and the
    MCP server start together on a new install, so one of them is often refused.
    """
    deadline = time.monotonic() + BUSY_TIMEOUT_MS / 1000
    while True:
        try:
            if conn.execute("PRAGMA journal_mode").fetchone()[0] != "wal":
                conn.execute("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() >= deadline:
                raise
        _pause()


def _restrict_permissions(path: Path) -> None:
    # The database holds the OpenAI key and device hashes: keep it to the user.
    for candidate in (path, Path(f"{path}-wal"), Path(f"{path}-shm")):
        with contextlib.suppress(OSError):
            if candidate.exists() and candidate.stat().st_mode & 0o077:
                os.chmod(candidate, 0o600)


def migrate(conn: sqlite3.Connection) -> int:
    """Apply pending migrations in one immediate transaction; returns the new version."""
    if conn.execute("PRAGMA user_version").fetchone()[0] >= len(MIGRATIONS):
        return len(MIGRATIONS)
    # Building an index over a large existing database takes a while (seconds per ten
    # thousand tickets); a process that opens the database meanwhile waits for it
    # rather than failing.
    conn.execute(f"PRAGMA busy_timeout = {MIGRATION_WAIT_MS}")
    try:
        return _migrate(conn)
    finally:
        conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")


def _migrate(conn: sqlite3.Connection) -> int:
    conn.execute("BEGIN IMMEDIATE")
    try:
        # Another process may have migrated while this one waited for the lock.
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        for index in range(version, len(MIGRATIONS)):
            for statement in MIGRATIONS[index]:
                conn.execute(statement)
        conn.execute(f"PRAGMA user_version = {len(MIGRATIONS)}")
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    return len(MIGRATIONS)


@contextlib.contextmanager
def transaction(conn: sqlite3.Connection) -> Iterator[sqlite3.Connection]:
    """``BEGIN IMMEDIATE`` … ``COMMIT`` on a plain connection (rolled back on error)."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        yield conn
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    conn.execute("COMMIT")


class Database:
    """A shared handle: one writer connection behind a lock, and a pool of readers.

    Safe to use from many threads. ``close()`` may be called more than once.
    """

    def __init__(self, path: Path | str | None = None) -> None:
        self.path = Path(path) if path is not None else config.db_path()
        self._write_lock = threading.RLock()
        self._writer: sqlite3.Connection | None = connect(self.path)
        self._readers: queue.LifoQueue[sqlite3.Connection] = queue.LifoQueue()
        self._closed = False
        self._in_write = threading.local()

    @contextlib.contextmanager
    def write(self) -> Iterator[sqlite3.Connection]:
        """The writer connection inside ``BEGIN IMMEDIATE``; commits when the block ends.

        Nested calls on the same thread join the outer transaction.
        """
        with self._write_lock:
            conn = self._writer
            if conn is None:
                raise sqlite3.ProgrammingError("the database is closed")
            if getattr(self._in_write, "depth", 0):
                self._in_write.depth += 1
                try:
                    yield conn
                finally:
                    self._in_write.depth -= 1
                return
            self._in_write.depth = 1
            try:
                with transaction(conn):
                    yield conn
            finally:
                self._in_write.depth = 0

    @contextlib.contextmanager
    def read(self) -> Iterator[sqlite3.Connection]:
        """A connection that cannot write. Inside ``write()`` on this thread, the writer."""
        if getattr(self._in_write, "depth", 0):
            yield self._writer  # type: ignore[misc]
            return
        if self._closed:
            raise sqlite3.ProgrammingError("the database is closed")
        try:
            conn = self._readers.get_nowait()
        except queue.Empty:
            conn = connect(self.path, readonly=True)
        healthy = False
        try:
            # Each read sees one consistent snapshot of the database.
            conn.execute("BEGIN")
            try:
                yield conn
            finally:
                conn.execute("COMMIT")
                healthy = True
        finally:
            if healthy and not self._closed and self._readers.qsize() < READER_POOL_SIZE:
                self._readers.put(conn)
            else:
                conn.close()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        with self._write_lock:
            writer, self._writer = self._writer, None
            if writer is not None:
                with contextlib.suppress(sqlite3.Error):
                    # Fold what it can of the write-ahead log back without waiting on readers in
                    # other processes, so that stopping is never held up.
                    writer.execute("PRAGMA wal_checkpoint(PASSIVE)")
                writer.close()
        while True:
            try:
                self._readers.get_nowait().close()
            except queue.Empty:
                break

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_db(path: Path | str | None = None) -> Database:
    return Database(path)
