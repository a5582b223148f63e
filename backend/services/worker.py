"""The worker: runs "ready" tickets with their agent, up to "Runs at once" of them together.

`python -m backend.services.worker` (the launcher starts it) loops: it claims the next
ready ticket whose dependencies are all in review or done (highest priority first, then
the oldest), records a run, and hands the two to an `AgentRun`
(backend.services.agent_run), which owns that run's whole life: the worktree, the
agent's process (in the sandbox when the settings ask for one), its readable log and
events, and the outcome. Success sends the ticket to review (with its branch, worktree
and, when `gh` is installed and signed in, a pull request), and then its branch is
checked for conflicts with the base and the other branches in review
(backend.lib.runs.conflicts); any other outcome, and an agent that changed nothing,
sends it to blocked with a comment saying why.

The setting "Runs at once" (`runs_at_once`, 1 to 8, 1 by default) is how many runs may
be in flight; `Slots` (backend.services.slots) holds them, each on a thread of its own.
A repository marked "at most one run in this repository at a time" (see
backend.lib.settings) gets no second ticket claimed while one of its tickets is in
progress. Each claim is one `BEGIN IMMEDIATE` transaction that moves the ticket from
ready to in progress, so no two claims ever take the same ticket.

On SIGTERM every run's process group is stopped, the runs are marked interrupted, and
the worker exits. On start, runs left "running" by a worker that died are marked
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
from backend.lib.runs import cancel, conflicts, procs, store
from backend.lib.safe_event import SafeEvent
from backend.services.agent_run import AgentRun, block_ticket
from backend.services.slots import Slots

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
        # group is its own and no signal to ours reaches it. The kernel sends it when the
        # thread that started the agent ends: each run's thread lives until its agent has
        # been reaped, so the signal comes only when the whole process goes.
        self.tether = procs.die_with_parent(signal.SIGTERM)
        self.slots = Slots()

    # -- picking -------------------------------------------------------------------------

    def claim_next(self, settings: dict[str, Any] | None = None) -> tuple[dict[str, Any], dict[str, Any]] | None:
        """Move the next runnable ticket to in progress and record its run, atomically.

        A repository that runs one ticket at a time is passed over while one of its
        tickets is in progress, which is read in the same transaction as the claim.
        """
        # A cheap read first: the loop polls every second, and an idle poll should not
        # take the write lock that the API's requests need.
        with store.reading(self.db) as conn:
            if conn.execute("SELECT 1 FROM tickets WHERE status = 'ready' LIMIT 1").fetchone() is None:
                return None
        if settings is None:
            settings = settings_store.load(self.db)
        one_run = settings_store.one_run_repos(settings)
        with store.writing(self.db) as conn:
            busy: set[str] = set()
            if one_run:
                busy = {settings_store.repo_key(path) for (path,) in conn.execute(
                    "SELECT DISTINCT repo_path FROM tickets WHERE status = 'in_progress'")} & one_run
            candidates = conn.execute(
                """SELECT t.* FROM tickets t
                   WHERE t.status = 'ready' AND t.cancel_requested_at IS NULL
                     AND NOT EXISTS (
                       SELECT 1 FROM dependencies d JOIN tickets u ON u.id = d.depends_on
                       WHERE d.ticket_id = t.id AND u.status NOT IN ('in_review', 'done'))
                   ORDER BY t.priority ASC, t.created_at ASC, t.id ASC"""
            )
            try:
                # Read one row at a time: without a busy repository the first one is it.
                row = next((r for r in candidates
                            if not busy or settings_store.repo_key(r["repo_path"]) not in busy), None)
            finally:
                candidates.close()
            if row is None:
                return None
            ticket = dict(row)
            kind = ticket.get("pending_run_kind") or "work"
            stamp = db.now()
            conn.execute(
                "UPDATE tickets SET status = 'in_progress', last_run_kind = ?, pending_run_kind = NULL,"
                " conflicts = NULL, updated_at = ? WHERE id = ? AND status = 'ready'",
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
            ticket["conflicts"] = None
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

    def _job(self, claimed: tuple[dict[str, Any], dict[str, Any]]) -> AgentRun:
        ticket, run = claimed
        job = AgentRun(self.db, ticket, run, stop=self.stop, tether=self.tether)
        job.marks["claimed"] = time.monotonic()
        return job

    def run_job(self, job: AgentRun) -> None:
        """Run one claimed ticket to its end, then check its branch for conflicts."""
        try:
            job.execute()
        except Exception as error:  # a bug here must not leave the run in flight
            log.exception("run %s failed inside the worker", job.run["id"])
            job.end("failed", None, f"The worker failed while running this ticket: {error}",
                    job.branch, job.worktree)
        if job.branch:
            try:
                conflicts.check(self.db, job.ticket["id"])
            except Exception:  # a report that could not be made must not fail the run
                log.exception("could not check ticket %s for conflicts", job.ticket["id"])

    def run_once(self) -> AgentRun | None:
        """Run the next ticket to its end on this thread; returns that run, or None when there was none."""
        claimed = self.claim_next()
        if claimed is None:
            return None
        job = self._job(claimed)
        self.run_job(job)
        return job

    def fill_slots(self, settings: dict[str, Any]) -> int:
        """Claim ready tickets into the free slots and start their runs; returns how many."""
        started = 0
        while not self.stop.is_set() and self.slots.free(settings_store.runs_at_once(settings)) > 0:
            claimed = self.claim_next(settings)
            if claimed is None:
                break
            job = self._job(claimed)
            self.slots.start(job.run["id"], lambda job=job: self.run_job(job))
            started += 1
        return started

    def serve_forever(self) -> None:
        self.recover()
        try:
            while not self.stop.is_set():
                try:
                    settings = settings_store.load(self.db)
                    self.housekeeping(settings)
                    self.slots.reap()
                    if not self.fill_slots(settings):
                        self.finish_stale_cancellations()
                    # Until the next poll, or sooner when a run ends and frees its slot.
                    self.slots.wait(self.poll_s)
                except Exception:
                    log.exception("worker loop error")
                    self.stop.wait(self.poll_s * 5)
        finally:
            # Each run sees the stop and interrupts itself; they stop their agents together.
            self.slots.join()

    def wake(self) -> None:
        """End the loop's wait now (a stop was asked for)."""
        self.slots.changed.set()


def main() -> int:
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s",
                        stream=sys.stderr)
    # Both are set from the signal handlers, which a burst of signals runs inside each other.
    stop = SafeEvent()
    worker: Worker | None = None

    def on_signal(signum, frame):
        stop.set()
        if worker is not None:
            worker.wake()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    config.data_dir()
    # Two workers on one database would run the same ticket twice.
    lock = instance.hold_worker(config.db_path(), stop, log.warning)
    if lock is None:
        return 0
    database = db.open_db()
    try:
        worker = Worker(database, stop)
        worker.serve_forever()
    finally:
        database.close()
        os.close(lock)
    log.info("worker stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
