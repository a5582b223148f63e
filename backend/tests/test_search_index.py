"""Indexed search gives the answers the scanning search gave, and its indexes stay in step.

``reference_search`` is the search as it was before the indexes: one scan of every
ticket with ``LIKE``. Generated tickets (mixed case, non-ASCII letters, ``LIKE`` and FTS
syntax in their text) are searched both ways and must agree exactly, after the writers
have changed, moved, retagged and deleted some of them.
"""

from __future__ import annotations

import json
import random
import sqlite3
import threading
from pathlib import Path
from urllib.parse import quote

import pytest

from apiclient import Server
from backend.lib import config, db, search_index, tickets
from backend.lib.tickets.search import SEARCH_TERMS_MAX

FIXTURES = Path(__file__).resolve().parent / "fixtures"
STATUSES = list(tickets.STATUS_LABELS)


def _escape_like(text: str) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def reference_search(conn, *, q="", tags=None, status=None, repo_path=None, limit=200, offset=0, order=None,
                     desc=False):
    """The scanning search: the page's ids, the total and the facets."""
    terms = (q or "").split()[:SEARCH_TERMS_MAX]
    tags = [t for t in (tags or []) if t]
    clauses, params, scores, score_params = [], [], [], []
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
    candidates = conn.execute(
        f"SELECT t.id, t.status, t.repo_path, t.priority, t.created_at, t.updated_at, ({score}) AS score"
        f" FROM tickets t {where}", (*score_params, *params)).fetchall()
    status_counts, repo_counts, matched = {}, {}, []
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
    tag_facet = [
        {"value": r[0], "count": r[1]}
        for r in conn.execute(
            "SELECT tag, COUNT(*) AS n FROM ticket_tags WHERE ticket_id IN (SELECT value FROM json_each(?))"
            " GROUP BY tag ORDER BY n DESC, tag", (json.dumps([row["id"] for row in matched]),))
    ]
    return {
        "ids": [row["id"] for row in matched[offset:offset + limit]],
        "total": len(matched),
        "facets": {
            "status": [{"value": s, "count": status_counts[s]} for s in STATUSES if s in status_counts],
            "repo_path": [{"value": r, "count": n}
                          for r, n in sorted(repo_counts.items(), key=lambda item: (-item[1], item[0]))],
            "tags": tag_facet,
        },
    }


def indexed_search(database, **arguments):
    found = tickets.search(database, **arguments)
    return {"ids": [t["id"] for t in found["tickets"]], "total": found["total"], "facets": found["facets"]}


# Words that mix case, non-ASCII letters whose case LIKE does not fold (É/é, the Kelvin
# sign beside K, dotted İ, ß), LIKE's wildcards and escape, and FTS query syntax.
WORDS = ["auth", "Login", "LOGOUT", "cache", "Café", "CAFÉ", "café", "Straße", "STRASSE", "\u212aelvin",
         "kelvin", "İstanbul", "istanbul", "100%", "snake_case", "back\\slash", '"quoted"', "NEAR(a", "b)",
         "a*b", "-not", "title:x", "col:umn", "((", "^start", "+plus", "émoji🙂", "ab", "x", "retry", "sync"]
TAGS = ["api", "API", "ui", "Bug", "infra", "café", "100%", "snake_case", "needs review", "NEAR"]
REPOS = ["/home/me/code/shop", "/home/me/code/café", "/srv/Repo_1", "/srv/repo%2"]


def _text(rng, n):
    return " ".join(rng.choice(WORDS) if rng.random() < 0.7 else rng.choice(WORDS)[1:] + rng.choice(WORDS)
                    for _ in range(n))


def _seed(database, rng, count):
    with database.write() as conn:
        for i in range(1, count + 1):
            status = rng.choice(STATUSES)
            stamp = f"2026-0{rng.randint(1, 9)}-1{rng.randint(0, 9)} 0{rng.randint(0, 9)}:00:00"
            conn.execute(
                "INSERT INTO tickets (title, instructions, status, priority, repo_path, created_at, updated_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                (_text(rng, rng.randint(1, 4)) + f" {i}", _text(rng, rng.randint(0, 30)), status,
                 rng.randint(1, 3), rng.choice(REPOS), stamp, stamp))
            conn.executemany("INSERT INTO ticket_tags (ticket_id, tag) VALUES (?, ?)",
                             [(i, tag) for tag in rng.sample(TAGS, rng.randint(0, 3))])


