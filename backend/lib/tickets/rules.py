"""The moves a user may make by hand, and the dependency rules the board relies on.

These hold for every client (the board, the MCP tools): "ready only when every
dependency has started", no dependency cycles, and no moving a ticket that is being
worked on. The worker changes statuses on its own terms (starting, finishing and
failing runs) and does not come through these rules.
"""

from __future__ import annotations

from collections import deque

from backend.lib.errors import Conflict, Invalid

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
# A dependency no longer holds a ticket back once it reaches one of these.
FINISHED_FOR_DEPENDENTS = ("in_review", "done")

BEING_WORKED_ON = "Being worked on — cancel it first"
SESSION_HELD = (
    "This ticket has already run and holds that agent's session. Cancel it to clear the "
    "session and send it back to the backlog, then pick another agent."
)


def started(conn, ticket_id: int, status: str) -> bool:
    """A ticket has started once the worker picked it up, whatever happened next."""
    if status in ("in_progress", "in_review", "done"):
        return True
    return conn.execute("SELECT 1 FROM runs WHERE ticket_id = ? LIMIT 1", (ticket_id,)).fetchone() is not None


def unstarted_dependencies(conn, ticket_id: int) -> list[int]:
    rows = conn.execute(
        "SELECT t.id, t.status FROM dependencies d JOIN tickets t ON t.id = d.depends_on"
        " WHERE d.ticket_id = ? ORDER BY t.id",
        (ticket_id,),
    ).fetchall()
    return [row["id"] for row in rows if not started(conn, row["id"], row["status"])]


def ids_text(ids: list[int]) -> str:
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
        waiting = unstarted_dependencies(conn, row["id"])
        if waiting:
            verb = "has" if len(waiting) == 1 else "have"
            raise Conflict(f"Can't move to ready until {ids_text(waiting)} {verb} started")


def would_cycle(conn, ticket_id: int, new_deps: list[int]) -> list[int] | None:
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


def replace_dependencies(conn, ticket_id: int, ids: list[int]) -> None:
    if ticket_id in ids:
        raise Invalid("A ticket cannot depend on itself")
    missing = [
        i for i in ids if conn.execute("SELECT 1 FROM tickets WHERE id = ?", (i,)).fetchone() is None
    ]
    if missing:
        raise Invalid(f"No such ticket: {ids_text(missing)}")
    cycle = would_cycle(conn, ticket_id, ids)
    if cycle:
        raise Conflict("That would make a dependency cycle: " + " → ".join(f"#{i}" for i in cycle))
    conn.execute("DELETE FROM dependencies WHERE ticket_id = ?", (ticket_id,))
    conn.executemany(
        "INSERT INTO dependencies (ticket_id, depends_on) VALUES (?, ?)", [(ticket_id, i) for i in ids]
    )


