"""Figures for the stats screen, computed from tickets and runs alone.

Each request reads what moves with the clock through indexes: the run in flight and the
window's finished tickets and started runs. The other figures depend on the tables alone:
they are worked out from the runs (never every ticket; ticket counts come from the search
index's facet counts) once per value of the change counter (backend.lib.conditional) and
kept until something changes.

There is no history of status changes, so a few figures are approximations and say
so: "ever blocked" is a ticket that is blocked now or was retried after being blocked
(``retry_count``), and review wait runs from a done ticket's last finished run to the
moment it was marked done.
"""

from __future__ import annotations

import copy
import math
import os
import threading
import weakref
from datetime import datetime, timedelta, timezone

from backend.lib import conditional, db

WINDOW_DAYS = 14
# The runs in flight listed, at most: more than "Runs at once" allows, so all of them.
IN_FLIGHT_MAX = 16
OUTCOMES = ("succeeded", "failed", "timeout", "interrupted", "running", "cancelled")


def _seconds(start: str | None, end: str | None) -> float | None:
    a, b = db.parse_time(start), db.parse_time(end)
    if a is None or b is None:
        return None
    value = (b - a).total_seconds()
    return value if value >= 0 else None


def _median(values: list[float]) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def _p90(values: list[float]) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    # Nearest-rank percentile: the smallest value at or above 90 % of the sample.
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def _spread(values: list[float]) -> dict:
    return {"median_s": _median(values), "p90_s": _p90(values), "n": len(values)}


def _iso(text: str | None) -> str | None:
    moment = db.parse_time(text)
    return moment.isoformat().replace("+00:00", "Z") if moment else None


# Per open database: (change counter, the figures worked out at that value).
_kept: "weakref.WeakKeyDictionary[db.Database, tuple[int, dict]]" = weakref.WeakKeyDictionary()
_kept_lock = threading.Lock()


def compute(database: db.Database, *, now: datetime | None = None) -> dict:
    now = now or datetime.now(timezone.utc)
    since = now - timedelta(days=WINDOW_DAYS + 1)
    # Stored times start with a zero-padded date, so a day's margin on the text is a safe
    # first cut; the exact comparison below decides.
    floor = (since - timedelta(days=1)).strftime("%Y-%m-%d")
    with database.read() as conn:
        counter = conditional.version(conn)
        with _kept_lock:
            kept = _kept.get(database)
        if kept is not None and kept[0] == counter:
            figures = kept[1]
        else:
            figures = _figures(conn)
            with _kept_lock:
                _kept[database] = (counter, figures)
        running = conn.execute(
            "SELECT r.id, r.kind, r.ticket_id, r.agent, r.started_at, t.title FROM runs r"
            " LEFT JOIN tickets t ON t.id = r.ticket_id WHERE r.status = 'running' ORDER BY r.id DESC"
            " LIMIT ?", (IN_FLIGHT_MAX,)
        ).fetchall()
        done_at = [row[0] for row in conn.execute(
            "SELECT done_at FROM tickets WHERE status = 'done' AND done_at >= ? ORDER BY id", (floor,))]
        started_at = [row[0] for row in conn.execute(
            "SELECT started_at FROM runs WHERE started_at >= ? ORDER BY id", (floor,))]

    in_flight = []
    for run in running:
        started = db.parse_time(run["started_at"])
        in_flight.append({
            "kind": run["kind"],
            "run_id": run["id"],
            "elapsed_s": max(0, int((now - started).total_seconds())) if started else None,
            "ticket_id": run["ticket_id"],
            "ticket_title": run["title"],
            "agent": run["agent"],
        })
    # Unreadable timestamps never fall inside the window.
    return {
        # `worker` is the newest run in flight (none when idle), as before runs went
        # several at once; `runs_in_flight` lists them all, newest first.
        "now": {**figures["now"], "worker": in_flight[0] if in_flight else None, "runs_in_flight": in_flight},
        "throughput": {
            "window_days": WINDOW_DAYS,
            "done_at": [_iso(t) for t in done_at if (db.parse_time(t) or since) > since],
            "run_started_at": [_iso(t) for t in started_at if (db.parse_time(t) or since) > since],
        },
        # A copy, so that no caller can change what later answers are built from.
        **copy.deepcopy(figures["kept"]),
    }


