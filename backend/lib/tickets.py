"""The ticket store: create, read, search, edit, move, link, comment, cancel and delete.

The rules that the board relies on live here, so that no client can break them: the
moves a user may make by hand, "ready only when every dependency has started", no
dependency cycles, and no deleting a ticket that is being worked on. The worker changes
statuses on its own terms (starting, finishing and failing runs) and does not come
through ``patch_ticket``.
"""

from __future__ import annotations

import json
import logging
import subprocess
from collections import deque
from pathlib import Path

from backend.lib import config, db, search_index
from backend.lib.errors import Conflict, Invalid, NotFound

log = logging.getLogger("brindle.tickets")

STATUS_LABELS = {
    "backlog": "Backlog",
    "ready": "Ready",
    "in_progress": "In progress",
    "in_review": "In review",
    "blocked": "Blocked",
    "done": "Done",
}
# The moves a user may make by hand, from → allowed targets.
HAND_MOVES: dict[str, frozenset[str]] = {
    "backlog": frozenset({"ready"}),
    "ready": frozenset({"backlog"}),
    "in_progress": frozenset(),
    "in_review": frozenset({"done", "ready", "backlog"}),
    "blocked": frozenset({"ready"}),
    "done": frozenset(),
}
CANCELLABLE = frozenset({"backlog", "in_progress", "in_review", "blocked"})
# A dependency no longer holds a ticket back once it reaches one of these.
FINISHED_FOR_DEPENDENTS = ("in_review", "done")
TYPES = ("feature", "bug", "chore")
PRIORITIES = (1, 2, 3)
SEARCH_ORDERS = ("priority", "id", "created", "updated", "relevance")

# The board shows at most this many tickets per status; the rest are counted only.
LIST_LIMIT_PER_STATUS = 100
SEARCH_DEFAULT_LIMIT = 200
SEARCH_MAX_LIMIT = 1000
TITLE_MAX = 300
INSTRUCTIONS_MAX = 200_000
COMMENT_MAX = 100_000
TAG_MAX = 40
TAGS_PER_TICKET_MAX = 30
SEARCH_TERMS_MAX = 12

BEING_WORKED_ON = "Being worked on — cancel it first"
SESSION_HELD = (
    "This ticket has already run and holds that agent's session. Cancel it to clear the "
    "session and send it back to the backlog, then pick another agent."
)

# Fields of a ticket that the list and the drawer show, in this order.
LIST_COLUMNS = (
    "id, title, status, priority, type, repo_path, agent, model, effort, prd_id, branch,"
    " worktree_path, pr_url, cancel_requested_at, pending_run_kind, last_run_kind,"
    " retry_count, created_at, updated_at, done_at"
)


# ---------------------------------------------------------------------------- shapes


def _ticket_shape(row, tags: list[str], blocked_by: list[int]) -> dict:
    return {
        "id": row["id"],
        "title": row["title"],
        "status": row["status"],
        "priority": row["priority"],
        "type": row["type"],
        "repo_path": row["repo_path"],
        "tags": tags,
        "agent": row["agent"],
        "params": _params(row),
        "blocked_by": blocked_by,
        "prd_id": row["prd_id"],
        "pr_url": row["pr_url"],
        "branch": row["branch"],
        "worktree_path": row["worktree_path"],
        "cancel_requested_at": row["cancel_requested_at"],
        "pending_run_kind": row["pending_run_kind"],
        "last_run_kind": row["last_run_kind"],
        "retry_count": row["retry_count"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
        "done_at": row["done_at"],
    }


def _params(row) -> dict:
    params: dict[str, str] = {}
    if row["model"]:
        params["model"] = row["model"]
    if row["effort"]:
        params["effort"] = row["effort"]
    return params


def _shape_rows(conn, rows) -> list[dict]:
    """List shapes for ``rows``, with their tags and unfinished dependencies in two queries."""
    if not rows:
        return []
    ids = json.dumps([row["id"] for row in rows])
    tags: dict[int, list[str]] = {}
    for tag_row in conn.execute(
        "SELECT ticket_id, tag FROM ticket_tags WHERE ticket_id IN (SELECT value FROM json_each(?))"
        " ORDER BY ticket_id, tag",
        (ids,),
    ):
        tags.setdefault(tag_row["ticket_id"], []).append(tag_row["tag"])
    blocked: dict[int, list[int]] = {}
    for dep in conn.execute(
        "SELECT d.ticket_id, d.depends_on FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
        " WHERE d.ticket_id IN (SELECT value FROM json_each(?))"
        " AND t.status NOT IN ('in_review', 'done') ORDER BY d.ticket_id, d.depends_on",
        (ids,),
    ):
        blocked.setdefault(dep["ticket_id"], []).append(dep["depends_on"])
    return [_ticket_shape(row, tags.get(row["id"], []), blocked.get(row["id"], [])) for row in rows]


# ----------------------------------------------------------------------------- reads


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
        tickets = _shape_rows(conn, rows)
    return {"tickets": tickets, "truncated": truncated}


def _fetch_row(conn, ticket_id: int):
    row = conn.execute("SELECT * FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
    if row is None:
        raise NotFound(f"Ticket #{ticket_id} not found")
    return row


def get_ticket(database: db.Database, ticket_id: int) -> dict:
    """The drawer's view: list fields plus instructions, links, comments and runs."""
    with database.read() as conn:
        row = _fetch_row(conn, ticket_id)
        ticket = _shape_rows(conn, [row])[0]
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
                " effort, archived FROM runs WHERE ticket_id = ? ORDER BY id",
                (ticket_id,),
            )
        ]
    return ticket


