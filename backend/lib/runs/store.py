"""Run records and their log files.

A run is one attempt of the worker at a ticket. Its row lives in the `runs` table and
its output in a file under the data directory's `runs/` folder, named by the run's id.
A coding CLI's raw events, when it prints them, sit beside the log in `{id}.events.jsonl`;
the log itself holds the readable steps.
Old logs are archived (their file removed) to bound disk use; the run's row and outcome
are kept, and reading an archived log raises `LogArchived` with the explanation the API
sends back as a 410.

The functions take either a `backend.lib.db.Database` or a plain connection from
`backend.lib.db.connect()`.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Iterator

from backend.lib import config, db

# The board polls a running log every 2 s; beyond this size only the tail is sent, so a
# chatty agent cannot make each poll ship megabytes.
MAX_LOG_BYTES = 1 << 20
DEFAULT_RETENTION_DAYS = 30
TERMINAL_STATUSES = ("succeeded", "failed", "timeout", "interrupted", "cancelled")


class RunNotFound(LookupError):
    pass


class LogArchived(Exception):
    """The run exists but its log has been archived; str(error) explains it."""


@contextlib.contextmanager
def writing(handle: Any) -> Iterator[sqlite3.Connection]:
    if hasattr(handle, "write"):
        with handle.write() as conn:
            yield conn
    else:
        with db.transaction(handle) as conn:
            yield conn


@contextlib.contextmanager
def reading(handle: Any) -> Iterator[sqlite3.Connection]:
    if hasattr(handle, "read"):
        with handle.read() as conn:
            yield conn
    else:
        yield handle


def _row(row: sqlite3.Row | None) -> dict[str, Any] | None:
    return dict(row) if row is not None else None


def log_path_for(run_id: int) -> Path:
    return config.runs_dir() / f"{int(run_id)}.log"


def events_path_for(run_id: int) -> Path:
    """The raw structured events of a run's agent, kept for debugging."""
    return config.runs_dir() / f"{int(run_id)}.events.jsonl"


def _pid_alive(pid: int | None) -> bool:
    if not pid:
        return True  # not started yet: the run is still in flight
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def list_running_runs(handle: Any = None) -> list[dict[str, Any]]:
    """Runs in flight: recorded as running and with their agent process still there.

    Without a handle this opens the database read-only and never creates it, so the
    shell's run-count snippet is harmless on a fresh install (it gives an empty list).
    A run whose process is gone (the backend was killed outright) is not in flight even
    before the worker's next start marks it interrupted.
    """
    query = "SELECT * FROM runs WHERE status = 'running' ORDER BY id"
    if handle is None:
        path = config.db_path()
        if not path.is_file():
            return []
        try:
            conn = sqlite3.connect(db.read_only_uri(path), uri=True, timeout=5)
            try:
                conn.row_factory = sqlite3.Row
                rows = [dict(r) for r in conn.execute(query)]
            finally:
                conn.close()
        except sqlite3.Error:
            return []
    else:
        with reading(handle) as conn:
            rows = [dict(r) for r in conn.execute(query)]
    return [r for r in rows if _pid_alive(r.get("pid"))]


def create_run(
    handle: Any,
    ticket_id: int,
    *,
    kind: str = "work",
    agent: str | None = None,
    model: str | None = None,
    effort: str | None = None,
    comments_upto: int | None = None,
    conn: sqlite3.Connection | None = None,
) -> dict[str, Any]:
    """Insert a running run and create its empty log file; returns the row.

    ``comments_upto`` is the newest of the ticket's comments that this run is handed.
    Pass `conn` to join a transaction the caller already holds.
    """
    if conn is None:
        with writing(handle) as c:
            return create_run(handle, ticket_id, kind=kind, agent=agent, model=model, effort=effort,
                              comments_upto=comments_upto, conn=c)
    cur = conn.execute(
        "INSERT INTO runs (ticket_id, kind, status, agent, model, effort, comments_upto, started_at)"
        " VALUES (?, ?, 'running', ?, ?, ?, ?, ?)",
        (ticket_id, kind, agent, model, effort, comments_upto, db.now()),
    )
    run_id = cur.lastrowid
    path = log_path_for(run_id)
    conn.execute("UPDATE runs SET log_path = ? WHERE id = ?", (str(path), run_id))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.close(fd)
    return dict(conn.execute("SELECT * FROM runs WHERE id = ?", (run_id,)).fetchone())


def get_run(handle: Any, run_id: int) -> dict[str, Any] | None:
    with reading(handle) as conn:
        return _row(conn.execute("SELECT * FROM runs WHERE id = ?", (run_id,)).fetchone())


def runs_for_ticket(handle: Any, ticket_id: int) -> list[dict[str, Any]]:
    with reading(handle) as conn:
        rows = conn.execute("SELECT * FROM runs WHERE ticket_id = ? ORDER BY id", (ticket_id,))
        return [dict(r) for r in rows]


