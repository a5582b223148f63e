"""Indexes that let ticket search and its facets answer without reading every ticket.

Three structures, all kept in step by triggers, so that whatever writes a ticket (the
API, the worker, the MCP server, a test) changes them in the same transaction:

- ``ticket_text``: an FTS5 trigram index over each ticket's title and instructions. It
  is an external-content table over the view ``ticket_text_source``, which stores
  nothing twice. The text is indexed after SQLite's own ``lower()``, which folds ASCII
  letters only, and the tokenizer is case-sensitive: "contains the lower-cased term"
  is then exactly what ``LIKE '%term%'`` answers, non-ASCII letters included, so the
  index never misses a ticket that the LIKE test would match.
- ``ticket_facets``: how many tickets each (status, repository) pair holds.
- ``ticket_tag_facets``: how many tickets of each (status, repository) pair carry a tag.

The indexes only choose which tickets a search looks at (the rarest term's hits, or the
smallest tag's tickets); every term is still checked on those with ``LIKE``, so the
answers are those of a scan. Search terms are only ever handed to FTS5 as one quoted
string, so quotes, ``NEAR``, ``*``, ``-``, column filters and parentheses are searched as
the characters they are. A trigram index cannot look up a term shorter than three
characters; such terms only narrow the tickets the other terms and tags chose (all of
them, when nothing else narrows the search). A search without terms or tags answers its
counts from the facet tables alone.
"""

from __future__ import annotations

import json
import sqlite3

STATUS_ORDER = ("backlog", "ready", "in_progress", "in_review", "blocked", "done")
# The shortest term the trigram index can look up.
TRIGRAM = 3


def _bump(table: str, columns: str, values: str, delta: int) -> str:
    return (f"INSERT INTO {table} ({columns}, n) {values} "
            f"ON CONFLICT ({columns}) DO UPDATE SET n = n + ({delta})")


def _facet_change(ref: str, delta: int) -> list[str]:
    """Statements that add ``delta`` to the counts of the ticket ``ref`` (old or new)."""
    return [
        _bump("ticket_facets", "status, repo_path",
              f"VALUES ({ref}.status, {ref}.repo_path, {delta})", delta) + ";",
        # "WHERE true" keeps SQLite from reading ON CONFLICT as a join constraint.
        _bump("ticket_tag_facets", "tag, status, repo_path",
              f"SELECT tag, {ref}.status, {ref}.repo_path, {delta} FROM ticket_tags"
              f" WHERE ticket_id = {ref}.id AND true", delta) + ";",
    ]


_PRUNE = ("DELETE FROM ticket_facets WHERE n = 0;"
          " DELETE FROM ticket_tag_facets WHERE n = 0;")

