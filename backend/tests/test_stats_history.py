"""Stats kept between changes answer as the full computation did, whatever the clock says."""

from __future__ import annotations

import os
import random
from datetime import datetime, timedelta, timezone

import pytest

from backend.lib import db, stats


def reference_compute(database, *, now):
    now = now or datetime.now(timezone.utc)
    since = now - timedelta(days=stats.WINDOW_DAYS + 1)
    with database.read() as conn:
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
    in_flight = []
    for current in reversed(running[-stats.IN_FLIGHT_MAX:]):
        started = db.parse_time(current["started_at"])
        in_flight.append({
            "kind": current["kind"],
            "run_id": current["id"],
            "elapsed_s": max(0, int((now - started).total_seconds())) if started else None,
            "ticket_id": current["ticket_id"],
            "ticket_title": titles.get(current["ticket_id"]),
            "agent": current["agent"],
        })
    worker = in_flight[0] if in_flight else None

    done_at = [
        stats._iso(t["done_at"]) for t in tickets
        if t["status"] == "done" and (db.parse_time(t["done_at"]) or since) > since
    ]
    run_started_at = [stats._iso(r["started_at"]) for r in runs if (db.parse_time(r["started_at"]) or since) > since]

    done_tickets = [t for t in tickets if t["status"] == "done"]
    single = sum(1 for t in done_tickets if len(runs_by_ticket.get(t["id"], [])) == 1)
    multi = sum(1 for t in done_tickets if len(runs_by_ticket.get(t["id"], [])) > 1)
    no_runs = sum(1 for t in done_tickets if not runs_by_ticket.get(t["id"]))
    started_tickets = [t for t in tickets if runs_by_ticket.get(t["id"])]
    ever_blocked = sum(1 for t in started_tickets if t["status"] == "blocked" or t["retry_count"] > 0)
    outcomes = {key: 0 for key in stats.OUTCOMES}
    for run in runs:
        if run["status"] in outcomes:
            outcomes[run["status"]] += 1

    queue_wait = []
    review_wait = []
    for ticket in tickets:
        ticket_runs = runs_by_ticket.get(ticket["id"], [])
        if ticket_runs:
            wait = stats._seconds(ticket["created_at"], ticket_runs[0]["started_at"])
            if wait is not None:
                queue_wait.append(wait)
        if ticket["status"] == "done" and ticket_runs:
            finished = [r["ended_at"] for r in ticket_runs if r["ended_at"]]
            if finished:
                wait = stats._seconds(max(finished), ticket["done_at"])
                if wait is not None:
                    review_wait.append(wait)
    worker_times = [s for s in (stats._seconds(r["started_at"], r["ended_at"]) for r in runs) if s is not None]
    turns = [r["num_turns"] for r in runs if r["num_turns"] is not None]

    by_repo: dict[str, dict] = {}
    for ticket in tickets:
        row = by_repo.setdefault(ticket["repo_path"], {"tickets": 0, "done": 0, "runs": 0, "times": []})
        row["tickets"] += 1
        row["done"] += ticket["status"] == "done"
        for run in runs_by_ticket.get(ticket["id"], []):
            row["runs"] += 1
            seconds = stats._seconds(run["started_at"], run["ended_at"])
            if seconds is not None:
                row["times"].append(seconds)
    repo_rows = [
        {
            "repo": os.path.basename(path.rstrip("/")) or path,
            "repo_path": path,
            "tickets": row["tickets"],
            "done": row["done"],
            "runs": row["runs"],
            "median_worker_s": stats._median(row["times"]),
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
        seconds = stats._seconds(run["started_at"], run["ended_at"])
        if seconds is not None:
            row["times"].append(seconds)
    model_rows = [
        {
            "agent": agent,
            "model": model,
            "effort": effort,
            "runs": row["runs"],
            "median_turns": stats._median(row["turns"]),
            "median_worker_s": stats._median(row["times"]),
        }
        for (agent, model, effort), row in by_model.items()
    ]
    model_rows.sort(key=lambda r: (-r["runs"], str(r["agent"]), str(r["model"]), str(r["effort"])))

    return {
        "now": {
            "total": len(tickets),
            "blocked": sum(1 for t in tickets if t["status"] == "blocked"),
            "worker": worker,
            "runs_in_flight": in_flight,
        },
        "throughput": {
            "window_days": stats.WINDOW_DAYS,
            "done_at": [t for t in done_at if t],
            "run_started_at": [t for t in run_started_at if t],
        },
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
            "queue_wait": stats._spread(queue_wait),
            "worker_time": {**stats._spread(worker_times), "median_turns": stats._median(turns)},
            "review_wait": stats._spread(review_wait),
        },
        "by_repo": repo_rows,
        "by_model": model_rows,
    }


@pytest.fixture()
def database(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    opened = db.open_db()
    yield opened
    opened.close()


def _stamp(rng, base):
    roll = rng.random()
    if roll < 0.05:
        return None
    if roll < 0.08:
        return "not a time"
    moment = base - timedelta(seconds=rng.randint(0, 40 * 86400))
    if roll < 0.12:
        return moment.strftime("%Y-%m-%dT%H:%M:%SZ")
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def _seed(database, rng, base, tickets, runs):
    statuses = ["backlog", "ready", "in_progress", "in_review", "blocked", "done", "done"]
    with database.write() as conn:
        first = conn.execute("SELECT COALESCE(MAX(id), 0) FROM tickets").fetchone()[0] + 1
        for i in range(first, first + tickets):
            conn.execute(
                "INSERT INTO tickets (id, title, status, repo_path, retry_count, created_at, updated_at, done_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (i, f"t{i}", rng.choice(statuses), rng.choice(["/a", "/b/", "/c/d"]), rng.randint(0, 2),
                 _stamp(rng, base) or db.now(), db.now(), _stamp(rng, base)))
        for _ in range(runs):
            conn.execute(
                "INSERT INTO runs (ticket_id, kind, status, agent, model, effort, started_at, ended_at, num_turns)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (rng.randint(1, first + tickets - 1), rng.choice(["work", "review"]),
                 rng.choice(["succeeded", "failed", "timeout", "interrupted", "running", "cancelled"]),
                 rng.choice(["claude", None]), rng.choice(["opus", "sonnet", None]), rng.choice(["high", None]),
                 _stamp(rng, base) or db.now(), _stamp(rng, base), rng.choice([None, *range(1, 30)])))


def test_kept_figures_match_the_full_computation_at_any_time(database):
    rng = random.Random(5)
    base = datetime(2026, 6, 1, tzinfo=timezone.utc)
    _seed(database, rng, base, 400, 900)
    for round_ in range(3):
        for hours in (0, 5, 24 * 7, 24 * 15, -24 * 3):
            now = base + timedelta(hours=hours)
            assert stats.compute(database, now=now) == reference_compute(database, now=now), (round_, hours)
        # A change anywhere is seen by the next answer.
        _seed(database, rng, base, 20, 30)
        with database.write() as conn:
            conn.execute("UPDATE runs SET status = 'running', ended_at = NULL WHERE id = ?", (rng.randint(1, 900),))
    answer = stats.compute(database, now=base)
    answer["by_repo"].clear()
    assert stats.compute(database, now=base)["by_repo"], "an answer's lists are the caller's own"
