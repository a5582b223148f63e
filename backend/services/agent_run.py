"""One run of one ticket, from its worktree to its outcome.

`AgentRun` holds everything about a single run — the ticket, the run's row, its log, the
agent's process, the events it prints — and nothing about other runs, so that several
can be alive at once. The worker claims a ticket and hands it to one of these.

The life of a run:

1. Prepare: find the agent, check the repository, make (or reuse) the ticket's worktree
   and branch, and decide what the agent may do (backend.lib.runs.sandbox).
2. Start: the agent runs as the leader of a process group of its own, wrapped in the
   sandbox when the run has one. A command agent's output goes straight into the run's
   log; a coding CLI's events are read as they arrive (backend.lib.runs.events): the
   log gets one readable line per step, the raw events go to a file beside it, and the
   session, turns, model, duration, tokens and cost are recorded on the run (and the
   session on the ticket).
3. Supervise: wait for the agent, its time-out, a cancellation or the worker's stop.
4. Finish: commit what the agent left uncommitted, and send the ticket to review — or to
   blocked when the agent failed, reported an error, or changed nothing.

A ticket that already holds a session is continued in it (`--resume`), with the comments
written since the last run as the prompt. A session that can no longer be resumed gives
way to a fresh one with the full instructions, and the log says so.
"""

from __future__ import annotations

import logging
import os
import shutil
import subprocess
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Callable

from backend.lib import agents, db, tickets
from backend.lib import settings as settings_store
from backend.lib.runs import events, procs, sandbox, store, worktrees
from backend.lib.review import branches

log = logging.getLogger("brindle.worker")

STOP_GRACE_S = 5.0
NETWORK_TIMEOUT_S = 90
# What a commit of the agent's leftover changes quotes of what its run was asked.
COMMIT_BODY_MAX = 2000
# How long the reader of a CLI's events may go on after the agent's group is gone: only
# a process that escaped the group can still hold the pipe open.
READER_GRACE_S = 5.0
# The author of the worker's own notes when no agent is known (the run never got one);
# otherwise a note carries the name of the agent whose run it is about.
WORKER_AUTHOR = "worker"
# The identity used for the commit of an agent's leftover changes when the repository
# has none configured; the user's own identity is used whenever there is one.
FALLBACK_IDENTITY = ("Brindle", "brindle@localhost")
NO_CHANGE = "The agent finished without changing anything."
# How much of a command agent's output is quoted when it changed nothing.
LAST_TEXT_MAX = 2000


def block_ticket(conn, ticket_id: int, agent: str | None, reason: str) -> None:
    """Send an in-progress ticket to blocked with a comment saying why."""
    cur = conn.execute(
        "UPDATE tickets SET status = 'blocked', retry_count = retry_count + 1, updated_at = ?"
        " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
        (db.now(), ticket_id),
    )
    if cur.rowcount:
        tickets.insert_comment(conn, ticket_id, agent or WORKER_AUTHOR, reason)


def _named_files(agent: agents.Agent) -> tuple[str, ...]:
    """The files a command agent's own definition names, such as the script its program runs.

    Only the arguments as the local device defined them, before any placeholder is filled
    in: a ticket's text never decides what the sandbox shows.
    """
    if agent.kind != "command":
        return ()
    return tuple(arg for arg in agent.command[1:]
                 if arg.startswith("/") and "{" not in arg and os.path.isfile(arg))


def unavailable_reason(name: str | None, agent: agents.Agent | None) -> str:
    """Why a ticket's agent cannot run here, said so that the user knows what to do."""
    if agent is not None:
        # A command agent that is set up, but whose program is not there to start.
        program = agent.command[0]
        where = "does not exist or cannot be run" if "/" in program else "was not found on PATH"
        return f"{agent.label} cannot start: its program {program} {where}."
    if not name:
        return "No agent is set up on this machine: add one in Settings, under Agents."
    builtin = next((b for b in agents.BUILTIN if b.name == name), None)
    if builtin is not None:
        return f"{builtin.label} is not installed on this machine: install it with {builtin.install}."
    return f"No agent named {name} is available on this machine."