def search(
    database: db.Database,
    *,
    q: str = "",
    tags: list[str] | None = None,
    status: str | None = None,
    repo_path: str | None = None,
    limit: int = SEARCH_DEFAULT_LIMIT,
    offset: int = 0,
    order: str | None = None,
    desc: bool = False,
) -> dict:
    """Filtered, ordered, paged tickets with their total and the facets of the result.

    Each term of ``q`` must appear in the title, the instructions or a tag (or be the
    ticket's number, with or without "#"). Without an ``order`` a query is ranked by
    relevance (title hits first) and no query lists newest first. The status and
    repository facets ignore their own filter, so that the board can show what picking
    another value would give; the tag facet counts within the whole result.

    The matching, facets, ordering and paging are answered from the search indexes
    (backend.lib.search_index); only the page's rows are read in full.
    """
    if status is not None and status not in STATUS_LABELS:
        raise Invalid(f"Unknown status {status!r}")
    if order is not None and order not in SEARCH_ORDERS:
        raise Invalid(f"order must be one of {', '.join(SEARCH_ORDERS)}")
    if not 1 <= limit <= SEARCH_MAX_LIMIT:
        raise Invalid(f"limit must be from 1 to {SEARCH_MAX_LIMIT}")
    if offset < 0:
        raise Invalid("offset must not be negative")
    terms = (q or "").split()[:SEARCH_TERMS_MAX]
    tags = [t for t in (tags or []) if t]
    with database.read() as conn:
        page_ids, total, facets = search_index.search(
            conn, terms=terms, tags=tags, status=status, repo_path=repo_path, limit=limit, offset=offset,
            order=order, desc=desc)
        rows = conn.execute(
            f"SELECT {LIST_COLUMNS} FROM tickets WHERE id IN (SELECT value FROM json_each(?))",
            (json.dumps(page_ids),),
        ).fetchall()
        position = {ticket_id: index for index, ticket_id in enumerate(page_ids)}
        rows.sort(key=lambda r: position[r["id"]])
        tickets = _shape_rows(conn, rows)
    return {"tickets": tickets, "total": total, "facets": facets}


def tag_counts(database: db.Database) -> list[dict]:
    with database.read() as conn:
        return search_index.tag_counts(conn)


# ------------------------------------------------------------------------ validation


def _text(data: dict, key: str, *, limit: int, required: bool = False) -> str | None:
    if key not in data:
        if required:
            raise Invalid(f"{key} is required")
        return None
    value = data[key]
    if not isinstance(value, str):
        raise Invalid(f"{key} must be text")
    if "\0" in value:
        raise Invalid(f"{key} must not contain NUL characters")
    if len(value) > limit:
        raise Invalid(f"{key} is longer than {limit} characters")
    return value


def _title(data: dict, *, required: bool) -> str | None:
    title = _text(data, "title", limit=TITLE_MAX, required=required)
    if title is None:
        return None
    title = " ".join(title.split())
    if not title:
        raise Invalid("title must not be empty")
    return title


