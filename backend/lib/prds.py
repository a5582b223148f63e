"""PRDs: a written document that groups tickets, and its processing as a chain.

A PRD's document is a Markdown file under ``~/.brindle/prds``; the database keeps its
name. Processing a PRD queues its tickets for the worker, which takes them in
dependency order. The status follows the tickets: a running PRD whose tickets are all
in review or done is "in_review", all done is "done", and one with a blocked ticket is
"paused" until it is processed again.
"""

from __future__ import annotations

import os
from pathlib import Path

from backend.lib import config, db
from backend.lib.errors import Conflict, Invalid, NotFound

SORTS = {
    "updated_at": "p.updated_at DESC, p.id DESC",
    "priority": "p.priority ASC, p.updated_at DESC, p.id DESC",
    "progress": "progress DESC, p.updated_at DESC, p.id DESC",
    "newest": "p.id DESC",
}
TITLE_MAX = 300
BODY_MAX = 2_000_000
LIST_MAX = 100


def _body_file(body_path: str | None) -> Path | None:
    """The document's file, only if the stored name resolves inside the PRD directory."""
    if not body_path:
        return None
    base = config.prds_dir().resolve()
    candidate = (base / body_path).resolve()
    return candidate if candidate.is_relative_to(base) and candidate != base else None


def _children(conn, prd_id: int) -> list[dict]:
    return [
        dict(r)
        for r in conn.execute(
            "SELECT id, title, status FROM tickets WHERE prd_id = ? ORDER BY id", (prd_id,)
        )
    ]


def _chain_error(conn, row, children: list[dict]) -> str | None:
    """Why processing cannot start, or None when it can."""
    if not children:
        return "This PRD has no tickets yet — attach tickets to it with prd_id"
    if row["repo_path"] and not Path(row["repo_path"]).is_dir():
        return f"The repository {row['repo_path']} does not exist on this machine"
    ids = {child["id"] for child in children}
    for child in children:
        if child["status"] == "in_progress":
            continue
        for dep in conn.execute(
            "SELECT t.id, t.status FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
            " WHERE d.ticket_id = ?",
            (child["id"],),
        ):
            if dep["id"] not in ids and dep["status"] not in ("in_review", "done"):
                return (
                    f"#{child['id']} depends on #{dep['id']}, which is outside this PRD and "
                    "not in review or done yet"
                )
    if all(child["status"] == "done" for child in children):
        return "Every ticket of this PRD is done"
    return None


def _derived_status(status: str, children: list[dict]) -> str:
    if not children or status not in ("running", "in_review", "paused"):
        return status
    statuses = {child["status"] for child in children}
    if statuses == {"done"}:
        return "done"
    if status == "running":
        if statuses <= {"in_review", "done"}:
            return "in_review"
        if "blocked" in statuses:
            return "paused"
    return status


def _refresh_statuses(database: db.Database) -> None:
    """Bring the stored status of every active PRD in line with its tickets."""
    with database.read() as conn:
        active = conn.execute(
            "SELECT id, status FROM prds WHERE status IN ('running', 'in_review', 'paused')"
        ).fetchall()
        changes = []
        for row in active:
            new = _derived_status(row["status"], _children(conn, row["id"]))
            if new != row["status"]:
                changes.append((new, row["id"], row["status"]))
    if changes:
        with database.write() as conn:
            for new, prd_id, old in changes:
                conn.execute(
                    "UPDATE prds SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                    (new, db.now(), prd_id, old),
                )


