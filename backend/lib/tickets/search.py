"""Ticket search: filtered, ordered and paged tickets with the facets of the result."""

from __future__ import annotations

import json

from backend.lib import db
from backend.lib.errors import Invalid
from backend.lib.tickets.rules import STATUS_LABELS
from backend.lib.tickets.shapes import LIST_COLUMNS, shape_rows

SEARCH_ORDERS = ("priority", "id", "created", "updated", "relevance")
SEARCH_DEFAULT_LIMIT = 200
SEARCH_MAX_LIMIT = 1000
SEARCH_TERMS_MAX = 12


def _escape_like(text: str) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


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

    The text match runs once, as a single scan that also yields each candidate's status,
    repository and sort keys; facets, ordering and paging are then done on that small
    list, and only the page's rows are read in full.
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

    clauses: list[str] = []
    params: list[object] = []
    scores: list[str] = []
    score_params: list[object] = []
    for term in terms:
        pattern = f"%{_escape_like(term)}%"
        number = term.lstrip("#")
        number_id = int(number) if number.isdigit() and len(number) < 18 else -1
        tag_hit = ("EXISTS (SELECT 1 FROM ticket_tags x WHERE x.ticket_id = t.id"
                   " AND x.tag LIKE ? ESCAPE '\\')")
        clauses.append(f"(t.title LIKE ? ESCAPE '\\' OR t.instructions LIKE ? ESCAPE '\\' OR t.id = ?"
                       f" OR {tag_hit})")
        params += [pattern, pattern, number_id, pattern]
        scores.append(f"(CASE WHEN t.id = ? THEN 100 ELSE 0 END"
                      f" + CASE WHEN t.title LIKE ? ESCAPE '\\' THEN 10 ELSE 0 END"
                      f" + CASE WHEN {tag_hit} THEN 5 ELSE 0 END"
                      f" + CASE WHEN t.instructions LIKE ? ESCAPE '\\' THEN 1 ELSE 0 END)")
        score_params += [number_id, pattern, pattern, pattern]
    for tag in tags:
        clauses.append("EXISTS (SELECT 1 FROM ticket_tags g WHERE g.ticket_id = t.id AND g.tag = ?)")
        params.append(tag)
    where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
    score = " + ".join(scores) if scores else "0"

    with database.read() as conn:
        candidates = conn.execute(
            f"SELECT t.id, t.status, t.repo_path, t.priority, t.created_at, t.updated_at, ({score}) AS score"
            f" FROM tickets t {where}",
            (*score_params, *params),
        ).fetchall()

        status_counts: dict[str, int] = {}
        repo_counts: dict[str, int] = {}
        matched = []
        for row in candidates:
            status_ok = status is None or row["status"] == status
            repo_ok = repo_path is None or row["repo_path"] == repo_path
            if repo_ok:
                status_counts[row["status"]] = status_counts.get(row["status"], 0) + 1
            if status_ok:
                repo_counts[row["repo_path"]] = repo_counts.get(row["repo_path"], 0) + 1
            if status_ok and repo_ok:
                matched.append(row)

        if order == "priority":
            matched.sort(key=lambda r: (-r["priority"] if desc else r["priority"], -r["id"]))
        elif order == "id":
            matched.sort(key=lambda r: r["id"], reverse=desc)
        elif order == "created":
            matched.sort(key=lambda r: (r["created_at"], r["id"]), reverse=desc)
        elif order == "updated":
            matched.sort(key=lambda r: (r["updated_at"], r["id"]), reverse=desc)
        elif terms:
            matched.sort(key=lambda r: (-r["score"], r["priority"], -r["id"]))
        else:
            matched.sort(key=lambda r: -r["id"])
        page_ids = [row["id"] for row in matched[offset:offset + limit]]

        rows = conn.execute(
            f"SELECT {LIST_COLUMNS} FROM tickets WHERE id IN (SELECT value FROM json_each(?))",
            (json.dumps(page_ids),),
        ).fetchall()
        position = {ticket_id: index for index, ticket_id in enumerate(page_ids)}
        rows.sort(key=lambda r: position[r["id"]])
        tickets = shape_rows(conn, rows)
        tag_facet = [
            {"value": r[0], "count": r[1]}
            for r in conn.execute(
                "SELECT tag, COUNT(*) AS n FROM ticket_tags WHERE ticket_id IN (SELECT value FROM json_each(?))"
                " GROUP BY tag ORDER BY n DESC, tag",
                (json.dumps([row["id"] for row in matched]),),
            )
        ]
    statuses = list(STATUS_LABELS)
    return {
        "tickets": tickets,
        "total": len(matched),
        "facets": {
            "status": [{"value": s, "count": status_counts[s]} for s in statuses if s in status_counts],
            "repo_path": [{"value": r, "count": n}
                          for r, n in sorted(repo_counts.items(), key=lambda item: (-item[1], item[0]))],
            "tags": tag_facet,
        },
    }


def tag_counts(database: db.Database) -> list[dict]:
    with database.read() as conn:
        return [
            {"tag": r[0], "count": r[1]}
            for r in conn.execute(
                "SELECT tag, COUNT(*) AS n FROM ticket_tags GROUP BY tag ORDER BY n DESC, tag"
            )
        ]

