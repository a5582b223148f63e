"""The ticket store: list, read, create, edit, link, comment, cancel and delete.

Every write goes through one ``BEGIN IMMEDIATE`` transaction that checks the rules of
``backend.lib.tickets.rules`` against the rows as they stand, so two clients can never
slip a change past each other.
"""

from __future__ import annotations

import logging

from backend.lib import db, search_index
from backend.lib.errors import Conflict, Invalid
from backend.lib.runs import cancel as run_cancel
from backend.lib.runs import store as run_store
from backend.lib.runs import worktrees
from backend.lib.tickets import validation as valid
from backend.lib.tickets.rules import (BEING_WORKED_ON, SESSION_HELD, STATUS_LABELS, check_move,
                                       replace_dependencies)
from backend.lib.tickets.shapes import LIST_COLUMNS, fetch_row, shape_rows

log = logging.getLogger("brindle.tickets")

# The board shows at most this many tickets per status; the rest are counted only.
LIST_LIMIT_PER_STATUS = 100


def list_tickets(database: db.Database, prd_id: int | None = None) -> dict:
    """Every status's tickets up to the per-status limit, and the full counts of those cut.

    Tickets come grouped by status in board order; open statuses by priority then age
    (the order the worker takes them in), "done" by most recently finished. One indexed
    query per status keeps this cheap however many tickets are done.
    """
    scope, scope_params = ("AND prd_id = ?", [prd_id]) if prd_id is not None else ("", [])
    rows = []
    truncated: dict[str, int] = {}
    with database.read() as conn:
        totals = search_index.status_totals(conn) if prd_id is None else dict(conn.execute(
            f"SELECT status, COUNT(*) FROM tickets WHERE 1 = 1 {scope} GROUP BY status", scope_params).fetchall())
        for status in STATUS_LABELS:
            if not totals.get(status):
                continue
            order = "done_at DESC, id DESC" if status == "done" else "priority, id"
            found = conn.execute(
                f"SELECT {LIST_COLUMNS} FROM tickets WHERE status = ? {scope} ORDER BY {order} LIMIT ?",
                (status, *scope_params, LIST_LIMIT_PER_STATUS),
            ).fetchall()
            rows.extend(found)
            if totals[status] > len(found):
                truncated[status] = totals[status]
        tickets = shape_rows(conn, rows)
    return {"tickets": tickets, "truncated": truncated}


def get_ticket(database: db.Database, ticket_id: int) -> dict:
    """The drawer's view: list fields plus instructions, links, comments and runs."""
    with database.read() as conn:
        row = fetch_row(conn, ticket_id)
        ticket = shape_rows(conn, [row])[0]
        ticket["instructions"] = row["instructions"]
        ticket["session_id"] = row["session_id"]
        ticket["depends_on"] = [
            dict(r)
            for r in conn.execute(
                "SELECT t.id, t.title, t.status FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
                " WHERE d.ticket_id = ? ORDER BY t.id",
                (ticket_id,),
            )
        ]
        ticket["blocks"] = [
            dict(r)
            for r in conn.execute(
                "SELECT t.id, t.title, t.status FROM dependencies d JOIN tickets t ON t.id = d.ticket_id"
                " WHERE d.depends_on = ? ORDER BY t.id",
                (ticket_id,),
            )
        ]
        ticket["comments"] = [
            dict(r)
            for r in conn.execute(
                "SELECT id, author, body, created_at FROM comments WHERE ticket_id = ? ORDER BY id",
                (ticket_id,),
            )
        ]
        ticket["runs"] = [
            dict(r)
            for r in conn.execute(
                "SELECT id, kind, status, exit_code, num_turns, started_at, ended_at, agent, model,"
                " effort, archived, session_id, duration_ms, cost_usd, input_tokens, output_tokens,"
                " permissions, error, pr_note FROM runs WHERE ticket_id = ? ORDER BY id",
                (ticket_id,),
            )
        ]
    return ticket


def replace_tags(conn, ticket_id: int, tags: list[str]) -> None:
    conn.execute("DELETE FROM ticket_tags WHERE ticket_id = ?", (ticket_id,))
    conn.executemany("INSERT INTO ticket_tags (ticket_id, tag) VALUES (?, ?)", [(ticket_id, t) for t in tags])


def create_ticket(database: db.Database, data: dict) -> dict:
    valid.refuse_unknown(data, valid.CREATE_FIELDS)
    title = valid.title(data, required=True)
    repo_path = valid.repo_path(data, required=True)
    instructions = valid.text(data, "instructions", limit=valid.INSTRUCTIONS_MAX) or ""
    status = data.get("status", "backlog")
    if status not in ("backlog", "ready"):
        raise Invalid("A new ticket starts in backlog or ready")
    priority = valid.priority(data) or 2
    kind = valid.kind(data) or "feature"
    tags = valid.normalise_tags(data["tags"]) if "tags" in data else []
    agent = valid.agent_params(data)
    deps = valid.dependency_ids(data["depends_on"]) if "depends_on" in data else []
    stamp = db.now()
    with database.write() as conn:
        _, prd_id = valid.prd_id(conn, data)
        cursor = conn.execute(
            "INSERT INTO tickets (title, instructions, status, priority, type, repo_path, agent,"
            " model, effort, prd_id, created_at, updated_at) VALUES (?, ?, 'backlog', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (title, instructions, priority, kind, repo_path, agent.get("agent"), agent.get("model"),
             agent.get("effort"), prd_id, stamp, stamp),
        )
        ticket_id = cursor.lastrowid
        replace_tags(conn, ticket_id, tags)
        replace_dependencies(conn, ticket_id, deps)
        if status == "ready":
            check_move(conn, fetch_row(conn, ticket_id), "ready")
            conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (ticket_id,))
        return get_ticket(database, ticket_id)


