"""The voice conversation's history: turns in SQLite, paged newest first for the board.

A turn is what one side said. A reply may offer choices (`options`); the choice taken is
recorded on that reply as its `answer`, and the reply's `pending` action (what a choice
will do, for the built-in assistant) is kept with it so a reconnected session can
still act on the answer. Clearing removes every turn: the next one starts a new
conversation.
"""

from __future__ import annotations

import json

from backend.lib import db

PAGE_SIZE = 50
PAGE_MAX = 200


def _shape(row) -> dict:
    turn = {"id": row["id"], "who": row["who"], "text": row["text"], "at": row["created_at"]}
    if row["options"]:
        try:
            options = json.loads(row["options"])
        except ValueError:
            options = None
        if isinstance(options, list) and options:
            turn["options"] = [str(o) for o in options]
    if row["answer"] is not None:
        turn["answer"] = row["answer"]
    if row["kind"]:
        turn["kind"] = row["kind"]
    return turn


def add(database: db.Database, who: str, text: str, *, options: list[str] | None = None,
        kind: str | None = None, pending: dict | None = None) -> int:
    with database.write() as conn:
        cursor = conn.execute(
            "INSERT INTO voice_turns (who, text, options, kind, pending, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (who, text, json.dumps(options) if options else None, kind,
             json.dumps(pending) if pending else None, db.now()),
        )
        return int(cursor.lastrowid)


def page(database: db.Database, before: int | None = None, limit: int = PAGE_SIZE) -> dict:
    """Up to `limit` turns before the id `before` (or the latest), oldest first."""
    limit = max(1, min(limit, PAGE_MAX))
    with database.read() as conn:
        if before is None:
            rows = conn.execute("SELECT * FROM voice_turns ORDER BY id DESC LIMIT ?", (limit + 1,)).fetchall()
        else:
            rows = conn.execute("SELECT * FROM voice_turns WHERE id < ? ORDER BY id DESC LIMIT ?",
                                (before, limit + 1)).fetchall()
    has_more = len(rows) > limit
    return {"turns": [_shape(r) for r in reversed(rows[:limit])], "has_more": has_more}


def recent(database: db.Database, count: int) -> list[dict]:
    return page(database, None, count)["turns"]


def clear(database: db.Database) -> dict:
    with database.write() as conn:
        removed = conn.execute("DELETE FROM voice_turns").rowcount
    return {"cleared": removed}


def open_offer(database: db.Database) -> tuple[int, list[str], dict | None] | None:
    """The latest reply, when it offered choices and none has been taken yet."""
    with database.read() as conn:
        row = conn.execute(
            "SELECT * FROM voice_turns WHERE who = 'brindle' ORDER BY id DESC LIMIT 1").fetchone()
    if row is None or row["answer"] is not None:
        return None
    options = _shape(row).get("options")
    if not options:
        return None
    pending = None
    if row["pending"]:
        try:
            pending = json.loads(row["pending"])
        except ValueError:
            pending = None
    return row["id"], options, pending if isinstance(pending, dict) else None


def take_answer(database: db.Database, turn_id: int, answer: str) -> bool:
    """Records the answer on the reply unless one was recorded already."""
    with database.write() as conn:
        return conn.execute("UPDATE voice_turns SET answer = ? WHERE id = ? AND answer IS NULL",
                            (answer, turn_id)).rowcount == 1