def _repo_path(data: dict, *, required: bool) -> str | None:
    raw = _text(data, "repo_path", limit=4096, required=required)
    if raw is None:
        return None
    raw = raw.strip()
    if not raw:
        raise Invalid("repo_path must not be empty")
    path = Path(raw).expanduser()
    if not path.is_absolute():
        raise Invalid("repo_path must be an absolute path")
    # Normalise without following links, so that the path the user gave stays recognisable.
    import os.path

    return os.path.normpath(str(path))


def _priority(data: dict) -> int | None:
    if "priority" not in data:
        return None
    value = data["priority"]
    if isinstance(value, bool) or value not in PRIORITIES:
        raise Invalid("priority must be 1, 2 or 3")
    return int(value)


def _type(data: dict) -> str | None:
    if "type" not in data:
        return None
    if data["type"] not in TYPES:
        raise Invalid(f"type must be one of {', '.join(TYPES)}")
    return data["type"]


def normalise_tags(value: object) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(t, str) for t in value):
        raise Invalid("tags must be a list of text")
    seen: dict[str, str] = {}
    for raw in value:
        tag = " ".join(raw.split())
        if not tag:
            continue
        if len(tag) > TAG_MAX:
            raise Invalid(f"a tag is longer than {TAG_MAX} characters")
        seen.setdefault(tag.lower(), tag)
    if len(seen) > TAGS_PER_TICKET_MAX:
        raise Invalid(f"a ticket holds at most {TAGS_PER_TICKET_MAX} tags")
    return sorted(seen.values(), key=str.lower)


def _agent_params(data: dict) -> dict[str, object]:
    """Agent, model and effort from ``agent``, ``params`` and top-level ``model``/``effort``."""
    out: dict[str, object] = {}
    if "agent" in data:
        agent = data["agent"]
        if agent is not None and (not isinstance(agent, str) or len(agent) > 100):
            raise Invalid("agent must be a name")
        out["agent"] = agent or None
    sources = [data]
    if "params" in data:
        if not isinstance(data["params"], dict):
            raise Invalid("params must be an object")
        sources.append(data["params"])
    for source in sources:
        for key in ("model", "effort"):
            if key in source:
                value = source[key]
                if value is not None and (not isinstance(value, str) or len(value) > 200):
                    raise Invalid(f"{key} must be text")
                out[key] = value or None
    if "params" in data:
        # A whole params object replaces both values.
        out.setdefault("model", None)
        out.setdefault("effort", None)
    return out


def _prd_id(conn, data: dict) -> tuple[bool, int | None]:
    if "prd_id" not in data:
        return False, None
    value = data["prd_id"]
    if value is None:
        return True, None
    if isinstance(value, bool) or not isinstance(value, int):
        raise Invalid("prd_id must be a number")
    if conn.execute("SELECT 1 FROM prds WHERE id = ?", (value,)).fetchone() is None:
        raise Invalid(f"PRD {value} does not exist")
    return True, value


def _dependency_ids(value: object) -> list[int]:
    if not isinstance(value, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in value):
        raise Invalid("depends_on must be a list of ticket numbers")
    return sorted(set(value))


# ---------------------------------------------------------------------------- rules


def _started(conn, ticket_id: int, status: str) -> bool:
    """A ticket has started once the worker picked it up, whatever happened next."""
    if status in ("in_progress", "in_review", "done"):
        return True
    return conn.execute("SELECT 1 FROM runs WHERE ticket_id = ? LIMIT 1", (ticket_id,)).fetchone() is not None


def _unstarted_dependencies(conn, ticket_id: int) -> list[int]:
    rows = conn.execute(
        "SELECT t.id, t.status FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
        " WHERE d.ticket_id = ? ORDER BY t.id",
        (ticket_id,),
    ).fetchall()
    return [row["id"] for row in rows if not _started(conn, row["id"], row["status"])]


def _ids_text(ids: list[int]) -> str:
    marks = [f"#{i}" for i in ids]
    return marks[0] if len(marks) == 1 else ", ".join(marks[:-1]) + " and " + marks[-1]