def _summary(conn, row) -> dict:
    children = _children(conn, row["id"])
    return {
        "id": row["id"],
        "title": row["title"],
        "status": row["status"],
        "priority": row["priority"],
        "repo_path": row["repo_path"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
        "children": children,
    }


def list_prds(
    database: db.Database,
    *,
    sort: str = "updated_at",
    status: str | None = None,
    repo_path: str | None = None,
    limit: int = 20,
    offset: int = 0,
) -> dict:
    if sort not in SORTS:
        raise Invalid(f"sort must be one of {', '.join(SORTS)}")
    if status is not None and status not in db.PRD_STATUSES:
        raise Invalid(f"status must be all or one of {', '.join(db.PRD_STATUSES)}")
    if not 1 <= limit <= LIST_MAX or offset < 0:
        raise Invalid(f"limit must be from 1 to {LIST_MAX} and offset not negative")
    _refresh_statuses(database)
    repo_clause, repo_params = ("WHERE p.repo_path = ?", [repo_path]) if repo_path else ("", [])
    with database.read() as conn:
        counts = {s: 0 for s in db.PRD_STATUSES}
        for row in conn.execute(
            f"SELECT p.status, COUNT(*) FROM prds p {repo_clause} GROUP BY p.status", repo_params
        ):
            counts[row[0]] = row[1]
        counts["all"] = sum(counts[s] for s in db.PRD_STATUSES)
        clauses = [repo_clause[len("WHERE "):]] if repo_clause else []
        params = list(repo_params)
        if status is not None:
            clauses.append("p.status = ?")
            params.append(status)
        where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
        total = conn.execute(f"SELECT COUNT(*) FROM prds p {where}", params).fetchone()[0]
        rows = conn.execute(
            f"""SELECT p.*, COALESCE((SELECT CAST(SUM(t.status = 'done') AS REAL) / COUNT(*)
                                      FROM tickets t WHERE t.prd_id = p.id), 0) AS progress
                FROM prds p {where} ORDER BY {SORTS[sort]} LIMIT ? OFFSET ?""",
            (*params, limit, offset),
        ).fetchall()
        items = [_summary(conn, row) for row in rows]
        repos = [r[0] for r in conn.execute(
            "SELECT DISTINCT repo_path FROM prds WHERE repo_path <> '' ORDER BY repo_path")]
    return {"prds": items, "total": total, "status_counts": counts, "repos": repos}


def get_prd(database: db.Database, prd_id: int) -> dict:
    _refresh_statuses(database)
    with database.read() as conn:
        row = conn.execute("SELECT * FROM prds WHERE id = ?", (prd_id,)).fetchone()
        if row is None:
            raise NotFound(f"PRD {prd_id} not found")
        prd = _summary(conn, row)
        chain_error = _chain_error(conn, row, prd["children"])
    body, missing = "", False
    if row["body_path"]:
        path = _body_file(row["body_path"])
        try:
            if path is None:
                raise OSError("outside the PRD directory")
            body = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            missing = True
    prd.update(
        body=body,
        body_missing=missing,
        chain_error=chain_error,
        can_process=row["status"] in ("draft", "paused") and chain_error is None,
    )
    return prd


def remove_stale_temp_files() -> int:
    """Remove half-written documents left by a process that died while writing one.

    A temporary file is named after the process writing it; one whose process is gone
    will never be renamed into place. Returns how many were removed."""
    removed = 0
    for path in config.prds_dir().glob(".*.tmp"):
        try:
            pid = int(path.name.rsplit(".", 2)[-2])
        except (IndexError, ValueError):
            pid = 0
        if pid and pid != os.getpid() and _process_exists(pid):
            continue
        try:
            path.unlink()
            removed += 1
        except OSError:
            pass
    return removed


def _process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _write_body(prd_id: int, body: str) -> str:
    name = f"{prd_id}.md"
    path = config.prds_dir() / name
    tmp = path.with_name(f".{name}.{os.getpid()}.tmp")
    # The database commits with a full sync; the document it points at is made as
    # durable before the name is recorded, so a power cut cannot leave an empty PRD.
    with open(tmp, "w", encoding="utf-8") as handle:
        handle.write(body)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(tmp, path)
    directory = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)
    return name