def _churn(database, rng, count):
    """Changes through the store's own writers and through raw statements, as the worker makes."""
    ids = list(range(1, count + 1))
    rng.shuffle(ids)
    for ticket_id in ids[:60]:
        tickets.patch_ticket(database, ticket_id, {"title": _text(rng, 2), "tags": rng.sample(TAGS, 2),
                                                   "instructions": _text(rng, 5)})
    with database.write() as conn:
        for ticket_id in ids[60:160]:
            conn.execute("UPDATE tickets SET status = ?, repo_path = ? WHERE id = ?",
                         (rng.choice(STATUSES), rng.choice(REPOS), ticket_id))
        for ticket_id in ids[160:200]:
            conn.execute("DELETE FROM tickets WHERE id = ?", (ticket_id,))
        for ticket_id in ids[200:230]:
            conn.execute("DELETE FROM ticket_tags WHERE ticket_id = ?", (ticket_id,))
        conn.execute("UPDATE ticket_tags SET tag = 'renamed' WHERE tag = 'ui'")
        # Rows that REPLACE removes leave the indexes too.
        for ticket_id in ids[230:240]:
            conn.execute("INSERT OR REPLACE INTO ticket_tags (ticket_id, tag) VALUES (?, 'api')", (ticket_id,))
        for ticket_id in ids[240:245]:
            conn.execute("INSERT OR REPLACE INTO tickets (id, title, status, repo_path, created_at, updated_at)"
                         " VALUES (?, 'replaced login', 'ready', ?, '2026-05-05 00:00:00', '2026-05-05 00:00:00')",
                         (ticket_id, rng.choice(REPOS)))


def _query(rng):
    terms = []
    for _ in range(rng.choice([0, 1, 1, 1, 2, 3])):
        word = rng.choice(WORDS + TAGS)
        start = rng.randint(0, max(0, len(word) - 1))
        term = word[start:start + rng.randint(1, 7)]
        roll = rng.random()
        if roll < 0.15:
            term = term.upper()
        elif roll < 0.3:
            term = term.lower()
        elif roll < 0.4:
            term = rng.choice(["#", ""]) + str(rng.randint(1, 400))
        terms.append(term.replace(" ", "") or "a")
    return {
        "q": " ".join(terms),
        "tags": rng.sample(TAGS + ["renamed", "absent"], rng.choice([0, 0, 0, 1, 2])),
        "status": rng.choice([None, None, *STATUSES]),
        "repo_path": rng.choice([None, None, None, *REPOS, "/nowhere"]),
        "limit": rng.choice([1, 7, 50, 200, 1000]),
        "offset": rng.choice([0, 0, 3, 40]),
        "order": rng.choice([None, None, *tickets.SEARCH_ORDERS]),
        "desc": rng.random() < 0.5,
    }


