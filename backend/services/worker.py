"""The worker: runs "ready" tickets with their agent, one at a time.

`python -m backend.services.worker` (the launcher starts it) loops: it picks the next
ready ticket whose dependencies are all in review or done (highest priority first, then
the oldest), gives it a git worktree and branch when its repository is a git
repository, records a run, and runs the ticket's agent there as the leader of a process
group of its own, with the output going straight into the run's log file. The run ends
as succeeded, failed, timeout or interrupted; success sends the ticket to review (with
its branch, worktree and, when `gh` is installed and signed in, a pull request), any
other outcome sends it to blocked with a comment saying why.

On SIGTERM the current run's process group is stopped, the run is marked interrupted,
and the worker exits. On start, runs left "running" by a worker that died are marked
interrupted, so nothing stays in flight forever.
"""

from __future__ import annotations

import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from backend.lib import agents, config, db, instance, tickets
from backend.lib import settings as settings_store
from backend.lib.runs import cancel, procs, store, worktrees

log = logging.getLogger("brindle.worker")

POLL_S = 1.0
STOP_GRACE_S = 5.0
ARCHIVE_EVERY_S = 3600.0
# A cancellation still pending after this long was abandoned by the process running it.
STALE_CANCEL_S = 120
NETWORK_TIMEOUT_S = 90
# What a commit of the agent's leftover changes quotes of what its run was asked.
COMMIT_BODY_MAX = 2000
# The author of the worker's own notes when no agent is known (the run never got one);
# otherwise a note carries the name of the agent whose run it is about.
WORKER_AUTHOR = "worker"
# The identity used for the commit of an agent's leftover changes when the repository
# has none configured; the user's own identity is used whenever there is one.
FALLBACK_IDENTITY = ("Brindle", "brindle@localhost")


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
        cur = conn.execute(
            "UPDATE tickets SET status = 'blocked', retry_count = retry_count + 1, updated_at = ?"
            " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
            (db.now(), ticket_id),
        )
        if cur.rowcount:
            tickets.insert_comment(conn, ticket_id, agent or WORKER_AUTHOR, reason)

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

    def run_once(self) -> bool:
        """Run the next ticket to its end; False when there was none."""
        claimed = self.claim_next()
        if claimed is None:
            return False
        ticket, run = claimed
        try:
            self.execute(ticket, run)
        except Exception as error:  # a bug here must not leave the run in flight
            log.exception("run %s failed inside the worker", run["id"])
            self._end(ticket, run, "failed", None, f"The worker failed while running this ticket: {error}")
        return True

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

    # -- one run -------------------------------------------------------------------------

    def execute(self, ticket: dict[str, Any], run: dict[str, Any]) -> None:
        settings = settings_store.load(self.db)
        with open(store.log_path_for(run["id"]), "ab", buffering=0) as out:
            def note(text: str) -> None:
                out.write(f"[brindle] {text}\n".encode("utf-8"))

            agent = agents.find(settings, ticket.get("agent"))
            if agent is None or not agent.available:
                name = ticket.get("agent") or "(default)"
                reason = f"No agent named {name} is available on this machine."
                note(reason)
                return self._end(ticket, run, "failed", None, reason)
            # The run records the agent that actually ran it (the default one when the
            # ticket names none), which is also the author of the worker's notes on it.
            store.update_running(self.db, run["id"], agent=agent.name)
            run["agent"] = agent.name

            problem = self._check_repo(ticket.get("repo_path") or "", settings)
            if problem:
                note(problem)
                return self._end(ticket, run, "failed", None, problem)
            repo = str(Path(ticket["repo_path"]).expanduser().resolve())

            branch = worktree = None
            cwd = repo
            if worktrees.is_git_repo(repo):
                try:
                    branch, worktree = worktrees.create_worktree(
                        repo, ticket["id"], ticket["title"], ticket.get("branch"), ticket.get("worktree_path"))
                except (worktrees.GitError, OSError, subprocess.TimeoutExpired) as error:
                    reason = f"Could not make a worktree for this ticket: {error}"
                    note(reason)
                    return self._end(ticket, run, "failed", None, reason)
                if not self._record_worktree(ticket, run, branch, worktree):
                    worktrees.remove_worktree(repo, worktree)
                    return
                cwd = worktree
                note(f"worktree {worktree} on branch {branch}")

            model = ticket.get("model") or agent.default_model
            effort = ticket.get("effort") or (agent.default_effort if agent.efforts else None)
            argv, stdin_data = agent.invocation(
                self.prompt(ticket, run), model, effort, ticket["id"], ticket["title"])
            note(f"run {run['id']} · {agent.label} · model {model or '—'}"
                 + (f" · effort {effort}" if effort else "") + f" · in {cwd}")
            timeout = settings.get("run_timeout_s", agent.timeout_s)
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
                timeout = agent.timeout_s

            if self.stop.is_set():
                reason = (f"Run {run['id']} was interrupted because the backend stopped before the agent started;"
                          " move the ticket to ready to run it again.")
                note(reason)
                return self._end(ticket, run, "interrupted", None, reason, branch, worktree)
            env = {k: v for k, v in os.environ.items() if k != "AUTH_TOKEN"}
            env.update(BRINDLE_TICKET_ID=str(ticket["id"]), BRINDLE_RUN_ID=str(run["id"]), GIT_TERMINAL_PROMPT="0")
            try:
                proc = subprocess.Popen(
                    argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                    stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
                    start_new_session=True, preexec_fn=self.tether,
                )
            except OSError as error:
                reason = f"Could not start {agent.label}: {error.strerror or error}"
                note(reason)
                return self._end(ticket, run, "failed", None, reason, branch, worktree)

            try:
                status, exit_code, reason = self._supervise(proc, run, stdin_data, float(timeout))
            except BaseException:
                # The run is about to be ended as failed: its agent must not go on working
                # in the worktree unwatched, where a retry would start a second one.
                procs.stop_group(proc.pid, STOP_GRACE_S)
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
                raise
            if status == "cancelled" or not self._still_running(run):
                # A cancellation that lands as the agent exits owns the ticket: nothing may
                # be committed, pushed or opened as a pull request for it any more.
                note("cancelled")
                return
            note(f"exit {exit_code} — {status}" if exit_code is not None else status)
            pr_url = None
            if status == "succeeded" and worktree:
                try:
                    committed = self._commit(worktree, ticket, run)
                    if committed:
                        note("committed the changes the agent left uncommitted")
                    if not self._still_running(run):
                        note("cancelled")
                        return
                    if not self.stop.is_set():
                        pr_url, pr_note = self._pull_request(repo, worktree, branch, ticket)
                        if pr_note:
                            note(pr_note)
                        if pr_url is None:
                            store.update_running(self.db, run["id"], pr_note=pr_note)
                except (worktrees.GitError, OSError, subprocess.TimeoutExpired) as error:
                    status, reason = "failed", f"The agent finished but its changes could not be committed: {error}"
                    note(reason)
            self._end(ticket, run, status, exit_code, reason, branch, worktree, pr_url)

    def prompt(self, ticket: dict[str, Any], run: dict[str, Any]) -> str:
        """The ticket's instructions, followed by the comments no earlier run was handed.

        Review feedback is written as comments ("Request changes" posts one and requeues
        the ticket). Each run is handed the comments after those of the run before it, up
        to the newest one when it was claimed; the worker's own notes (written under the
        name of a run's agent) are left out.
        """
        text = (ticket.get("instructions") or "").strip() or ticket["title"]
        feedback = self._feedback(ticket, run)
        if feedback:
            text += "\n\n## Comments on this ticket\n\n" + feedback
        return text

    def _feedback(self, ticket: dict[str, Any], run: dict[str, Any]) -> str:
        """The comments this run is handed (see ``prompt``), as Markdown; "" when none."""
        with store.reading(self.db) as conn:
            previous = conn.execute(
                "SELECT comments_upto FROM runs WHERE ticket_id = ? AND id < ? ORDER BY id DESC LIMIT 1",
                (ticket["id"], run["id"]),
            ).fetchone()
            after = (previous["comments_upto"] or 0) if previous else 0
            rows = conn.execute(
                "SELECT author, body FROM comments WHERE ticket_id = ? AND id > ? AND id <= ?"
                " AND author <> ? AND author NOT IN"
                " (SELECT agent FROM runs WHERE ticket_id = ? AND agent IS NOT NULL) ORDER BY id",
                (ticket["id"], after, run.get("comments_upto") or 0, WORKER_AUTHOR, ticket["id"]),
            ).fetchall()
        return "\n\n".join(f"**{r['author']}**:\n{r['body'].strip()}" for r in rows if r["body"].strip())

    def _check_repo(self, repo_path: str, settings: dict[str, Any]) -> str | None:
        if not repo_path:
            return "This ticket has no repository path."
        path = Path(repo_path).expanduser()
        if not path.is_absolute():
            return f"The repository path {repo_path} is not absolute."
        if not path.is_dir():
            return f"The repository path {repo_path} does not exist."
        root = settings.get("working_dir")
        if isinstance(root, str) and root.strip():
            base = Path(root.strip()).expanduser().resolve()
            real = path.resolve()
            if real != base and base not in real.parents:
                return f"The repository path {repo_path} is outside the working directory {base}."
        return None

    def _record_worktree(self, ticket, run, branch, worktree) -> bool:
        if not store.update_running(self.db, run["id"], branch=branch, worktree=worktree):
            return False
        with store.writing(self.db) as conn:
            cur = conn.execute(
                "UPDATE tickets SET branch = ?, worktree_path = ?, updated_at = ?"
                " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
                (branch, worktree, db.now(), ticket["id"]),
            )
            return cur.rowcount == 1

    def _supervise(self, proc: subprocess.Popen, run, stdin_data: bytes | None,
                   timeout: float) -> tuple[str, int | None, str | None]:
        pgid = proc.pid  # the leader of a new session: its group id is its own id
        if not store.update_running(self.db, run["id"], pid=proc.pid, pgid=pgid):
            # Cancelled between the claim and the start.
            procs.stop_group(pgid, STOP_GRACE_S)
            proc.wait()
            return "cancelled", None, None
        if stdin_data is not None:
            threading.Thread(target=_feed, args=(proc, stdin_data), daemon=True).start()
        deadline = time.monotonic() + timeout
        next_check = time.monotonic() + 1.0
        outcome: tuple[str, int | None, str | None] | None = None
        while True:
            try:
                code = proc.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                code = None
            if code is not None:
                outcome = ("succeeded", code, None) if code == 0 else (
                    "failed", code, f"Run {run['id']} failed: the agent exited with status {code}.")
                break
            now = time.monotonic()
            if self.stop.is_set():
                outcome = ("interrupted", None, f"Run {run['id']} was interrupted because the backend stopped."
                           " Its work is kept in the worktree; move the ticket to ready to run it again.")
                break
            if now >= deadline:
                outcome = ("timeout", None, f"Run {run['id']} timed out after {int(timeout)} s and was stopped.")
                break
            if now >= next_check:
                next_check = now + 1.0
                current = store.get_run(self.db, run["id"])
                if current is None or current["status"] != "running":
                    outcome = ("cancelled", None, None)
                    break
        # Whatever the agent left running in its group goes with it.
        procs.stop_group(pgid, STOP_GRACE_S)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if outcome[0] in ("interrupted", "timeout") and proc.returncode is not None:
            outcome = (outcome[0], proc.returncode, outcome[2])
        store.update_running(self.db, run["id"], pgid=None)
        return outcome

    def _still_running(self, run) -> bool:
        current = store.get_run(self.db, run["id"])
        return current is not None and current["status"] == "running"

    def _commit(self, worktree: str, ticket, run) -> bool:
        worktrees.git(worktree, "add", "-A")
        if worktrees.git(worktree, "diff", "--cached", "--quiet", check=False).returncode == 0:
            return False
        identity = []
        if not worktrees.git(worktree, "config", "user.email", check=False).stdout.strip():
            identity = ["-c", f"user.name={FALLBACK_IDENTITY[0]}", "-c", f"user.email={FALLBACK_IDENTITY[1]}"]
        worktrees.git(worktree, *identity, "commit", "-q", "-F", "-",
                      input=self._commit_message(ticket, run).encode("utf-8"))
        return True

    def _commit_message(self, ticket, run) -> str:
        """Which run made the commit and what it was asked, so that the commits of two runs
        of one ticket tell apart in ``git log``: a later run says the review feedback it
        was handed, a first run the ticket's instructions."""
        subject = f"#{ticket['id']} {ticket['title']} (run {run['id']})"
        feedback = self._feedback(ticket, run)
        if feedback:
            asked = "Asked to change, in review:\n\n" + feedback
        else:
            asked = (ticket.get("instructions") or "").strip()
        if len(asked) > COMMIT_BODY_MAX:
            asked = asked[:COMMIT_BODY_MAX].rstrip() + "\n[…]"
        body = f"{asked}\n\n" if asked else ""
        return f"{subject}\n\n{body}Committed by Brindle after run {run['id']} of ticket #{ticket['id']}.\n"

    def _pull_request(self, repo: str, worktree: str, branch: str, ticket) -> tuple[str | None, str | None]:
        """Push the branch and open (or find) its pull request when gh can.

        Returns the pull request's address, or None and the reason there is none, which
        goes into the run's log and onto the run, where the ticket's facts show it.
        """
        kept = f" — the work is on branch {branch}"
        if worktrees.git(repo, "remote", "get-url", "origin", check=False).returncode != 0:
            return None, f"No pull request: this repository has no origin remote{kept}"
        gh = shutil.which("gh")
        if gh is None:
            return None, f"No pull request: the GitHub CLI (gh) is not installed{kept}"
        env = {k: v for k, v in os.environ.items() if k != "AUTH_TOKEN"}
        env["GIT_TERMINAL_PROMPT"] = "0"

        def run_gh(*args: str) -> subprocess.CompletedProcess:
            return subprocess.run([gh, *args], cwd=worktree, env=env, capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=NETWORK_TIMEOUT_S)

        if run_gh("auth", "status").returncode != 0:
            return None, f"No pull request: gh is not signed in (run gh auth login){kept}"
        push = worktrees.git(worktree, "push", "-u", "origin", branch, check=False, timeout=NETWORK_TIMEOUT_S)
        if push.returncode != 0:
            return None, f"No pull request: the push failed{kept}: " + push.stderr.decode("utf-8", "replace").strip()
        body = (ticket.get("instructions") or "").strip() + f"\n\nOpened by Brindle for ticket #{ticket['id']}."
        created = run_gh("pr", "create", "--head", branch, "--title", f"#{ticket['id']} {ticket['title']}",
                         "--body", body)
        url = _last_url(created.stdout)
        if created.returncode != 0 or not url:
            found = run_gh("pr", "view", branch, "--json", "url", "--jq", ".url")
            url = _last_url(found.stdout) if found.returncode == 0 else None
        if not url:
            return None, f"No pull request: gh could not open one{kept}: " + \
                created.stderr.decode("utf-8", "replace").strip()
        return url, f"pull request {url}"

    def _end(self, ticket, run, status: str, exit_code: int | None, reason: str | None,
             branch: str | None = None, worktree: str | None = None, pr_url: str | None = None) -> None:
        with store.writing(self.db) as conn:
            if not store.finish_run(self.db, run["id"], status, exit_code=exit_code,
                                    error=reason if status != "succeeded" else None, conn=conn):
                return  # cancelled meanwhile: the cancellation owns the ticket now
            if status == "succeeded":
                conn.execute(
                    "UPDATE tickets SET status = 'in_review', branch = COALESCE(?, branch),"
                    " worktree_path = COALESCE(?, worktree_path), pr_url = COALESCE(?, pr_url), updated_at = ?"
                    " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
                    (branch, worktree, pr_url, db.now(), ticket["id"]),
                )
                if pr_url:
                    conn.execute("UPDATE runs SET pr_url = ? WHERE id = ?", (pr_url, run["id"]))
            else:
                self._block(conn, ticket["id"], run.get("agent") or ticket.get("agent"),
                            reason or f"Run {run['id']} ended: {status}.")


def _feed(proc: subprocess.Popen, data: bytes) -> None:
    try:
        proc.stdin.write(data)
    except (BrokenPipeError, OSError):
        pass
    finally:
        try:
            proc.stdin.close()
        except OSError:
            pass


def _last_url(output: bytes) -> str | None:
    for line in reversed(output.decode("utf-8", "replace").splitlines()):
        line = line.strip()
        if line.startswith("https://") and " " not in line:
            return line
    return None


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