# Appended to the store's migrations; never edit once shipped.
MIGRATION: list[str] = [
    "CREATE VIEW ticket_text_source AS"
    " SELECT id, lower(title) AS title, lower(instructions) AS instructions FROM tickets",
    "CREATE VIRTUAL TABLE ticket_text USING fts5(title, instructions,"
    " content='ticket_text_source', content_rowid='id', tokenize='trigram case_sensitive 1')",
    """CREATE TABLE ticket_facets (
        status    TEXT NOT NULL,
        repo_path TEXT NOT NULL,
        n         INTEGER NOT NULL,
        PRIMARY KEY (status, repo_path)
    ) WITHOUT ROWID""",
    "CREATE INDEX ticket_facets_repo ON ticket_facets(repo_path, status)",
    """CREATE TABLE ticket_tag_facets (
        tag       TEXT NOT NULL,
        status    TEXT NOT NULL,
        repo_path TEXT NOT NULL,
        n         INTEGER NOT NULL,
        PRIMARY KEY (tag, status, repo_path)
    ) WITHOUT ROWID""",
    "CREATE INDEX ticket_tag_facets_status ON ticket_tag_facets(status, repo_path)",
    # Text: a new, changed or deleted ticket updates its index entry.
    """CREATE TRIGGER ticket_text_insert AFTER INSERT ON tickets BEGIN
        INSERT INTO ticket_text (rowid, title, instructions)
        VALUES (new.id, lower(new.title), lower(new.instructions));
    END""",
    """CREATE TRIGGER ticket_text_update AFTER UPDATE OF id, title, instructions ON tickets
    WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.instructions IS NOT new.instructions
    BEGIN
        INSERT INTO ticket_text (ticket_text, rowid, title, instructions)
        VALUES ('delete', old.id, lower(old.title), lower(old.instructions));
        INSERT INTO ticket_text (rowid, title, instructions)
        VALUES (new.id, lower(new.title), lower(new.instructions));
    END""",
    """CREATE TRIGGER ticket_text_delete AFTER DELETE ON tickets BEGIN
        INSERT INTO ticket_text (ticket_text, rowid, title, instructions)
        VALUES ('delete', old.id, lower(old.title), lower(old.instructions));
    END""",
    # Facets. A new ticket has no tags yet; its tags count as they are inserted.
    f"""CREATE TRIGGER ticket_facets_insert AFTER INSERT ON tickets BEGIN
        {_facet_change("new", 1)[0]}
    END""",
    f"""CREATE TRIGGER ticket_facets_move AFTER UPDATE OF status, repo_path ON tickets
    WHEN old.status IS NOT new.status OR old.repo_path IS NOT new.repo_path
    BEGIN
        {" ".join(_facet_change("old", -1))}
        {" ".join(_facet_change("new", 1))}
        {_PRUNE}
    END""",
    # Before the delete, while the ticket's tags are still there: the cascade removes the
    # tags after the ticket row is gone, and the tag trigger below then finds no ticket.
    f"""CREATE TRIGGER ticket_facets_delete BEFORE DELETE ON tickets BEGIN
        {" ".join(_facet_change("old", -1))}
        {_PRUNE}
    END""",
    f"""CREATE TRIGGER ticket_tag_facets_insert AFTER INSERT ON ticket_tags BEGIN
        {_bump("ticket_tag_facets", "tag, status, repo_path",
               "SELECT new.tag, status, repo_path, 1 FROM tickets WHERE id = new.ticket_id AND true", 1)};
    END""",
    f"""CREATE TRIGGER ticket_tag_facets_delete AFTER DELETE ON ticket_tags BEGIN
        {_bump("ticket_tag_facets", "tag, status, repo_path",
               "SELECT old.tag, status, repo_path, -1 FROM tickets WHERE id = old.ticket_id AND true", -1)};
        DELETE FROM ticket_tag_facets WHERE n = 0;
    END""",
    f"""CREATE TRIGGER ticket_tag_facets_update AFTER UPDATE ON ticket_tags BEGIN
        {_bump("ticket_tag_facets", "tag, status, repo_path",
               "SELECT old.tag, status, repo_path, -1 FROM tickets WHERE id = old.ticket_id AND true", -1)};
        {_bump("ticket_tag_facets", "tag, status, repo_path",
               "SELECT new.tag, status, repo_path, 1 FROM tickets WHERE id = new.ticket_id AND true", 1)};
        DELETE FROM ticket_tag_facets WHERE n = 0;
    END""",
    # Existing databases: index what is already there.
    "INSERT INTO ticket_text (ticket_text) VALUES ('rebuild')",
    "INSERT INTO ticket_facets (status, repo_path, n)"
    " SELECT status, repo_path, COUNT(*) FROM tickets GROUP BY status, repo_path",
    "INSERT INTO ticket_tag_facets (tag, status, repo_path, n)"
    " SELECT g.tag, t.status, t.repo_path, COUNT(*) FROM ticket_tags g JOIN tickets t ON t.id = g.ticket_id"
    " GROUP BY g.tag, t.status, t.repo_path",
]


def _escape_like(text: str) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _indexable(term: str) -> bool:
    # A NUL would end the text early for the tokenizer but not for LIKE.
    return len(term) >= TRIGRAM and "\0" not in term


# SQLite's lower() folds ASCII letters only; the index holds text folded that way.
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
# A term with at least this many index hits is common: the index is no better a start
# than a tag filter, and counting further would cost as much as the search.
COMMON_HITS = 2000
_TITLE_HIT = "t.title LIKE ? ESCAPE '\\'"
_INSTRUCTIONS_HIT = "t.instructions LIKE ? ESCAPE '\\'"
_TAG_HIT = "EXISTS (SELECT 1 FROM ticket_tags x WHERE x.ticket_id = t.id AND x.tag IN (SELECT value FROM json_each(?)))"


def _phrase(term: str) -> str:
    """The term as one FTS5 string: double quotes doubled, nothing else is syntax."""
    return '"' + term.translate(_ASCII_LOWER).replace('"', '""') + '"'


def _number(term: str) -> int:
    number = term.lstrip("#")
    return int(number) if number.isdigit() and len(number) < 18 else -1


def _order_by(order: str | None, desc: bool, ranked: bool) -> str:
    if order == "priority":
        return "priority DESC, id DESC" if desc else "priority, id DESC"
    if order == "id":
        return "id DESC" if desc else "id"
    if order in ("created", "updated"):
        column = f"{order}_at"
        return f"{column} DESC, id DESC" if desc else f"{column}, id"
    if ranked:
        return "score DESC, priority, id DESC"
    return "id DESC"


def _hits(conn: sqlite3.Connection, term: str) -> int:
    """How many tickets hold the term in their text, counted up to COMMON_HITS."""
    return conn.execute(
        "SELECT COUNT(*) FROM (SELECT 1 FROM ticket_text WHERE ticket_text MATCH ? LIMIT ?)",
        (_phrase(term), COMMON_HITS)).fetchone()[0]