@pytest.fixture()
def database(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    opened = db.open_db()
    yield opened
    opened.close()


def _check_indexes(conn):
    """The indexes against what they index, recounted from scratch."""
    conn.execute("INSERT INTO ticket_text (ticket_text, rank) VALUES ('integrity-check', 1)")
    facets = conn.execute("SELECT status, repo_path, n FROM ticket_facets ORDER BY 1, 2").fetchall()
    assert [tuple(r) for r in facets] == [tuple(r) for r in conn.execute(
        "SELECT status, repo_path, COUNT(*) FROM tickets GROUP BY 1, 2 ORDER BY 1, 2")]
    tag_facets = conn.execute("SELECT tag, status, repo_path, n FROM ticket_tag_facets ORDER BY 1, 2, 3").fetchall()
    assert [tuple(r) for r in tag_facets] == [tuple(r) for r in conn.execute(
        "SELECT g.tag, t.status, t.repo_path, COUNT(*) FROM ticket_tags g JOIN tickets t ON t.id = g.ticket_id"
        " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")]


# Common terms (COMMON_HITS) make a tag filter the start of the search instead of the
# text index; both starts must give the same answers.
@pytest.mark.parametrize("common_hits", [search_index.COMMON_HITS, 3])
def test_indexed_search_answers_as_the_scan_did(database, monkeypatch, common_hits):
    monkeypatch.setattr(search_index, "COMMON_HITS", common_hits)
    rng = random.Random(17)
    count = 3000
    _seed(database, rng, count)
    _churn(database, rng, count)
    with database.write() as conn:
        _check_indexes(conn)
    for attempt in range(400):
        arguments = _query(rng)
        with database.read() as conn:
            expected = reference_search(conn, **arguments)
        assert indexed_search(database, **arguments) == expected, (attempt, arguments)
    with database.read() as conn:
        assert tickets.tag_counts(database) == [
            {"tag": r[0], "count": r[1]}
            for r in conn.execute("SELECT tag, COUNT(*) AS n FROM ticket_tags GROUP BY tag ORDER BY n DESC, tag")]


# Query syntax of the full-text index is searched as plain characters, never parsed.
FTS_SYNTAX = ['"', '""', '"unbalanced', "NEAR(a b)", "NEAR", "a*", "*", "-not", "- x", "title:x",
              "instructions : auth", "{title}:x", "((", "(a OR b", "a AND", "OR", "NOT x", "^start",
              "+plus", "col:umn", "100%", "snake_case", "\\", "'", "x\x00y", "🙂🙂🙂"]


@pytest.mark.parametrize("q", FTS_SYNTAX)
def test_query_syntax_is_searched_as_words(database, q):
    _seed(database, random.Random(3), 200)
    with database.read() as conn:
        expected = reference_search(conn, q=q)
    assert indexed_search(database, q=q) == expected


def test_syntax_queries_through_the_api_are_answered(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    server = Server()
    try:
        made = server.ticket(title='Fix "NEAR(a b)" and col:umn -not', tags=["api"])
        for q in FTS_SYNTAX[:-2] + ['"NEAR(a', "col:umn", "-not"]:
            answer = server.get("/api/tickets/search?q=" + quote(q))
            assert answer.status == 200, (q, answer)
        assert [t["id"] for t in server.get("/api/tickets/search?q=" + quote('"NEAR(a')).json["tickets"]] == [made["id"]]
    finally:
        server.close()


def test_a_database_written_before_the_indexes_upgrades_in_place(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    path = config.db_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    old = sqlite3.connect(path)
    old.executescript((FIXTURES / "database_before_search_index.sql").read_text(encoding="utf-8"))
    # Every column the old database had, in every table a user's work lives in; later
    # migrations may add columns beside them.
    columns = {table: ", ".join(row[1] for row in old.execute(f"PRAGMA table_info({table})"))
               for table in ("tickets", "ticket_tags", "dependencies", "comments", "runs", "prds")}
    before = {table: old.execute(f"SELECT {names} FROM {table} ORDER BY 1, 2").fetchall()
              for table, names in columns.items()}
    old_version = old.execute("PRAGMA user_version").fetchone()[0]
    old.close()
    assert old_version < len(db.MIGRATIONS)

    database = db.open_db()
    try:
        with database.read() as conn:
            assert conn.execute("PRAGMA user_version").fetchone()[0] == len(db.MIGRATIONS)
            for table, rows in before.items():
                assert [tuple(r) for r in conn.execute(
                    f"SELECT {columns[table]} FROM {table} ORDER BY 1, 2")] == rows, table
        with database.write() as conn:
            _check_indexes(conn)
        for arguments in [{"q": "login"}, {"q": "CAFÉ"}, {"q": "café"}, {"q": "near(a"}, {"q": "100%"},
                          {"q": "auth"}, {"tags": ["auth"]}, {"status": "backlog"}, {"q": "#3"},
                          {"repo_path": "/home/me/code/café"}, {}]:
            with database.read() as conn:
                expected = reference_search(conn, **arguments)
            assert indexed_search(database, **arguments) == expected, arguments
        assert indexed_search(database, q="safari")["ids"] == [1]
        # The upgraded database keeps its indexes in step with later writes.
        tickets.patch_ticket(database, 3, {"title": "Retry flaky imports", "tags": ["io"]})
        assert indexed_search(database, q="imports")["ids"] == [3]
        assert indexed_search(database, q="exports")["ids"] == []
        assert indexed_search(database, tags=["io"])["facets"]["status"] == [{"value": "backlog", "count": 1}]
    finally:
        database.close()


def test_opening_waits_for_another_process_building_the_indexes(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(db, "BUSY_TIMEOUT_MS", 100)
    monkeypatch.setattr(db, "MIGRATION_WAIT_MS", 30_000)
    path = config.db_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    old = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    old.executescript((FIXTURES / "database_before_search_index.sql").read_text(encoding="utf-8"))
    old.execute("PRAGMA journal_mode = WAL")
    # Stands in for a process that is still building the indexes: it holds the write lock
    # far longer than the ordinary busy timeout.
    old.execute("BEGIN IMMEDIATE")
    released = threading.Timer(1.0, lambda: old.execute("COMMIT"))
    released.start()
    try:
        database = db.open_db()
    finally:
        released.join()
        old.close()
    try:
        assert indexed_search(database, q="safari")["ids"] == [1]
    finally:
        database.close()
