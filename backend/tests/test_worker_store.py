"""Run records and logs: what the API and the shell's run-count snippet read."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

from backend.lib import config, db
from backend.lib.runs import store


@pytest.fixture()
def database(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    handle = db.open_db()
    with handle.write() as conn:
        conn.execute("INSERT INTO tickets (title, created_at, updated_at) VALUES ('t', ?, ?)", (db.now(), db.now()))
    yield handle
    handle.close()


def new_run(database, **fields):
    with database.write() as conn:
        run = store.create_run(database, 1, agent="a", conn=conn)
    if fields:
        store.update_running(database, run["id"], **fields)
    return run


def test_running_count_without_a_database_is_zero(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert store.list_running_runs() == []
    assert not config.db_path().exists()  # the snippet never creates the database


@pytest.mark.parametrize("name", ["plain", "with space", "what?mode=rw", "hash#tag", "per%41cent"])
def test_snippet_reads_find_the_database_under_any_home_directory(tmp_path, monkeypatch, name):
    # The run count and the port are read without creating the database, through an SQLite
    # URI: characters that mean something in a URI must not send it to another file.
    home = tmp_path / name
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("BRINDLE_API_PORT", raising=False)
    handle = db.open_db()
    try:
        with handle.write() as conn:
            conn.execute("INSERT INTO tickets (title, created_at, updated_at) VALUES ('t', ?, ?)",
                         (db.now(), db.now()))
            conn.execute("INSERT INTO settings (key, value) VALUES ('api_port', '9001')")
        new_run(handle)
    finally:
        handle.close()
    assert len(store.list_running_runs()) == 1
    assert config.API_PORT == 9001


def test_running_runs_exclude_ended_and_dead_processes(database):
    live = new_run(database, pid=os.getpid(), pgid=os.getpgrp())
    starting = new_run(database)  # recorded, agent not started yet: still in flight
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    dead = new_run(database, pid=gone.pid, pgid=gone.pid)
    ended = new_run(database)
    assert store.finish_run(database, ended["id"], "failed", exit_code=1)
    assert [r["id"] for r in store.list_running_runs()] == [live["id"], starting["id"]]
    assert dead["id"] not in [r["id"] for r in store.list_running_runs(database)]


def test_finish_is_conditional_so_the_first_ending_wins(database):
    run = new_run(database)
    assert store.finish_run(database, run["id"], "cancelled")
    assert not store.finish_run(database, run["id"], "succeeded", exit_code=0)
    assert not store.update_running(database, run["id"], pid=123)
    assert store.get_run(database, run["id"])["status"] == "cancelled"
    with pytest.raises(ValueError):
        store.finish_run(database, run["id"], "running")


def test_log_reading_archival_and_errors(database):
    run = new_run(database)
    assert store.read_log(run["id"], database) == ""
    store.log_path_for(run["id"]).write_bytes("héllo\n".encode() + b"\xff\n")
    assert store.read_log(run["id"], database) == "héllo\n\ufffd\n"
    with pytest.raises(store.RunNotFound):
        store.read_log(999, database)
    store.finish_run(database, run["id"], "succeeded", exit_code=0)
    # Nothing recent is archived; a run that ended long ago is.
    assert store.archive_logs(database, 30) == 0
    later = datetime.now(timezone.utc) + timedelta(days=31)
    assert store.archive_logs(database, 30, now=later) == 1
    assert not store.log_path_for(run["id"]).exists()
    with pytest.raises(store.LogArchived, match="archived"):
        store.read_log(run["id"], database)


def test_a_finished_run_whose_file_vanished_reads_as_archived(database):
    run = new_run(database)
    store.finish_run(database, run["id"], "failed", exit_code=2)
    store.log_path_for(run["id"]).unlink()
    with pytest.raises(store.LogArchived):
        store.read_log(run["id"], database)
    assert store.get_run(database, run["id"])["archived"] == 1


def test_long_logs_are_trimmed_to_whole_lines(database):
    run = new_run(database)
    lines = [f"line {i:06d}" for i in range(20000)]
    store.log_path_for(run["id"]).write_text("\n".join(lines) + "\n")
    text = store.read_log(run["id"], database, max_bytes=1000)
    body = text.splitlines()
    assert body[0].startswith("[earlier output trimmed")
    assert body[-1] == "line 019999" and all(l.startswith("line ") and len(l) == 11 for l in body[1:])


def test_a_stored_log_path_outside_the_runs_directory_is_not_followed(database, tmp_path):
    run = new_run(database)
    secret = tmp_path / "secret.txt"
    secret.write_text("do not show")
    with database.write() as conn:
        conn.execute("UPDATE runs SET log_path = ? WHERE id = ?", (str(secret), run["id"]))
    store.log_path_for(run["id"]).write_text("the real log\n")
    assert store.read_log(run["id"], database) == "the real log\n"