class Attempt:
    """What one start of the agent came to."""

    def __init__(self, status: str, exit_code: int | None, reason: str | None, facts: events.Facts | None):
        self.status = status
        self.exit_code = exit_code
        self.reason = reason
        self.facts = facts or events.Facts()


class AgentRun:
    def __init__(self, database: Any, ticket: dict[str, Any], run: dict[str, Any], *,
                 stop: threading.Event, tether: Callable[[], None] | None = None) -> None:
        self.db = database
        self.ticket = ticket
        self.run = run
        self.stop = stop
        self.tether = tether
        self._out = None
        self._write_lock = threading.Lock()
        self.branch: str | None = None
        self.worktree: str | None = None
        # Moments of the run's life, for the worker's own overhead (bench/worker_run).
        self.marks: dict[str, float] = {}

    # -- the log ---------------------------------------------------------------------------

    def write(self, lines: list[str]) -> None:
        if not lines or self._out is None:
            return
        data = "".join(f"{line}\n" for line in lines).encode("utf-8", "replace")
        with self._write_lock:
            self._out.write(data)

    def note(self, text: str) -> None:
        self.write([f"[brindle] {text}"])

    # -- the whole run -----------------------------------------------------------------------

    def execute(self) -> None:
        ticket, run = self.ticket, self.run
        settings = settings_store.load(self.db)
        with open(store.log_path_for(run["id"]), "ab", buffering=0) as out:
            self._out = out
            try:
                self._execute(ticket, run, settings)
            finally:
                self._out = None

    def _execute(self, ticket: dict[str, Any], run: dict[str, Any], settings: dict[str, Any]) -> None:
        agent = agents.find(settings, ticket.get("agent"))
        if agent is None or not agent.available:
            reason = unavailable_reason(ticket.get("agent"), agent)
            self.note(reason)
            return self.end("failed", None, reason)
        # The run records the agent that actually ran it (the default one when the
        # ticket names none), which is also the author of the worker's notes on it.
        store.update_running(self.db, run["id"], agent=agent.name)
        run["agent"] = agent.name

        problem = check_repo(ticket.get("repo_path") or "", settings)
        if problem:
            self.note(problem)
            return self.end("failed", None, problem)
        repo = str(Path(ticket["repo_path"]).expanduser().resolve())

        branch = worktree = None
        cwd = repo
        if worktrees.is_git_repo(repo):
            # A new branch is cut from the user's checkout: the branch it is on then is the
            # base that the review shows the changes against and offers to merge into.
            base = branches.checked_out(repo)
            try:
                branch, worktree = worktrees.create_worktree(
                    repo, ticket["id"], ticket["title"], ticket.get("branch"), ticket.get("worktree_path"))
            except (worktrees.GitError, OSError, subprocess.TimeoutExpired) as error:
                reason = f"Could not make a worktree for this ticket: {error}"
                self.note(reason)
                return self.end("failed", None, reason)
            if not self._record_worktree(branch, worktree, base):
                worktrees.remove_worktree(repo, worktree)
                return
            self.branch, self.worktree = branch, worktree
            cwd = worktree
            self.note(f"worktree {worktree} on branch {branch}")

        model = ticket.get("model") or agent.default_model
        effort = ticket.get("effort") or (agent.default_effort if agent.efforts else None)
        timeout = settings.get("run_timeout_s", agent.timeout_s)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
            timeout = agent.timeout_s

        env = {k: v for k, v in os.environ.items() if k != "AUTH_TOKEN"}
        # PWD is the worker's own otherwise, and some agents (opencode) take their
        # directory from it rather than from the directory they were started in.
        env.update(BRINDLE_TICKET_ID=str(ticket["id"]), BRINDLE_RUN_ID=str(run["id"]), GIT_TERMINAL_PROMPT="0",
                   PWD=cwd)
        structured = agent.output != "text"
        plan = sandbox.plan(sandbox.mode_of(settings), cwd, flavour=agent.output if structured else None, env=env,
                            program=agent.program, files=_named_files(agent))
        env.update(agents.cli_env(agent.output, plan.mode, env))
        for text in plan.notes:
            self.note(text)
        # The model in force; a CLI that reports the one it resolved the name to (Claude
        # Code's "sonnet" is a dated model) replaces it once it says so.
        store.update_running(self.db, run["id"], permissions=plan.mode, **({"model": model} if model else {}))
        self.note(f"run {run['id']} · {agent.label} · model {model or '—'}"
                  + (f" · effort {effort}" if effort else "") + f" · {sandbox.LABELS[plan.mode].lower()}"
                  + f" · in {cwd}")

        held = ticket.get("session_id") if structured else None
        start_head = _head(worktree) if worktree else None

        if self.stop.is_set():
            reason = (f"Run {run['id']} was interrupted because the backend stopped before the agent started;"
                      " move the ticket to ready to run it again.")
            self.note(reason)
            return self.end("interrupted", None, reason, branch, worktree)

        if held:
            self.note(f"continuing session {held}")
            attempt = self._attempt(agent, plan, env, cwd, self.resume_prompt(), model, effort, timeout,
                                    session=held, resume=True)
            if attempt is None:
                return
            if _could_not_resume(attempt):
                why = attempt.facts.error or (f"the agent exited with status {attempt.exit_code}"
                                              if attempt.exit_code is not None else attempt.status)
                self.note(f"session {held} could not be resumed ({why}) — starting a fresh session with the"
                          " full instructions")
                self._forget_session(held)
                attempt = None
        else:
            attempt = None
        if attempt is None:
            session = str(uuid.uuid4()) if agent.output == "claude" else None
            attempt = self._attempt(agent, plan, env, cwd, self.prompt(), model, effort, timeout,
                                    session=session, resume=False)
            if attempt is None:
                return
        self.marks["agent_exited"] = time.monotonic()
        self._finish(attempt, repo, branch, worktree, start_head, structured)

    # -- starting and watching the agent -------------------------------------------------

    def _attempt(self, agent: agents.Agent, plan: sandbox.Plan, env: dict[str, str], cwd: str, prompt: str,
                 model: str | None, effort: str | None, timeout: float, *, session: str | None,
                 resume: bool) -> Attempt | None:
        """Start the agent once and watch it to its end; None when the run was cancelled."""
        ticket, run = self.ticket, self.run
        try:
            argv, stdin_data = agent.invocation(prompt, model, effort, ticket["id"], ticket["title"],
                                                mode=plan.mode, session=session, resume=resume)
        except LookupError as error:
            reason = f"Could not start {agent.label}: {error}"
            self.note(reason)
            self.end("failed", None, reason, self.branch, self.worktree)
            return None
        reader = events.reader_for(agent.output, cwd)
        try:
            proc = subprocess.Popen(
                plan.wrap(argv), cwd=cwd, env={**env, **plan.env},
                stdout=subprocess.PIPE if reader else self._out, stderr=self._out,
                stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
                start_new_session=True, preexec_fn=self.tether,
            )
        except OSError as error:
            reason = f"Could not start {agent.label}: {error.strerror or error}"
            self.note(reason)
            self.end("failed", None, reason, self.branch, self.worktree)
            return None
        self.marks.setdefault("agent_started", time.monotonic())
        pump = None
        if reader is not None:
            pump = threading.Thread(target=self._read_events, args=(proc.stdout, reader), daemon=True,
                                    name=f"run-{run['id']}-events")
            pump.start()
        try:
            status, exit_code, reason = self._supervise(proc, stdin_data, float(timeout))
        except BaseException:
            # The run is about to be ended as failed: its agent must not go on working
            # in the worktree unwatched, where a retry would start a second one.
            procs.stop_group(proc.pid, STOP_GRACE_S)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            raise
        finally:
            if pump is not None:
                pump.join(READER_GRACE_S)
        if reader is not None:
            self.write(reader.close())
        if status == "cancelled" or not self._still_running():
            # A cancellation that lands as the agent exits owns the ticket: nothing may
            # be committed, pushed or opened as a pull request for it any more.
            self.note("cancelled")
            return None
        return Attempt(status, exit_code, reason, reader.facts if reader else None)

    def _read_events(self, stream, reader: events.Reader) -> None:
        """Turn the CLI's events into readable lines and recorded facts as they arrive."""
        recorded: dict[str, Any] = {}
        with open(store.events_path_for(self.run["id"]), "ab", buffering=0) as raw:
            for line in iter(stream.readline, b""):
                raw.write(line if line.endswith(b"\n") else line + b"\n")
                try:
                    self.write(reader.feed_line(line))
                    self._record(reader.facts, recorded)
                except Exception:  # a malformed event must not stop the log
                    log.exception("run %s: could not read an event", self.run["id"])
        stream.close()

    def _record(self, facts: events.Facts, recorded: dict[str, Any]) -> None:
        current = {
            "session_id": facts.session_id, "model": facts.model, "num_turns": facts.num_turns,
            "duration_ms": facts.duration_ms, "cost_usd": facts.cost_usd,
            "input_tokens": facts.input_tokens, "output_tokens": facts.output_tokens,
        }
        changed = {k: v for k, v in current.items() if v is not None and recorded.get(k) != v}
        if not changed:
            return
        recorded.update(changed)
        if not store.update_running(self.db, self.run["id"], **changed):
            return
        if "session_id" in changed:
            # The ticket holds its agent's session from now on: the drawer locks its
            # agent, and the next run of the ticket continues it.
            with store.writing(self.db) as conn:
                conn.execute(
                    "UPDATE tickets SET session_id = ?, updated_at = ?"
                    " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
                    (changed["session_id"], db.now(), self.ticket["id"]),
                )

    def _forget_session(self, session: str) -> None:
        with store.writing(self.db) as conn:
            conn.execute("UPDATE tickets SET session_id = NULL WHERE id = ? AND session_id = ?",
                         (self.ticket["id"], session))
        store.update_running(self.db, self.run["id"], session_id=None)

    def _supervise(self, proc: subprocess.Popen, stdin_data: bytes | None,
                   timeout: float) -> tuple[str, int | None, str | None]:
        run = self.run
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

    def _still_running(self) -> bool:
        current = store.get_run(self.db, self.run["id"])
        return current is not None and current["status"] == "running"

    # -- the outcome ---------------------------------------------------------------------------

    def _finish(self, attempt: Attempt, repo: str, branch: str | None, worktree: str | None,
                start_head: str | None, structured: bool) -> None:
        run = self.run
        status, exit_code, reason, facts = attempt.status, attempt.exit_code, attempt.reason, attempt.facts
        if facts.is_error and status in ("succeeded", "failed"):
            # The CLI said what went wrong; that is the run's reason, whatever its exit status.
            status, reason = "failed", f"Run {run['id']} failed: {facts.error}"
        summary = f"exit {exit_code} — {status}" if exit_code is not None else status
        self.note(summary + _facts_text(facts))
        pr_url = None
        if status == "succeeded" and worktree:
            try:
                committed = self._commit(worktree)
                if committed:
                    self.note("committed the changes the agent left uncommitted")
                elif _head(worktree) == start_head:
                    # Nothing left uncommitted and no commit of its own: the branch is as the
                    # run found it. Only a branch that holds nothing at all goes to blocked;
                    # a run sent back for changes may rightly find nothing more to do.
                    if _branch_has_work(repo, worktree):
                        self.note("the agent made no new change in this run")
                    else:
                        last = facts.last_text if structured else self._last_output()
                        status = "failed"
                        reason = NO_CHANGE + (f"\n\n{last}" if last else "")
                        self.note(NO_CHANGE)
                if not self._still_running():
                    self.note("cancelled")
                    return
                if status == "succeeded" and not self.stop.is_set():
                    pr_url, pr_note = self._pull_request(repo, worktree, branch)
                    if pr_note:
                        self.note(pr_note)
                    if pr_url is None:
                        store.update_running(self.db, run["id"], pr_note=pr_note)
            except (worktrees.GitError, OSError, subprocess.TimeoutExpired) as error:
                status, reason = "failed", f"The agent finished but its changes could not be committed: {error}"
                self.note(reason)
        self.end(status, exit_code, reason, branch, worktree, pr_url)

    def _last_output(self) -> str | None:
        """The end of a command agent's own output (the worker's notes left out)."""
        try:
            with open(store.log_path_for(self.run["id"]), "rb") as f:
                size = os.fstat(f.fileno()).st_size
                f.seek(max(0, size - 4 * LAST_TEXT_MAX))
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return None
        lines = [ln for ln in text.splitlines() if ln.strip() and not ln.startswith("[brindle] ")]
        tail = "\n".join(lines[-15:]).strip()
        return tail[-LAST_TEXT_MAX:] or None

    def end(self, status: str, exit_code: int | None, reason: str | None, branch: str | None = None,
            worktree: str | None = None, pr_url: str | None = None) -> None:
        ticket, run = self.ticket, self.run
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
                block_ticket(conn, ticket["id"], run.get("agent") or ticket.get("agent"),
                             reason or f"Run {run['id']} ended: {status}.")
        self.marks["ended"] = time.monotonic()

    # -- prompts ----------------------------------------------------------------------------

    def _new_comments(self) -> str:
        """The comments no earlier run was handed, as Markdown.

        Review feedback is written as comments ("Request changes" posts one and requeues
        the ticket). Each run is handed the comments after those of the run before it, up
        to the newest one when it was claimed; the worker's own notes (written under the
        name of a run's agent) are left out.
        """
        ticket, run = self.ticket, self.run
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

    def prompt(self) -> str:
        """The ticket's instructions, followed by the comments no earlier run was handed."""
        text = (self.ticket.get("instructions") or "").strip() or self.ticket["title"]
        feedback = self._new_comments()
        if feedback:
            text += "\n\n## Comments on this ticket\n\n" + feedback
        return text

    def resume_prompt(self) -> str:
        """What a continued session is told: the comments written since its last run."""
        feedback = self._new_comments()
        if feedback:
            return ("The ticket was sent back to you with these comments. Address them, then check your"
                    " work again.\n\n## Comments on this ticket\n\n" + feedback)
        return "The ticket was sent back to you. Continue the work where you left off, and check it again."

    # -- git ---------------------------------------------------------------------------------

    def _record_worktree(self, branch: str, worktree: str, base: str | None) -> bool:
        if not store.update_running(self.db, self.run["id"], branch=branch, worktree=worktree):
            return False
        with store.writing(self.db) as conn:
            # A branch kept from an earlier run keeps the base it was cut from.
            cur = conn.execute(
                "UPDATE tickets SET base_branch = CASE WHEN branch IS ? THEN base_branch ELSE ? END,"
                " branch = ?, worktree_path = ?, updated_at = ?"
                " WHERE id = ? AND status = 'in_progress' AND cancel_requested_at IS NULL",
                (branch, base, branch, worktree, db.now(), self.ticket["id"]),
            )
            return cur.rowcount == 1

    def _commit(self, worktree: str) -> bool:
        ticket, run = self.ticket, self.run
        worktrees.git(worktree, "add", "-A")
        if worktrees.git(worktree, "diff", "--cached", "--quiet", check=False).returncode == 0:
            return False
        identity = []
        if not worktrees.git(worktree, "config", "user.email", check=False).stdout.strip():
            identity = ["-c", f"user.name={FALLBACK_IDENTITY[0]}", "-c", f"user.email={FALLBACK_IDENTITY[1]}"]
        worktrees.git(worktree, *identity, "commit", "-q", "-F", "-",
                      input=self._commit_message().encode("utf-8"))
        return True

    def _commit_message(self) -> str:
        """Which run made the commit and what it was asked, so that the commits of two runs
        of one ticket tell apart in ``git log``: a later run says the review feedback it
        was handed, a first run the ticket's instructions."""
        ticket, run = self.ticket, self.run
        subject = f"#{ticket['id']} {ticket['title']} (run {run['id']})"
        feedback = self._new_comments()
        if feedback:
            asked = "Asked to change, in review:\n\n" + feedback
        else:
            asked = (ticket.get("instructions") or "").strip()
        if len(asked) > COMMIT_BODY_MAX:
            asked = asked[:COMMIT_BODY_MAX].rstrip() + "\n[…]"
        body = f"{asked}\n\n" if asked else ""
        return f"{subject}\n\n{body}Committed by Brindle after run {run['id']} of ticket #{ticket['id']}.\n"

    def _pull_request(self, repo: str, worktree: str, branch: str | None) -> tuple[str | None, str | None]:
        """Push the branch and open (or find) its pull request when gh can.

        Returns the pull request's address, or None and the reason there is none, which
        goes into the run's log and onto the run, where the ticket's facts show it.
        """
        ticket = self.ticket
        if not branch:
            return None, None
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
            return None, (f"No pull request: gh could not open one{kept}: "
                          + created.stderr.decode("utf-8", "replace").strip())
        return url, f"pull request {url}"