def check_move(conn, row, target: str) -> None:
    """Refuse a hand move the board does not offer, with the reason the board shows."""
    source = row["status"]
    if target not in STATUS_LABELS:
        raise Invalid(f"Unknown status {target!r}")
    if source == target:
        return
    if source == "in_progress":
        raise Conflict(BEING_WORKED_ON)
    if target not in HAND_MOVES[source]:
        if source == "done":
            raise Conflict("A done ticket stays done")
        raise Conflict(
            f"A ticket cannot move from {STATUS_LABELS[source]} to {STATUS_LABELS[target]} by hand"
        )
    if target == "ready":
        waiting = _unstarted_dependencies(conn, row["id"])
        if waiting:
            verb = "has" if len(waiting) == 1 else "have"
            raise Conflict(f"Can't move to ready until {_ids_text(waiting)} {verb} started")


def _would_cycle(conn, ticket_id: int, new_deps: list[int]) -> list[int] | None:
    """The loop that making ``ticket_id`` depend on ``new_deps`` would close, if any.

    A loop exists when ``ticket_id`` can be reached from one of the new dependencies
    along existing "depends on" edges; the answer reads ticket → dependency → … → ticket.
    """
    parent: dict[int, int | None] = {}
    pending: deque[int] = deque()
    for dep in new_deps:
        if dep not in parent:
            parent[dep] = None
            pending.append(dep)
    while pending:
        current = pending.popleft()
        if current == ticket_id:
            chain = [current]
            node = parent[current]
            while node is not None:
                chain.append(node)
                node = parent[node]
            return [ticket_id, *reversed(chain)]
        for (nxt,) in conn.execute("SELECT depends_on FROM dependencies WHERE ticket_id = ?", (current,)):
            if nxt not in parent:
                parent[nxt] = current
                pending.append(nxt)
    return None


def _replace_dependencies(conn, ticket_id: int, ids: list[int]) -> None:
    if ticket_id in ids:
        raise Invalid("A ticket cannot depend on itself")
    missing = [
        i for i in ids if conn.execute("SELECT 1 FROM tickets WHERE id = ?", (i,)).fetchone() is None
    ]
    if missing:
        raise Invalid(f"No such ticket: {_ids_text(missing)}")
    cycle = _would_cycle(conn, ticket_id, ids)
    if cycle:
        raise Conflict("That would make a dependency cycle: " + " → ".join(f"#{i}" for i in cycle))
    conn.execute("DELETE FROM dependencies WHERE ticket_id = ?", (ticket_id,))
    conn.executemany(
        "INSERT INTO dependencies (ticket_id, depends_on) VALUES (?, ?)", [(ticket_id, i) for i in ids]
    )


def _replace_tags(conn, ticket_id: int, tags: list[str]) -> None:
    conn.execute("DELETE FROM ticket_tags WHERE ticket_id = ?", (ticket_id,))
    conn.executemany("INSERT INTO ticket_tags (ticket_id, tag) VALUES (?, ?)", [(ticket_id, t) for t in tags])


# ---------------------------------------------------------------------------- writes

CREATE_FIELDS = frozenset(
    {"title", "instructions", "repo_path", "status", "priority", "type", "tags", "agent", "params",
     "model", "effort", "prd_id", "depends_on"}
)
PATCH_FIELDS = frozenset(
    {"title", "instructions", "repo_path", "status", "priority", "type", "tags", "agent", "params",
     "model", "effort", "prd_id"}
)


def _refuse_unknown(data: dict, allowed: frozenset[str]) -> None:
    if not isinstance(data, dict):
        raise Invalid("the body must be a JSON object")
    unknown = sorted(set(data) - allowed)
    if unknown:
        raise Invalid(f"Unknown field: {', '.join(unknown)}")


