"""The SQLite store and the configuration it sits on: migrations, the writer, readers, the port."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from backend.lib import config, db

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture()
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("BRINDLE_API_PORT", raising=False)
    return tmp_path


def test_a_new_database_waits_for_another_process_before_switching_to_wal(home, monkeypatch):
    # Another process is writing the new file (its first migration) when this one opens it:
    # SQLite refuses the switch to WAL at once rather than waiting, so it is asked again.
    path = config.db_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    other.execute("CREATE TABLE placeholder (x)")
    refusals = []

    def other_finishes():
        refusals.append(1)
        if other.in_transaction:
            other.execute("COMMIT")

    monkeypatch.setattr(db, "_pause", other_finishes)
    conn = db.connect(path)
    try:
        assert refusals, "the other process held the file: the first switch must have been refused"
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert conn.execute("PRAGMA user_version").fetchone()[0] == len(db.MIGRATIONS)
    finally:
        conn.close()
        other.close()


def test_processes_opening_a_new_database_together_migrate_it_once(home):
    script = "from backend.lib import db\nd = db.open_db()\nd.close()\nprint('ok')\n"
    procs = [subprocess.Popen([sys.executable, "-c", script], cwd=ROOT, env={**os.environ, "HOME": str(home)},
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    results = [p.communicate(timeout=60) for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0, 0], results
    conn = sqlite3.connect(config.db_path())
    try:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == len(db.MIGRATIONS)
        assert conn.execute("SELECT COUNT(*) FROM onboarding").fetchone()[0] == 1
    finally:
        conn.close()


def test_an_older_database_gets_the_later_migrations_and_keeps_its_rows(home):
    # A database as the first version wrote it: only the first migration applied.
    config.db_path().parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(config.db_path(), isolation_level=None)
    for statement in db.MIGRATIONS[0]:
        conn.execute(statement)
    conn.execute("INSERT INTO tickets (title, created_at, updated_at) VALUES ('kept', ?, ?)", (db.now(), db.now()))
    # A comment and the run that was handed it, from before runs recorded that.
    conn.execute("INSERT INTO comments (ticket_id, body, created_at) VALUES (1, 'seen', '2025-01-01 00:00:00')")
    conn.execute("INSERT INTO runs (ticket_id, started_at) VALUES (1, '2025-01-01 00:00:01')")
    conn.execute("PRAGMA user_version = 1")
    conn.close()
    database = db.open_db()
    try:
        with database.read() as conn:
            assert conn.execute("PRAGMA user_version").fetchone()[0] == len(db.MIGRATIONS)
            assert conn.execute("SELECT title FROM tickets").fetchone()[0] == "kept"
            indexes = {r[1] for r in conn.execute("PRAGMA index_list(tickets)")}
            assert "tickets_done" in indexes
            assert conn.execute("SELECT comments_upto FROM runs").fetchone()[0] == 1
    finally:
        database.close()


def test_readers_cannot_write_and_a_failed_write_rolls_back(home):
    database = db.open_db()
    try:
        with database.read() as conn, pytest.raises(sqlite3.OperationalError):
            conn.execute("INSERT INTO settings (key, value) VALUES ('a', '1')")
        with pytest.raises(RuntimeError), database.write() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('a', '1')")
            with database.write() as inner:  # nested: part of the same transaction
                inner.execute("INSERT INTO settings (key, value) VALUES ('b', '2')")
            raise RuntimeError("abandon")
        with database.read() as conn:
            assert conn.execute("SELECT COUNT(*) FROM settings").fetchone()[0] == 0
        # Foreign keys are enforced: a comment needs its ticket.
        with pytest.raises(sqlite3.IntegrityError), database.write() as conn:
            conn.execute("INSERT INTO comments (ticket_id, body, created_at) VALUES (42, 'x', ?)", (db.now(),))
    finally:
        database.close()


def test_close_is_safe_twice_and_later_use_fails_cleanly(home):
    database = db.open_db()
    database.close()
    database.close()
    with pytest.raises(sqlite3.ProgrammingError), database.write():
        pass
    with pytest.raises(sqlite3.ProgrammingError), database.read():
        pass


def test_concurrent_writers_do_not_lose_updates(home):
    database = db.open_db()
    with database.write() as conn:
        conn.execute("INSERT INTO settings (key, value) VALUES ('counter', '0')")

    def bump() -> None:
        for _ in range(50):
            with database.write() as conn:
                value = json.loads(conn.execute("SELECT value FROM settings WHERE key = 'counter'").fetchone()[0])
                conn.execute("UPDATE settings SET value = ? WHERE key = 'counter'", (json.dumps(value + 1),))

    threads = [threading.Thread(target=bump) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    other = db.open_db()  # a second handle, as another process would hold
    try:
        for _ in range(50):
            with other.write() as conn:
                conn.execute("UPDATE settings SET value = value + 1 WHERE key = 'counter'")
        with database.read() as conn:
            assert conn.execute("SELECT value FROM settings WHERE key = 'counter'").fetchone()[0] == "250"
    finally:
        other.close()
        database.close()


@pytest.mark.parametrize(
    "env,setting,expected",
    [
        (None, None, 8710),  # the default
        ("8711", None, 8711),  # the environment wins
        (None, 9000, 9000),  # then the setting
        ("9100", 9000, 9100),
        ("not a port", 9000, 9000),  # a bad environment value is ignored
        ("70000", None, 8710),
        (None, "junk", 8710),
    ],
)
def test_api_port(home, monkeypatch, env, setting, expected):
    if env is not None:
        monkeypatch.setenv("BRINDLE_API_PORT", env)
    if setting is not None:
        database = db.open_db()
        with database.write() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('api_port', ?)", (json.dumps(setting),))
        database.close()
    assert config.API_PORT == expected


def test_reading_the_port_never_creates_the_database(home):
    assert config.API_PORT == 8710
    assert not (home / ".brindle" / "brindle.db").exists()


def test_timestamps_round_trip():
    stamp = db.now()
    assert len(stamp) == 19 and db.parse_time(stamp).strftime("%Y-%m-%d %H:%M:%S") == stamp
    assert db.parse_time("2026-01-02T03:04:05Z").hour == 3
    assert db.parse_time("nonsense") is None and db.parse_time(None) is None


def test_half_written_prd_documents_of_dead_processes_are_removed(home):
    from backend.lib import config, prds

    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = config.prds_dir() / f".3.md.{int(gone.stdout)}.tmp"
    writing = config.prds_dir() / f".4.md.{os.getppid()}.tmp"  # a process that is still there
    dead.write_text("half")
    writing.write_text("half")
    assert prds.remove_stale_temp_files() == 1
    assert not dead.exists() and writing.exists()
