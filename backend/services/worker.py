"""The worker: runs "ready" tickets with their agent, one at a time.

`python -m backend.services.worker` (the launcher starts it) loops: it picks the next
ready ticket whose dependencies are all in review or done (highest priority first, then
the oldest), records a run, and hands the two to an `AgentRun`
(backend.services.agent_run), which owns that run's whole life: the worktree, the
agent's process (in the sandbox when the settings ask for one), its readable log and
events, and the outcome. Success sends the ticket to review (with its branch, worktree
and, when `gh` is installed and signed in, a pull request); any other outcome, and an
agent that changed nothing, sends it to blocked with a comment saying why.

On SIGTERM the current run's process group is stopped, the run is marked interrupted,
and the worker exits. On start, runs left "running" by a worker that died are marked
interrupted, so nothing stays in flight forever.
"""

from __future__ import annotations

import logging
import os
import signal
import sys
import threading
import time
from datetime import datetime, timezone
from typing import Any

from backend.lib import config, db, instance
from backend.lib import settings as settings_store
from backend.lib.runs import cancel, procs, store
from backend.services.agent_run import AgentRun, block_ticket

log = logging.getLogger("brindle.worker")

POLL_S = 1.0
STOP_GRACE_S = 5.0
ARCHIVE_EVERY_S = 3600.0
# A cancellation still pending after this long was abandoned by the process running it.
STALE_CANCEL_S = 120


