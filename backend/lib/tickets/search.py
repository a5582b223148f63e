"""Ticket search: filtered, ordered and paged tickets with the facets of the result."""

from __future__ import annotations

import json

from backend.lib import db, search_index
from backend.lib.errors import Invalid
from backend.lib.tickets.rules import STATUS_LABELS
from backend.lib.tickets.shapes import LIST_COLUMNS, shape_rows

SEARCH_ORDERS = ("priority", "id", "created", "updated", "relevance")
SEARCH_DEFAULT_LIMIT = 200
SEARCH_MAX_LIMIT = 1000
SEARCH_TERMS_MAX = 12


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
        tickets = shape_rows(conn, rows)
    return {"tickets": tickets, "total": total, "facets": facets}


def tag_counts(database: db.Database) -> list[dict]:
    with database.read() as conn:
        return search_index.tag_counts(conn)