def create_ticket(database: db.Database, data: dict) -> dict:
    _refuse_unknown(data, CREATE_FIELDS)
    title = _title(data, required=True)
    repo_path = _repo_path(data, required=True)
    instructions = _text(data, "instructions", limit=INSTRUCTIONS_MAX) or ""
    status = data.get("status", "backlog")
    if status not in ("backlog", "ready"):
        raise Invalid("A new ticket starts in backlog or ready")
    priority = _priority(data) or 2
    kind = _type(data) or "feature"
    tags = normalise_tags(data["tags"]) if "tags" in data else []
    agent = _agent_params(data)
    deps = _dependency_ids(data["depends_on"]) if "depends_on" in data else []
    stamp = db.now()
    with database.write() as conn:
        _, prd_id = _prd_id(conn, data)
        cursor = conn.execute(
            "INSERT INTO tickets (title, instructions, status, priority, type, repo_path, agent,"
            " model, effort, prd_id, created_at, updated_at) VALUES (?, ?, 'backlog', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (title, instructions, priority, kind, repo_path, agent.get("agent"), agent.get("model"),
             agent.get("effort"), prd_id, stamp, stamp),
        )
        ticket_id = cursor.lastrowid
        _replace_tags(conn, ticket_id, tags)
        _replace_dependencies(conn, ticket_id, deps)
        if status == "ready":
            check_move(conn, _fetch_row(conn, ticket_id), "ready")
            conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (ticket_id,))
        return get_ticket(database, ticket_id)


def patch_ticket(database: db.Database, ticket_id: int, data: dict) -> dict:
    _refuse_unknown(data, PATCH_FIELDS)
    updates: dict[str, object] = {}
    title = _title(data, required=False)
    if title is not None:
        updates["title"] = title
    instructions = _text(data, "instructions", limit=INSTRUCTIONS_MAX)
    if instructions is not None:
        updates["instructions"] = instructions
    repo_path = _repo_path(data, required=False)
    if repo_path is not None:
        updates["repo_path"] = repo_path
    priority = _priority(data)
    if priority is not None:
        updates["priority"] = priority
    kind = _type(data)
    if kind is not None:
        updates["type"] = kind
    updates.update(_agent_params(data))
    tags = normalise_tags(data["tags"]) if "tags" in data else None
    target = data.get("status")
    if "status" in data and not isinstance(target, str):
        raise Invalid("status must be text")

    with database.write() as conn:
        row = _fetch_row(conn, ticket_id)
        has_prd, prd_id = _prd_id(conn, data)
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
                _replace_tags(conn, ticket_id, tags)
                changed["updated_at"] = db.now()
        if changed:
            changed["updated_at"] = db.now()
            assignments = ", ".join(f"{column} = ?" for column in changed)
            conn.execute(f"UPDATE tickets SET {assignments} WHERE id = ?", (*changed.values(), ticket_id))
        return get_ticket(database, ticket_id)


def set_dependencies(database: db.Database, ticket_id: int, data: dict) -> dict:
    if not isinstance(data, dict) or "depends_on" not in data:
        raise Invalid("depends_on is required")
    ids = _dependency_ids(data["depends_on"])
    with database.write() as conn:
        _fetch_row(conn, ticket_id)
        _replace_dependencies(conn, ticket_id, ids)
        conn.execute("UPDATE tickets SET updated_at = ? WHERE id = ?", (db.now(), ticket_id))
        return get_ticket(database, ticket_id)


def add_comment(database: db.Database, ticket_id: int, data: dict) -> dict:
    if not isinstance(data, dict):
        raise Invalid("the body must be a JSON object")
    body = _text(data, "body", limit=COMMENT_MAX, required=True) or ""
    if not body.strip():
        raise Invalid("A comment needs some text")
    author = data.get("author", "user")
    if not isinstance(author, str) or not author.strip() or len(author) > 100:
        raise Invalid("author must be a short name")
    stamp = db.now()
    with database.write() as conn:
        _fetch_row(conn, ticket_id)
        cursor = conn.execute(
            "INSERT INTO comments (ticket_id, author, body, created_at) VALUES (?, ?, ?, ?)",
            (ticket_id, author.strip(), body, stamp),
        )
        conn.execute("UPDATE tickets SET updated_at = ? WHERE id = ?", (stamp, ticket_id))
    return {"id": cursor.lastrowid, "ticket_id": ticket_id, "author": author.strip(), "body": body,
            "created_at": stamp}


def _running_run(conn, ticket_id: int):
    return conn.execute(
        "SELECT * FROM runs WHERE ticket_id = ? AND status = 'running' ORDER BY id DESC LIMIT 1",
        (ticket_id,),
    ).fetchone()


