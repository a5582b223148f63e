"""Figures for the stats screen, computed from tickets and runs alone.

Everything but the window and the worker's elapsed time depends on the tables alone,
so it is worked out once per value of the change counter (backend.lib.conditional) and
kept; a request with nothing changed since reads one counter and filters the window.

There is no history of status changes, so a few figures are approximations and say
so: "ever blocked" is a ticket that is blocked now or was retried after being blocked
(``retry_count``), and review wait runs from a done ticket's last finished run to the
moment it was marked done.
"""

from __future__ import annotations

import bisect
import copy
import math
import os
import threading
import weakref
from datetime import datetime, timedelta, timezone

from backend.lib import conditional, db

WINDOW_DAYS = 14
OUTCOMES = ("succeeded", "failed", "timeout", "interrupted", "running")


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


# Per open database: (change counter, what was worked out from the tables at that value).
_history: "weakref.WeakKeyDictionary[db.Database, tuple[int, dict]]" = weakref.WeakKeyDictionary()
_history_lock = threading.Lock()


class _Moments:
    """Timestamps in table order, searchable by time: the window's share comes back in
    table order without looking at the rest."""

    def __init__(self, rows: list[tuple[int, datetime, str]]) -> None:
        by_time = sorted(rows, key=lambda row: row[1])
        self._times = [row[1] for row in by_time]
        self._rows = by_time

    def after(self, since: datetime) -> list[str]:
        start = bisect.bisect_right(self._times, since)
        return [iso for _, _, iso in sorted(self._rows[start:], key=lambda row: row[0])]


def compute(database: db.Database, *, now: datetime | None = None) -> dict:
    now = now or datetime.now(timezone.utc)
    since = now - timedelta(days=WINDOW_DAYS + 1)
    with database.read() as conn:
        counter = conditional.version(conn)
        with _history_lock:
            kept = _history.get(database)
        if kept is not None and kept[0] == counter:
            history = kept[1]
        else:
            history = _work_out(conn)
            with _history_lock:
                _history[database] = (counter, history)

    worker = None
    running = history["running"]
    if running is not None:
        started = db.parse_time(running["started_at"])
        worker = {
            "kind": running["kind"],
            "run_id": running["id"],
            "elapsed_s": max(0, int((now - started).total_seconds())) if started else None,
            "ticket_id": running["ticket_id"],
            "ticket_title": running["ticket_title"],
        }
    return {
        "now": {**history["now"], "worker": worker},
        "throughput": {
            "window_days": WINDOW_DAYS,
            "done_at": history["done_at"].after(since),
            "run_started_at": history["run_started_at"].after(since),
        },
        # A copy, so that no caller can change what later answers are built from.
        **copy.deepcopy(history["figures"]),
    }


def _work_out(conn) -> dict:
    """Every figure that depends on the tables alone."""
    tickets = conn.execute(
        "SELECT id, title, status, repo_path, retry_count, created_at, done_at FROM tickets"
    ).fetchall()
    runs = conn.execute(
        "SELECT id, ticket_id, kind, status, agent, model, effort, started_at, ended_at, num_turns"
        " FROM runs ORDER BY id"
    ).fetchall()

    runs_by_ticket: dict[int, list] = {}
    for run in runs:
        runs_by_ticket.setdefault(run["ticket_id"], []).append(run)
    titles = {t["id"]: t["title"] for t in tickets}

    running = [r for r in runs if r["status"] == "running"]
    current = None
    if running:
        last = running[-1]
        current = {"kind": last["kind"], "id": last["id"], "started_at": last["started_at"],
                   "ticket_id": last["ticket_id"], "ticket_title": titles.get(last["ticket_id"])}

    # Unreadable timestamps never fall inside a window, as before.
    done_moments = []
    for position, ticket in enumerate(tickets):
        moment = db.parse_time(ticket["done_at"]) if ticket["status"] == "done" else None
        iso = _iso(ticket["done_at"]) if moment else None
        if moment and iso:
            done_moments.append((position, moment, iso))
    start_moments = []
    for position, run in enumerate(runs):
        moment = db.parse_time(run["started_at"])
        iso = _iso(run["started_at"]) if moment else None
        if moment and iso:
            start_moments.append((position, moment, iso))

    done_tickets = [t for t in tickets if t["status"] == "done"]
    single = sum(1 for t in done_tickets if len(runs_by_ticket.get(t["id"], [])) == 1)
    multi = sum(1 for t in done_tickets if len(runs_by_ticket.get(t["id"], [])) > 1)
    no_runs = sum(1 for t in done_tickets if not runs_by_ticket.get(t["id"]))
    started_tickets = [t for t in tickets if runs_by_ticket.get(t["id"])]
    ever_blocked = sum(1 for t in started_tickets if t["status"] == "blocked" or t["retry_count"] > 0)
    outcomes = {key: 0 for key in OUTCOMES}
    for run in runs:
        if run["status"] in outcomes:
            outcomes[run["status"]] += 1

    queue_wait = []
    review_wait = []
    for ticket in tickets:
        ticket_runs = runs_by_ticket.get(ticket["id"], [])
        if ticket_runs:
            wait = _seconds(ticket["created_at"], ticket_runs[0]["started_at"])
            if wait is not None:
                queue_wait.append(wait)
        if ticket["status"] == "done" and ticket_runs:
            finished = [r["ended_at"] for r in ticket_runs if r["ended_at"]]
            if finished:
                wait = _seconds(max(finished), ticket["done_at"])
                if wait is not None:
                    review_wait.append(wait)
    worker_times = [s for s in (_seconds(r["started_at"], r["ended_at"]) for r in runs) if s is not None]
    turns = [r["num_turns"] for r in runs if r["num_turns"] is not None]

    by_repo: dict[str, dict] = {}
    for ticket in tickets:
        row = by_repo.setdefault(ticket["repo_path"], {"tickets": 0, "done": 0, "runs": 0, "times": []})
        row["tickets"] += 1
        row["done"] += ticket["status"] == "done"
        for run in runs_by_ticket.get(ticket["id"], []):
            row["runs"] += 1
            seconds = _seconds(run["started_at"], run["ended_at"])
            if seconds is not None:
                row["times"].append(seconds)
    repo_rows = [
        {
            "repo": os.path.basename(path.rstrip("/")) or path,
            "repo_path": path,
            "tickets": row["tickets"],
            "done": row["done"],
            "runs": row["runs"],
            "median_worker_s": _median(row["times"]),
        }
        for path, row in by_repo.items()
    ]
    repo_rows.sort(key=lambda r: (-r["tickets"], r["repo_path"]))

    by_model: dict[tuple, dict] = {}
    for run in runs:
        key = (run["agent"], run["model"], run["effort"])
        row = by_model.setdefault(key, {"runs": 0, "turns": [], "times": []})
        row["runs"] += 1
        if run["num_turns"] is not None:
            row["turns"].append(run["num_turns"])
        seconds = _seconds(run["started_at"], run["ended_at"])
        if seconds is not None:
            row["times"].append(seconds)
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
        "running": current,
        "now": {
            "total": len(tickets),
            "blocked": sum(1 for t in tickets if t["status"] == "blocked"),
        },
        "done_at": _Moments(done_moments),
        "run_started_at": _Moments(start_moments),
        "figures": {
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