def update_running(handle: Any, run_id: int, **fields: Any) -> bool:
    """Set fields on a run that is still running; False when it has ended meanwhile.

    The condition is what lets the worker and a cancellation race safely: whichever
    ends the run first wins, and the other sees False.
    """
    allowed = {"agent", "pid", "pgid", "branch", "worktree", "pr_url", "pr_note", "session_id", "num_turns",
               "error", "model", "duration_ms", "cost_usd", "input_tokens", "output_tokens", "permissions"}
    unknown = set(fields) - allowed
    if unknown:
        raise ValueError(f"not a run field: {sorted(unknown)}")
    if not fields:
        return True
    names = sorted(fields)
    assignments = ", ".join(f"{name} = ?" for name in names)
    with writing(handle) as conn:
        cur = conn.execute(
            f"UPDATE runs SET {assignments} WHERE id = ? AND status = 'running'",
            [fields[n] for n in names] + [run_id],
        )
        return cur.rowcount == 1


def finish_run(
    handle: Any,
    run_id: int,
    status: str,
    *,
    exit_code: int | None = None,
    error: str | None = None,
    conn: sqlite3.Connection | None = None,
) -> bool:
    """End a running run with a terminal status; False when it had already ended."""
    if status not in TERMINAL_STATUSES:
        raise ValueError(f"not a terminal run status: {status}")
    if conn is None:
        with writing(handle) as c:
            return finish_run(handle, run_id, status, exit_code=exit_code, error=error, conn=c)
    cur = conn.execute(
        "UPDATE runs SET status = ?, exit_code = ?, error = COALESCE(?, error), ended_at = ?,"
        " pgid = NULL WHERE id = ? AND status = 'running'",
        (status, exit_code, error, db.now(), run_id),
    )
    return cur.rowcount == 1


def _archived_detail(run: dict[str, Any]) -> str:
    return (
        f"The log of run {run['id']} was archived to save space; the run's outcome is kept"
        " but its output is no longer available."
    )


def read_log(run_id: int, handle: Any = None, max_bytes: int = MAX_LOG_BYTES) -> str:
    """The run's output as text (its last `max_bytes` when longer).

    Raises RunNotFound for an unknown run and LogArchived for an archived one. A
    finished run whose file has vanished is marked archived on the way.
    """
    own = handle is None
    if own:
        handle = db.open_db()
    try:
        run = get_run(handle, run_id)
        if run is None:
            raise RunNotFound(f"Run {run_id} not found")
        if run["archived"]:
            raise LogArchived(_archived_detail(run))
        path = log_file(run)
        try:
            with open(path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                trimmed = size > max_bytes
                if trimmed:
                    f.seek(size - max_bytes)
                data = f.read(max_bytes)
        except FileNotFoundError:
            if run["status"] == "running":
                return ""
            with writing(handle) as conn:
                conn.execute("UPDATE runs SET archived = 1 WHERE id = ?", (run_id,))
            raise LogArchived(_archived_detail(run)) from None
        text = data.decode("utf-8", errors="replace")
        if trimmed:
            # Start at a line boundary so the first line shown is whole.
            cut = text.find("\n")
            text = text[cut + 1 :] if cut != -1 else text
            text = f"[earlier output trimmed; the whole log is {path}]\n" + text
        return text
    finally:
        if own:
            handle.close()


def log_file(run: dict[str, Any]) -> Path:
    """The run's log file. The stored path is trusted only when it lies in the runs
    directory; anything else (an edited database) falls back to the name the run would
    have had."""
    runs_dir = config.runs_dir().resolve()
    stored = run.get("log_path")
    if stored:
        candidate = Path(stored).resolve()
        if candidate.parent == runs_dir:
            return candidate
    return log_path_for(run["id"])


def archive_logs(handle: Any, retention_days: float = DEFAULT_RETENTION_DAYS, now: datetime | None = None) -> int:
    """Remove the log files of runs that ended more than `retention_days` ago.

    Returns how many runs were archived. Running runs are never touched.
    """
    now = now or datetime.now(timezone.utc)
    cutoff = (now - timedelta(days=retention_days)).strftime("%Y-%m-%d %H:%M:%S")
    with reading(handle) as conn:
        old = [
            dict(r)
            for r in conn.execute(
                "SELECT * FROM runs WHERE archived = 0 AND status <> 'running'"
                " AND ended_at IS NOT NULL AND ended_at < ?",
                (cutoff,),
            )
        ]
    for run in old:
        with contextlib.suppress(FileNotFoundError):
            log_file(run).unlink()
        with contextlib.suppress(FileNotFoundError):
            events_path_for(run["id"]).unlink()
    if old:
        with writing(handle) as conn:
            conn.executemany(
                "UPDATE runs SET archived = 1 WHERE id = ? AND status <> 'running'",
                [(r["id"],) for r in old],
            )
    return len(old)