def patch_ticket(database: db.Database, ticket_id: int, data: dict) -> dict:
    valid.refuse_unknown(data, valid.PATCH_FIELDS)
    updates: dict[str, object] = {}
    title = valid.title(data, required=False)
    if title is not None:
        updates["title"] = title
    instructions = valid.text(data, "instructions", limit=valid.INSTRUCTIONS_MAX)
    if instructions is not None:
        updates["instructions"] = instructions
    repo_path = valid.repo_path(data, required=False)
    if repo_path is not None:
        updates["repo_path"] = repo_path
    priority = valid.priority(data)
    if priority is not None:
        updates["priority"] = priority
    kind = valid.kind(data)
    if kind is not None:
        updates["type"] = kind
    updates.update(valid.agent_params(data))
    tags = valid.normalise_tags(data["tags"]) if "tags" in data else None
    target = data.get("status")
    if "status" in data and not isinstance(target, str):
        raise Invalid("status must be text")

    with database.write() as conn:
        row = fetch_row(conn, ticket_id)
        has_prd, prd_id = valid.prd_id(conn, data)
        if has_prd:
            updates["prd_id"] = prd_id
        if "agent" in updates and updates["agent"] != row["agent"] and row["session_id"]:
            raise Conflict(SESSION_HELD)
        if target is not None and target != row["status"]:
            check_move(conn, row, target)
            updates["status"] = target
            if target == "done":
                updates["done_at"] = db.now()
                updates["cancel_requested_at"] = None
            if row["status"] == "blocked" and target == "ready":
                # There is no transition history; the retry count stands in for it.
                updates["retry_count"] = row["retry_count"] + 1
        changed = {k: v for k, v in updates.items() if row[k] != v}
        if tags is not None:
            current = [r[0] for r in conn.execute(
                "SELECT tag FROM ticket_tags WHERE ticket_id = ? ORDER BY tag COLLATE NOCASE", (ticket_id,))]
            if current != tags:
                replace_tags(conn, ticket_id, tags)
                changed["updated_at"] = db.now()
        if changed:
            changed["updated_at"] = db.now()
            assignments = ", ".join(f"{column} = ?" for column in changed)
            conn.execute(f"UPDATE tickets SET {assignments} WHERE id = ?", (*changed.values(), ticket_id))
        return get_ticket(database, ticket_id)


def set_dependencies(database: db.Database, ticket_id: int, data: dict) -> dict:
    if not isinstance(data, dict) or "depends_on" not in data:
        raise Invalid("depends_on is required")
    ids = valid.dependency_ids(data["depends_on"])
    with database.write() as conn:
        fetch_row(conn, ticket_id)
        replace_dependencies(conn, ticket_id, ids)
        conn.execute("UPDATE tickets SET updated_at = ? WHERE id = ?", (db.now(), ticket_id))
        return get_ticket(database, ticket_id)


def add_comment(database: db.Database, ticket_id: int, data: dict) -> dict:
    """A comment from a client (the board, a phone); ``author`` defaults to "user"."""
    author, body = valid.comment(data)
    with database.write() as conn:
        return insert_comment(conn, ticket_id, author, body)


def insert_comment(conn, ticket_id: int, author: str, body: str) -> dict:
    """Record a comment inside the caller's write transaction; the worker writes its own
    notes through here too, so a comment is the same thing whoever wrote it."""
    fetch_row(conn, ticket_id)
    stamp = db.now()
    cursor = conn.execute(
        "INSERT INTO comments (ticket_id, author, body, created_at) VALUES (?, ?, ?, ?)",
        (ticket_id, author, body, stamp),
    )
    conn.execute("UPDATE tickets SET updated_at = ? WHERE id = ?", (stamp, ticket_id))
    return {"id": cursor.lastrowid, "ticket_id": ticket_id, "author": author, "body": body, "created_at": stamp}


def cancel_ticket(database: db.Database, ticket_id: int) -> dict:
    """Stop the ticket's run (if any), clear its work and send it back to the backlog.

    Raises ``run_cancel.TicketNotFound`` or ``run_cancel.CancelRefused``."""
    run_cancel.cancel_ticket(database, ticket_id)
    return get_ticket(database, ticket_id)


def delete_ticket(database: db.Database, ticket_id: int) -> None:
    """Delete a ticket with its comments, runs, run logs and worktree; the branch stays.

    The check and the deletion are one transaction, and the worktree goes only once the
    row is gone: the worker claims tickets under the same write lock, so it can never be
    handed a ticket whose worktree is being removed, and a refused delete touches nothing.
    """
    with database.write() as conn:
        row = fetch_row(conn, ticket_id)
        running = conn.execute(
            "SELECT 1 FROM runs WHERE ticket_id = ? AND status = 'running' LIMIT 1", (ticket_id,)).fetchone()
        if row["status"] == "in_progress" or running is not None:
            raise Conflict(BEING_WORKED_ON)
        runs = [dict(r) for r in conn.execute("SELECT id, log_path FROM runs WHERE ticket_id = ?", (ticket_id,))]
        conn.execute("DELETE FROM tickets WHERE id = ?", (ticket_id,))
    try:
        worktrees.remove_worktree(row["repo_path"], row["worktree_path"])
    except Exception:  # the ticket is gone either way; a leftover folder is only disk space
        log.exception("could not remove the worktree %s of deleted ticket #%d", row["worktree_path"], ticket_id)
    for run in runs:
        run_store.log_file(run).unlink(missing_ok=True)