def _tag_size(conn: sqlite3.Connection, tag: str) -> int:
    return conn.execute("SELECT COALESCE(SUM(n), 0) FROM ticket_tag_facets WHERE tag = ?", (tag,)).fetchone()[0]


def _matching_tags(conn: sqlite3.Connection, pattern: str) -> str:
    """The tags in use that LIKE ``pattern``, as a JSON list: a term's tag hits are then
    looked up by value instead of matching every ticket's tags again."""
    return json.dumps([row[0] for row in conn.execute(
        "SELECT DISTINCT tag FROM ticket_tag_facets WHERE tag LIKE ? ESCAPE '\\'", (pattern,))])


def _driver(conn, terms: list[str], tags: list[str], tag_lists: dict[str, str]) -> tuple[str, list[object], str | None]:
    """The smallest set of ticket ids known to hold every match, as SQL and parameters.

    Whatever the start, every term is then checked on each candidate with LIKE, as it
    always was; the indexes only choose which tickets are looked at.
    """
    indexed = sorted(((_hits(conn, term), term) for term in terms if _indexable(term)))
    tag_start = min(((_tag_size(conn, tag), tag) for tag in tags), default=None)
    if indexed and (indexed[0][0] < COMMON_HITS or tag_start is None):
        # Every match holds each indexed term in its text, or in a tag, or as its number.
        # The rarest term goes first, so that the index skips through the others.
        sql = ["SELECT rowid FROM ticket_text WHERE ticket_text MATCH ?"]
        params: list[object] = [" AND ".join(_phrase(term) for _, term in indexed)]
        for _, term in indexed:
            sql.append("SELECT ticket_id FROM ticket_tags WHERE tag IN (SELECT value FROM json_each(?))")
            sql.append("SELECT ?")
            params += [tag_lists[term], _number(term)]
        return " UNION ".join(sql), params, None
    if tag_start is not None:
        return "SELECT ticket_id FROM ticket_tags WHERE tag = ?", [tag_start[1]], tag_start[1]
    return "", [], None


def search(
    conn: sqlite3.Connection,
    *,
    terms: list[str],
    tags: list[str],
    status: str | None,
    repo_path: str | None,
    limit: int,
    offset: int,
    order: str | None,
    desc: bool,
) -> tuple[list[int], int, dict]:
    """The page's ticket ids in order, the total and the facets, for checked arguments.

    Each term must appear in the title, the instructions or a tag, or be the ticket's
    number; without an ``order`` terms rank by relevance (number, then title, tag and
    instructions hits), and no terms list newest first. The status and repository facets
    ignore their own filter; the tag facet counts within the whole result.
    """
    ranked = bool(terms) and order in (None, "relevance")
    if not terms and not tags:
        return _browse(conn, status, repo_path, limit, offset, _order_by(order, desc, False))

    tag_lists = {term: _matching_tags(conn, f"%{_escape_like(term)}%") for term in terms}
    driver, driver_params, driving_tag = _driver(conn, terms, tags, tag_lists)
    clauses: list[str] = [f"t.id IN ({driver})"] if driver else []
    params: list[object] = list(driver_params)
    for tag in tags:
        if tag != driving_tag:
            clauses.append("EXISTS (SELECT 1 FROM ticket_tags g WHERE g.ticket_id = t.id AND g.tag = ?)")
            params.append(tag)

    def tag_hit(term: str) -> tuple[str, list[object]]:
        # No tag in use matches: nothing to look up per ticket.
        return (_TAG_HIT, [tag_lists[term]]) if tag_lists[term] != "[]" else ("0", [])

    patterns = [(f"%{_escape_like(term)}%", _number(term), *tag_hit(term)) for term in terms]
    if ranked:
        # Each hit is worked out once and kept, for the match and for the score.
        flags = ", ".join(f"{_TITLE_HIT} AS ti{i}, {_INSTRUCTIONS_HIT} AS ins{i}, {hit} AS tg{i}, t.id = ? AS nb{i}"
                          for i, (_, _, hit, _) in enumerate(patterns))
        flag_params = [value for pattern, number, _, hit_params in patterns
                       for value in (pattern, pattern, *hit_params, number)]
        matched = " AND ".join(f"(ti{i} OR ins{i} OR tg{i} OR nb{i})" for i in range(len(terms)))
        score = " + ".join(f"100 * nb{i} + 10 * ti{i} + 5 * tg{i} + ins{i}" for i in range(len(terms)))
        found = f"""
            flagged AS MATERIALIZED (
                SELECT t.id, t.status, t.repo_path, t.priority, t.created_at, t.updated_at, {flags}
                FROM tickets t WHERE {" AND ".join(clauses) or "1"}
            ),
            found AS NOT MATERIALIZED (
                SELECT id, status, repo_path, priority, created_at, updated_at, {score} AS score
                FROM flagged WHERE {matched}
            )"""
        found_params = [*flag_params, *params]
    else:
        for pattern, number, hit, hit_params in patterns:
            clauses.append(f"({_TITLE_HIT} OR {_INSTRUCTIONS_HIT} OR t.id = ? OR {hit})")
            params += [pattern, pattern, number, *hit_params]
        found = f"""
            found AS MATERIALIZED (
                SELECT t.id, t.status, t.repo_path, t.priority, t.created_at, t.updated_at
                FROM tickets t WHERE {" AND ".join(clauses) or "1"}
            )"""
        found_params = params

    status_ok = "status = ?" if status is not None else "1"
    repo_ok = "repo_path = ?" if repo_path is not None else "1"
    status_param = [status] if status is not None else []
    repo_param = [repo_path] if repo_path is not None else []
    sql = f"""
        WITH {found},
        kept AS NOT MATERIALIZED (SELECT * FROM found WHERE {status_ok} AND {repo_ok})
        SELECT 0, status, COUNT(*) FROM found WHERE {repo_ok} GROUP BY status
        UNION ALL SELECT 1, repo_path, COUNT(*) FROM found WHERE {status_ok} GROUP BY repo_path
        UNION ALL SELECT 2, g.tag, COUNT(*) FROM kept JOIN ticket_tags g ON g.ticket_id = kept.id GROUP BY g.tag
        UNION ALL SELECT 3, NULL, COUNT(*) FROM kept
        UNION ALL SELECT * FROM (SELECT 4, id, NULL FROM kept ORDER BY {_order_by(order, desc, ranked)}
                                 LIMIT ? OFFSET ?)
    """
    rows = conn.execute(sql, (*found_params, *status_param, *repo_param, *repo_param, *status_param,
                              limit, offset)).fetchall()
    buckets: dict[int, list[tuple]] = {0: [], 1: [], 2: [], 3: [], 4: []}
    for kind, value, count in rows:
        buckets[kind].append((value, count))
    page = [value for value, _ in buckets[4]]
    total = buckets[3][0][1] if buckets[3] else 0
    return page, total, _facets(buckets[0], buckets[1], buckets[2])


