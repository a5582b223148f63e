"""Cancelling a ticket: stop its run, drop its worktree, and send it to the backlog.

Cancellation can race with the worker finishing the same run. Both sides end a run
only with a conditional update (`status = 'running'`), and the worker moves a ticket on
only while it is still in progress with no cancellation requested, so whichever side
acts first wins and the other does nothing.
"""

from __future__ import annotations

from typing import Any

from backend.lib import db
from backend.lib.runs import procs, store, worktrees

# A ready ticket has nothing to cancel (move it back instead) and a done one stays done.
CANCELLABLE = frozenset({"backlog", "in_progress", "in_review", "blocked"})
STOP_GRACE_S = 5.0


class TicketNotFound(LookupError):
    pass


class CancelRefused(ValueError):
    """The ticket's status does not allow cancelling; str(error) says why."""


def refusal(status: str) -> str:
    """Why a ticket in ``status`` cannot be cancelled, as the board shows it."""
    return f"A ticket in {status.replace('_', ' ').capitalize()} cannot be cancelled"


def cancel_ticket(database: Any, ticket_id: int, grace: float = STOP_GRACE_S) -> dict[str, Any]:
    """Cancel the ticket and return its row as stored afterwards.

    Stops the process group of every run of the ticket that is still running (SIGTERM,
    then SIGKILL after `grace` seconds), removes the ticket's worktree (its branch stays
    in the repository), clears branch, worktree, PR link and agent session, and moves the
    ticket to the backlog. Comments are kept.
    """
    with store.writing(database) as conn:
        ticket = conn.execute("SELECT * FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
        if ticket is None:
            raise TicketNotFound(f"Ticket #{ticket_id} not found")
        if ticket["status"] not in CANCELLABLE:
            raise CancelRefused(refusal(ticket["status"]))
        running = [
            dict(r)
            for r in conn.execute(
                "SELECT * FROM runs WHERE ticket_id = ? AND status = 'running'", (ticket_id,)
            )
        ]
        stamp = db.now()
        conn.execute(
            "UPDATE tickets SET cancel_requested_at = ?, updated_at = ? WHERE id = ?",
            (stamp, stamp, ticket_id),
        )
        conn.execute(
            "UPDATE runs SET status = 'cancelled', ended_at = ?, error = 'cancelled by the user'"
            " WHERE ticket_id = ? AND status = 'running'",
            (stamp, ticket_id),
        )
        ticket = dict(ticket)

    for run in running:
        if run.get("pgid") and procs.group_belongs_to_run(int(run["pgid"]), run.get("started_at")):
            procs.stop_group(int(run["pgid"]), grace)
        with store.writing(database) as conn:
            conn.execute("UPDATE runs SET pgid = NULL WHERE id = ?", (run["id"],))

    worktrees.remove_worktree(ticket.get("repo_path"), ticket.get("worktree_path"))

    with store.writing(database) as conn:
        conn.execute(
            "UPDATE tickets SET status = 'backlog', branch = NULL, worktree_path = NULL,"
            " pr_url = NULL, session_id = NULL, pending_run_kind = NULL, conflicts = NULL,"
            " cancel_requested_at = NULL, updated_at = ? WHERE id = ?",
            (db.now(), ticket_id),
        )
        row = conn.execute("SELECT * FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
    if row is None:
        # Deleted while its run was being stopped: there is nothing left to move.
        raise TicketNotFound(f"Ticket #{ticket_id} not found")
    return dict(row)