def remove_worktree(repo_path: str | None, worktree: str | None) -> None:
    """Remove a ticket's git worktree, keeping its branch. Git itself refuses any path
    that is not a registered worktree of ``repo_path``, so a stale or foreign path in the
    database cannot make this delete anything else."""
    if not worktree:
        return
    try:
        from backend.lib.runs import worktrees  # the worker's own, which knows its folders
    except ImportError:
        worktrees = None
    if worktrees is not None and hasattr(worktrees, "remove_worktree"):
        worktrees.remove_worktree(repo_path, worktree)
        return
    if not repo_path or not Path(repo_path).is_dir():
        return
    for args in (["worktree", "remove", "--force", "--", worktree], ["worktree", "prune"]):
        try:
            result = subprocess.run(
                ["git", "-C", repo_path, *args],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
            )
        except (OSError, subprocess.SubprocessError) as error:
            log.warning("git %s failed for %s: %s", args[1], repo_path, error)
            return
        if result.returncode != 0 and args[1] == "remove" and Path(worktree).exists():
            log.warning("could not remove worktree %s: %s", worktree, result.stderr.strip())


def cancel_ticket(database: db.Database, ticket_id: int) -> dict:
    """Stop the ticket's run (if any), clear its work and send it back to the backlog.

    The worker's own cancel stops a run's process group; when no worker code is
    installed and a run is in flight, the request is recorded for the worker to honour.
    """
    with database.read() as conn:
        row = _fetch_row(conn, ticket_id)
    if row["status"] not in CANCELLABLE:
        raise Conflict(f"A ticket in {STATUS_LABELS[row['status']]} cannot be cancelled")
    try:
        from backend.lib.runs import cancel as run_cancel  # written alongside the worker
    except ImportError:
        run_cancel = None
    if run_cancel is not None and hasattr(run_cancel, "cancel_ticket"):
        try:
            run_cancel.cancel_ticket(database, ticket_id)
        except LookupError:
            raise NotFound(f"Ticket #{ticket_id} not found") from None
        except ValueError as error:
            raise Conflict(str(error)) from None
        return get_ticket(database, ticket_id)

    with database.write() as conn:
        row = _fetch_row(conn, ticket_id)
        if _running_run(conn, ticket_id) is not None:
            conn.execute(
                "UPDATE tickets SET cancel_requested_at = COALESCE(cancel_requested_at, ?), updated_at = ?"
                " WHERE id = ?",
                (db.now(), db.now(), ticket_id),
            )
            return get_ticket(database, ticket_id)
    remove_worktree(row["repo_path"], row["worktree_path"])
    with database.write() as conn:
        conn.execute(
            "UPDATE tickets SET status = 'backlog', branch = NULL, worktree_path = NULL, pr_url = NULL,"
            " session_id = NULL, cancel_requested_at = NULL, pending_run_kind = NULL, updated_at = ?"
            " WHERE id = ?",
            (db.now(), ticket_id),
        )
        return get_ticket(database, ticket_id)


def delete_ticket(database: db.Database, ticket_id: int) -> None:
    """Delete a ticket with its comments, runs, run logs and worktree; the branch stays.

    The check and the deletion are one transaction, and the worktree goes only once the
    row is gone: the worker claims tickets under the same write lock, so it can never be
    handed a ticket whose worktree is being removed, and a refused delete touches nothing.
    """
    with database.write() as conn:
        row = _fetch_row(conn, ticket_id)
        if row["status"] == "in_progress" or _running_run(conn, ticket_id) is not None:
            raise Conflict(BEING_WORKED_ON)
        logs = [r[0] for r in conn.execute("SELECT log_path FROM runs WHERE ticket_id = ?", (ticket_id,))]
        conn.execute("DELETE FROM tickets WHERE id = ?", (ticket_id,))
    try:
        remove_worktree(row["repo_path"], row["worktree_path"])
    except Exception:  # the ticket is gone either way; a leftover folder is only disk space
        log.exception("could not remove the worktree %s of deleted ticket #%d", row["worktree_path"], ticket_id)
    for log_path in logs:
        path = resolve_run_log(log_path)
        if path is not None:
            path.unlink(missing_ok=True)


def resolve_run_log(log_path: str | None) -> Path | None:
    """The run log's path if it lies inside the run-log directory, else None."""
    if not log_path:
        return None
    base = config.runs_dir().resolve()
    candidate = Path(log_path)
    if not candidate.is_absolute():
        candidate = base / candidate
    candidate = candidate.resolve()
    return candidate if candidate.is_relative_to(base) and candidate != base else None