def _facets(statuses, repos, tags) -> dict:
    status_counts = dict(statuses)
    return {
        "status": [{"value": s, "count": status_counts[s]} for s in STATUS_ORDER if status_counts.get(s)],
        "repo_path": [{"value": r, "count": n} for r, n in sorted(repos, key=lambda item: (-item[1], item[0])) if n],
        "tags": [{"value": t, "count": n} for t, n in sorted(tags, key=lambda item: (-item[1], item[0])) if n],
    }


def _browse(conn, status, repo_path, limit, offset, order_by) -> tuple[list[int], int, dict]:
    """No terms and no tags: every count comes from the facet tables, and the page from
    the ticket indexes."""
    status_where, status_param = ("status = ?", [status]) if status is not None else ("1", [])
    repo_where, repo_param = ("repo_path = ?", [repo_path]) if repo_path is not None else ("1", [])
    statuses = conn.execute(
        f"SELECT status, SUM(n) FROM ticket_facets WHERE {repo_where} GROUP BY status", repo_param).fetchall()
    repos = conn.execute(
        f"SELECT repo_path, SUM(n) FROM ticket_facets WHERE {status_where} GROUP BY repo_path",
        status_param).fetchall()
    tags = conn.execute(
        f"SELECT tag, SUM(n) FROM ticket_tag_facets WHERE {status_where} AND {repo_where} GROUP BY tag",
        (*status_param, *repo_param)).fetchall()
    total = conn.execute(
        f"SELECT COALESCE(SUM(n), 0) FROM ticket_facets WHERE {status_where} AND {repo_where}",
        (*status_param, *repo_param)).fetchone()[0]
    page = [row[0] for row in conn.execute(
        f"SELECT id FROM tickets WHERE {status_where} AND {repo_where} ORDER BY {order_by} LIMIT ? OFFSET ?",
        (*status_param, *repo_param, limit, offset))]
    return page, total, _facets(statuses, repos, tags)


def status_totals(conn: sqlite3.Connection) -> dict[str, int]:
    """How many tickets each status holds, from the counts rather than the tickets."""
    return {status: n for status, n in conn.execute(
        "SELECT status, SUM(n) FROM ticket_facets GROUP BY status") if n}


def tag_counts(conn: sqlite3.Connection) -> list[dict]:
    """Every tag in use with the number of tickets carrying it, most used first."""
    rows = conn.execute("SELECT tag, SUM(n) FROM ticket_tag_facets GROUP BY tag").fetchall()
    return [{"tag": t, "count": n} for t, n in sorted(rows, key=lambda item: (-item[1], item[0])) if n]