def check_repo(repo_path: str, settings: dict[str, Any]) -> str | None:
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


def _could_not_resume(attempt: Attempt) -> bool:
    """A resumed session that failed before it began: the CLI could not find or load it."""
    if attempt.status != "failed":
        return False
    return not attempt.facts.started or (attempt.facts.num_turns == 0 and attempt.facts.is_error)


def _head(worktree: str | None) -> str | None:
    if not worktree:
        return None
    try:
        proc = worktrees.git(worktree, "rev-parse", "HEAD", check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return proc.stdout.decode().strip() if proc.returncode == 0 else None


def _branch_has_work(repo: str, worktree: str) -> bool:
    """Whether the worktree's branch differs from the commit it was cut from.

    The base is where the branch meets the repository's own checkout. When that cannot
    be told, the branch is taken to hold work, so that nothing is blocked on a guess.
    """
    try:
        main = worktrees.git(repo, "rev-parse", "HEAD", check=False)
        if main.returncode != 0:
            return True
        base = worktrees.git(worktree, "merge-base", "HEAD", main.stdout.decode().strip(), check=False)
        if base.returncode != 0:
            return True
        diff = worktrees.git(worktree, "diff", "--quiet", base.stdout.decode().strip(), "HEAD", check=False)
    except (OSError, subprocess.TimeoutExpired):
        return True
    return diff.returncode != 0


def _facts_text(facts: events.Facts) -> str:
    parts = []
    if facts.num_turns is not None:
        parts.append(f"{facts.num_turns} turn" + ("" if facts.num_turns == 1 else "s"))
    if facts.duration_ms is not None:
        parts.append(events.duration_text(facts.duration_ms / 1000))
    if facts.cost_usd is not None:
        parts.append(f"${facts.cost_usd:.4f}")
    if facts.input_tokens is not None or facts.output_tokens is not None:
        parts.append(f"{facts.input_tokens or 0} tokens in, {facts.output_tokens or 0} out")
    return "".join(f" · {p}" for p in parts)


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