class Worker:
    def __init__(self, database: Any, stop: threading.Event | None = None, poll_s: float = POLL_S):
        self.db = database
        self.stop = stop or threading.Event()
        self.poll_s = poll_s
        self._last_archive = 0.0
        # The agent is sent SIGTERM should this process die, even by SIGKILL, since its
        # group is its own and no signal to ours reaches it. Runs start on this thread.
        self.tether = procs.die_with_parent(signal.SIGTERM)

    # -- picking -------------------------------------------------------------------------

    def claim_next(self) -> tuple[dict[str, Any], dict[str, Any]] | None:
        """Move the next runnable ticket to in progress and record its run, atomically."""
        # A cheap read first: the loop polls every second, and an idle poll should not
        # take the write lock that the API's requests need.
        with store.reading(self.db) as conn:
            if conn.execute("SELECT 1 FROM tickets WHERE status = 'ready' LIMIT 1").fetchone() is None:
                return None
        with store.writing(self.db) as conn:
            row = conn.execute(
                """SELECT t.* FROM tickets t
                   WHERE t.status = 'ready' AND t.cancel_requested_at IS NULL
                     AND NOT EXISTS (
                       SELECT 1 FROM dependencies d JOIN tickets u ON u.id = d.depends_on
                       WHERE d.ticket_id = t.id AND u.status NOT IN ('in_review', 'done'))
                   ORDER BY t.priority ASC, t.created_at ASC, t.id ASC
                   LIMIT 1"""
            ).fetchone()
            if row is None:
                return None
            ticket = dict(row)
            kind = ticket.get("pending_run_kind") or "work"
            stamp = db.now()
            conn.execute(
                "UPDATE tickets SET status = 'in_progress', last_run_kind = ?, pending_run_kind = NULL,"
                " updated_at = ? WHERE id = ?",
                (kind, stamp, ticket["id"]),
            )
            # The run is handed every comment up to the newest one now, and the next run
            # those after it: comparing ids, not times, gives each comment to exactly one run.
            (newest,) = conn.execute(
                "SELECT COALESCE(MAX(id), 0) FROM comments WHERE ticket_id = ?", (ticket["id"],)).fetchone()
            run = store.create_run(
                self.db, ticket["id"], kind=kind, agent=ticket.get("agent"),
                model=ticket.get("model"), effort=ticket.get("effort"), comments_upto=newest, conn=conn,
            )
            ticket["status"] = "in_progress"
            return ticket, run

    # -- recovery and housekeeping -------------------------------------------------------

    def recover(self) -> int:
        """Settle what a previous worker left behind; returns the runs marked interrupted."""
        with store.reading(self.db) as conn:
            stale = [dict(r) for r in conn.execute("SELECT * FROM runs WHERE status = 'running'")]
        for run in stale:
            pgid = run.get("pgid")
            if pgid and procs.group_belongs_to_run(int(pgid), run.get("started_at")):
                procs.stop_group(int(pgid), STOP_GRACE_S)
            with store.writing(self.db) as conn:
                if store.finish_run(self.db, run["id"], "interrupted",
                                    error="the backend stopped while this run was in flight", conn=conn):
                    self._block(conn, run["ticket_id"], run.get("agent"), (
                        f"Run {run['id']} was interrupted because the backend stopped. Its work is kept"
                        " in the worktree; move the ticket to ready to run it again."))
        with store.reading(self.db) as conn:
            orphans = [dict(r) for r in conn.execute(
                "SELECT t.id, t.agent FROM tickets t WHERE t.status = 'in_progress' AND NOT EXISTS"
                " (SELECT 1 FROM runs r WHERE r.ticket_id = t.id AND r.status = 'running')")]
            unfinished = [r["id"] for r in conn.execute(
                "SELECT id FROM tickets WHERE cancel_requested_at IS NOT NULL")]
        for t in orphans:
            with store.writing(self.db) as conn:
                self._block(conn, t["id"], t["agent"], "The worker stopped before this ticket's run ended; move it to ready to run it again.")
        for ticket_id in unfinished:
            # A cancellation that was cut short (the API stopped mid-way) is finished here.
            self._finish_cancellation(ticket_id)
        return len(stale)

    def _finish_cancellation(self, ticket_id: int) -> None:
        try:
            cancel.cancel_ticket(self.db, ticket_id)
        except (cancel.TicketNotFound, cancel.CancelRefused):
            with store.writing(self.db) as conn:
                conn.execute("UPDATE tickets SET cancel_requested_at = NULL WHERE id = ?", (ticket_id,))

    def finish_stale_cancellations(self, now: float | None = None) -> int:
        """Finish cancellations that were begun long ago and never completed.

        A cancellation runs in the API process; should that process die half-way (the
        launcher restarts it, but not the worker), the ticket would stay "in progress"
        with a cancel pending, which the board shows as a disabled "Cancelling…" and
        which can be neither moved nor deleted. Cancelling again is harmless, so the
        worker completes any that is older than ``STALE_CANCEL_S``.
        """
        cutoff = datetime.fromtimestamp((now or time.time()) - STALE_CANCEL_S, timezone.utc)
        with store.reading(self.db) as conn:
            stale = [r["id"] for r in conn.execute(
                "SELECT id FROM tickets WHERE cancel_requested_at IS NOT NULL AND cancel_requested_at < ?",
                (cutoff.strftime("%Y-%m-%d %H:%M:%S"),))]
        for ticket_id in stale:
            log.warning("finishing the cancellation of ticket %d, begun more than %d s ago",
                        ticket_id, STALE_CANCEL_S)
            self._finish_cancellation(ticket_id)
        return len(stale)

    def _block(self, conn, ticket_id: int, agent: str | None, reason: str) -> None:
        block_ticket(conn, ticket_id, agent, reason)

    def housekeeping(self, settings: dict[str, Any]) -> None:
        if time.monotonic() - self._last_archive < ARCHIVE_EVERY_S and self._last_archive:
            return
        self._last_archive = time.monotonic()
        days = settings.get("run_log_retention_days", store.DEFAULT_RETENTION_DAYS)
        if isinstance(days, (int, float)) and not isinstance(days, bool) and days > 0:
            archived = store.archive_logs(self.db, days)
            if archived:
                log.info("archived the logs of %d runs", archived)

    # -- the loop ------------------------------------------------------------------------

    def run_once(self) -> AgentRun | None:
        """Run the next ticket to its end; returns that run, or None when there was none."""
        claimed = self.claim_next()
        if claimed is None:
            return None
        ticket, run = claimed
        job = AgentRun(self.db, ticket, run, stop=self.stop, tether=self.tether)
        job.marks["claimed"] = time.monotonic()
        try:
            job.execute()
        except Exception as error:  # a bug here must not leave the run in flight
            log.exception("run %s failed inside the worker", run["id"])
            job.end("failed", None, f"The worker failed while running this ticket: {error}",
                    job.branch, job.worktree)
        return job

    def serve_forever(self) -> None:
        self.recover()
        while not self.stop.is_set():
            try:
                self.housekeeping(settings_store.load(self.db))
                if not self.run_once():
                    self.finish_stale_cancellations()
                    self.stop.wait(self.poll_s)
            except Exception:
                log.exception("worker loop error")
                self.stop.wait(self.poll_s * 5)

def main() -> int:
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s",
                        stream=sys.stderr)
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    config.data_dir()
    # Two workers on one database would run the same ticket twice.
    lock = instance.hold_worker(config.db_path(), stop, log.warning)
    if lock is None:
        return 0
    database = db.open_db()
    try:
        Worker(database, stop).serve_forever()
    finally:
        database.close()
        os.close(lock)
    log.info("worker stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