def _figures(conn) -> dict:
    """Every figure that depends on the tables alone, read from the runs and the counts."""
    counts = conn.execute("SELECT status, repo_path, n FROM ticket_facets").fetchall()
    runs = conn.execute(
        "SELECT id, ticket_id, status, agent, model, effort, started_at, ended_at, num_turns"
        " FROM runs ORDER BY id"
    ).fetchall()
    # The tickets that have runs, which are all that the run-based figures look at.
    tickets = {row["id"]: row for row in conn.execute(
        "SELECT id, status, repo_path, retry_count, created_at, done_at FROM tickets"
        " WHERE id IN (SELECT DISTINCT ticket_id FROM runs)")}

    runs_by_ticket: dict[int, list] = {}
    for run in runs:
        if run["ticket_id"] in tickets:
            runs_by_ticket.setdefault(run["ticket_id"], []).append(run)

    done_total = sum(n for status, _, n in counts if status == "done")
    done_with_runs = [len(r) for t, r in runs_by_ticket.items() if tickets[t]["status"] == "done"]
    single = sum(1 for n in done_with_runs if n == 1)
    multi = sum(1 for n in done_with_runs if n > 1)
    no_runs = done_total - len(done_with_runs)
    started_tickets = [tickets[t] for t in runs_by_ticket]
    ever_blocked = sum(1 for t in started_tickets if t["status"] == "blocked" or t["retry_count"] > 0)
    outcomes = {key: 0 for key in OUTCOMES}
    for run in runs:
        if run["status"] in outcomes:
            outcomes[run["status"]] += 1

    queue_wait = []
    review_wait = []
    for ticket_id, ticket_runs in runs_by_ticket.items():
        ticket = tickets[ticket_id]
        wait = _seconds(ticket["created_at"], ticket_runs[0]["started_at"])
        if wait is not None:
            queue_wait.append(wait)
        if ticket["status"] == "done":
            finished = [r["ended_at"] for r in ticket_runs if r["ended_at"]]
            if finished:
                wait = _seconds(max(finished), ticket["done_at"])
                if wait is not None:
                    review_wait.append(wait)
    run_seconds = {r["id"]: _seconds(r["started_at"], r["ended_at"]) for r in runs}
    worker_times = [s for s in run_seconds.values() if s is not None]
    turns = [r["num_turns"] for r in runs if r["num_turns"] is not None]

    by_repo: dict[str, dict] = {}
    for status, path, n in counts:
        row = by_repo.setdefault(path, {"tickets": 0, "done": 0, "runs": 0, "times": []})
        row["tickets"] += n
        row["done"] += n if status == "done" else 0
    for ticket_id, ticket_runs in runs_by_ticket.items():
        row = by_repo[tickets[ticket_id]["repo_path"]]
        for run in ticket_runs:
            row["runs"] += 1
            if run_seconds[run["id"]] is not None:
                row["times"].append(run_seconds[run["id"]])
    repo_rows = [
        {
            "repo": os.path.basename(path.rstrip("/")) or path,
            "repo_path": path,
            "tickets": row["tickets"],
            "done": row["done"],
            "runs": row["runs"],
            "median_worker_s": _median(row["times"]),
        }
        for path, row in by_repo.items() if row["tickets"]
    ]
    repo_rows.sort(key=lambda r: (-r["tickets"], r["repo_path"]))

    by_model: dict[tuple, dict] = {}
    for run in runs:
        key = (run["agent"], run["model"], run["effort"])
        row = by_model.setdefault(key, {"runs": 0, "turns": [], "times": []})
        row["runs"] += 1
        if run["num_turns"] is not None:
            row["turns"].append(run["num_turns"])
        if run_seconds[run["id"]] is not None:
            row["times"].append(run_seconds[run["id"]])
    model_rows = [
        {
            "agent": agent,
            "model": model,
            "effort": effort,
            "runs": row["runs"],
            "median_turns": _median(row["turns"]),
            "median_worker_s": _median(row["times"]),
        }
        for (agent, model, effort), row in by_model.items()
    ]
    model_rows.sort(key=lambda r: (-r["runs"], str(r["agent"]), str(r["model"]), str(r["effort"])))

    return {
        "now": {
            "total": sum(n for _, _, n in counts),
            "blocked": sum(n for status, _, n in counts if status == "blocked"),
        },
        "kept": {
            "quality": {
                "first_pass": {
                    "rate": single / (single + multi) if single + multi else None,
                    "single_run": single,
                    "multi_run": multi,
                    "no_runs": no_runs,
                },
                "block_rate": {
                    "rate": ever_blocked / len(started_tickets) if started_tickets else None,
                    "ever_blocked": ever_blocked,
                    "started_tickets": len(started_tickets),
                },
                "run_outcomes": outcomes,
            },
            "time": {
                "queue_wait": _spread(queue_wait),
                "worker_time": {**_spread(worker_times), "median_turns": _median(turns)},
                "review_wait": _spread(review_wait),
            },
            "by_repo": repo_rows,
            "by_model": model_rows,
        },
    }