def _fields(data: dict, *, creating: bool) -> dict:
    if not isinstance(data, dict):
        raise Invalid("the body must be a JSON object")
    allowed = {"title", "body", "repo_path", "priority", "status"}
    unknown = sorted(set(data) - allowed)
    if unknown:
        raise Invalid(f"Unknown field: {', '.join(unknown)}")
    out: dict[str, object] = {}
    if "title" in data or creating:
        title = data.get("title")
        if not isinstance(title, str) or not " ".join(title.split()):
            raise Invalid("title is required")
        if "\0" in title:
            raise Invalid("title must not contain NUL characters")
        if len(title) > TITLE_MAX:
            raise Invalid(f"title is longer than {TITLE_MAX} characters")
        out["title"] = " ".join(title.split())
    if "body" in data:
        if not isinstance(data["body"], str) or len(data["body"]) > BODY_MAX:
            raise Invalid("body must be text")
        if "\0" in data["body"]:
            raise Invalid("body must not contain NUL characters")
        out["body"] = data["body"]
    if creating and not (isinstance(data.get("repo_path"), str) and data["repo_path"].strip()):
        # The PRD screen groups and filters by repository, and processing needs one.
        raise Invalid("repo_path is required: the repository this PRD's tickets work on")
    if "repo_path" in data:
        repo = data["repo_path"]
        if not isinstance(repo, str):
            raise Invalid("repo_path must be text")
        repo = repo.strip()
        # An unknown "~user" stays as it stands (and is then refused as not absolute).
        expanded = Path(os.path.expanduser(repo))
        if not repo or not expanded.is_absolute():
            raise Invalid("repo_path must be an absolute path")
        out["repo_path"] = os.path.normpath(str(expanded))
    if "priority" in data:
        if isinstance(data["priority"], bool) or data["priority"] not in (1, 2, 3):
            raise Invalid("priority must be 1, 2 or 3")
        out["priority"] = data["priority"]
    if "status" in data:
        if data["status"] not in db.PRD_STATUSES:
            raise Invalid(f"status must be one of {', '.join(db.PRD_STATUSES)}")
        out["status"] = data["status"]
    return out


def create_prd(database: db.Database, data: dict) -> dict:
    fields = _fields(data, creating=True)
    if fields.get("status", "draft") != "draft":
        raise Invalid("A new PRD starts as a draft")
    stamp = db.now()
    with database.write() as conn:
        cursor = conn.execute(
            "INSERT INTO prds (title, priority, repo_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
            (fields["title"], fields.get("priority", 2), fields.get("repo_path", ""), stamp, stamp),
        )
        prd_id = cursor.lastrowid
        name = _write_body(prd_id, str(fields.get("body", "")))
        conn.execute("UPDATE prds SET body_path = ? WHERE id = ?", (name, prd_id))
    return get_prd(database, prd_id)


def patch_prd(database: db.Database, prd_id: int, data: dict) -> dict:
    fields = _fields(data, creating=False)
    target = fields.pop("status", None)
    body = fields.pop("body", None)
    current = get_prd(database, prd_id)
    if target is not None and target != current["status"]:
        if target == "running":
            if current["status"] not in ("draft", "paused"):
                raise Conflict(f"A PRD that is {current['status'].replace('_', ' ')} cannot be processed")
            if current["chain_error"]:
                raise Conflict(current["chain_error"])
        elif target == "paused":
            if current["status"] != "running":
                raise Conflict("Only a running PRD can be paused")
        else:
            raise Conflict("That status follows the PRD's tickets and cannot be set by hand")
    with database.write() as conn:
        if conn.execute("SELECT 1 FROM prds WHERE id = ?", (prd_id,)).fetchone() is None:
            raise NotFound(f"PRD {prd_id} not found")
        stamp = db.now()
        if fields:
            assignments = ", ".join(f"{key} = ?" for key in fields)
            conn.execute(f"UPDATE prds SET {assignments}, updated_at = ? WHERE id = ?",
                         (*fields.values(), stamp, prd_id))
        if body is not None:
            name = _write_body(prd_id, body)
            conn.execute("UPDATE prds SET body_path = ?, updated_at = ? WHERE id = ?", (name, stamp, prd_id))
        if target is not None and target != current["status"]:
            conn.execute("UPDATE prds SET status = ?, updated_at = ? WHERE id = ?", (target, stamp, prd_id))
            if target == "running":
                # The whole chain is queued; the worker takes each ticket only once its
                # dependencies are in review or done, so the order holds.
                conn.execute(
                    "UPDATE tickets SET status = 'ready', updated_at = ?,"
                    " retry_count = retry_count + (status = 'blocked')"
                    " WHERE prd_id = ? AND status IN ('backlog', 'blocked')",
                    (stamp, prd_id),
                )
    return get_prd(database, prd_id)
