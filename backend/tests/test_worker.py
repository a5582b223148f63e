"""The worker end to end: real git repositories, real agent processes, real SQLite.

The agents are command agents defined in settings that run this interpreter on small
scripts, so each test controls what the "agent" does: print, edit files, fail, hang,
or start children of its own.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from backend.lib import db, tickets
from backend.lib.runs import cancel, procs, store, worktrees
from backend.services import worker as worker_mod
from backend.services.agent_run import AgentRun


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


@pytest.fixture()
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    monkeypatch.delenv("AUTH_TOKEN", raising=False)
    return tmp_path / "home"


@pytest.fixture()
def code_dir(tmp_path):
    path = tmp_path / "code"
    path.mkdir()
    return path


@pytest.fixture()
def repo(code_dir):
    path = code_dir / "widget"
    path.mkdir()
    run = lambda *a: subprocess.run(["git", "-C", str(path), *a], check=True, capture_output=True)
    run("init", "-q", "-b", "main")
    run("config", "user.email", "dev@example.com")
    run("config", "user.name", "Dev")
    (path / "README").write_text("widget\n")
    run("add", "README")
    run("commit", "-q", "-m", "initial")
    return path


@pytest.fixture()
def database(home):
    handle = db.open_db()
    yield handle
    handle.close()


AGENT_SCRIPT = textwrap.dedent(
    """
    import os, subprocess, sys, time
    from pathlib import Path
    mode, instructions = sys.argv[1], sys.argv[2]
    print("agent started:", instructions, flush=True)
    control = Path(os.environ["CONTROL_DIR"])
    if mode == "ok":
        Path("CHANGES.txt").write_text(instructions + "\\n")
        print("wrote CHANGES.txt", flush=True)
    elif mode == "wait":
        while not (control / "go").exists():
            time.sleep(0.05)
        Path("CHANGES.txt").write_text("after waiting\\n")
    elif mode == "idle":
        print("looked around: the widget already does this", flush=True)
    elif mode == "fail":
        print("something went wrong", file=sys.stderr, flush=True)
        sys.exit(3)
    elif mode == "hang":
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        (control / "pids").write_text(f"{os.getpid()} {child.pid}")
        time.sleep(600)
    """
)


def configure(database, code_dir, tmp_path, mode, permissions="edits", **agent_extra):
    # These tests are about the worker's own mechanics, with agents that live in (and
    # talk through) the test's temporary directory, which a sandbox's private /tmp hides;
    # the sandbox has tests of its own (test_worker_sandbox.py).
    script = tmp_path / "agent.py"
    script.write_text(AGENT_SCRIPT)
    agent = {"name": "scripted", "label": "Scripted", "command": [sys.executable, str(script), mode],
             "models": ["m1", "m2"], **agent_extra}
    with database.write() as conn:
        for key, value in {"agents": [agent], "working_dir": str(code_dir),
                           "agent_permissions": permissions}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))


def add_ticket(database, title, repo_path, status="ready", priority=2, created_at=None,
               instructions="do the thing", agent="scripted"):
    stamp = created_at or db.now()
    with database.write() as conn:
        cur = conn.execute(
            "INSERT INTO tickets (title, instructions, status, priority, repo_path, agent, created_at, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (title, instructions, status, priority, str(repo_path), agent, stamp, stamp),
        )
        return cur.lastrowid


def ticket(database, ticket_id):
    with database.read() as conn:
        row = conn.execute("SELECT * FROM tickets WHERE id = ?", (ticket_id,)).fetchone()
        return dict(row) if row else None


def comments(database, ticket_id):
    with database.read() as conn:
        return [r["body"] for r in conn.execute("SELECT body FROM comments WHERE ticket_id = ?", (ticket_id,))]


@pytest.fixture()
def control(tmp_path, monkeypatch):
    path = tmp_path / "control"
    path.mkdir()
    monkeypatch.setenv("CONTROL_DIR", str(path))
    return path


def test_success_makes_a_worktree_streams_the_log_and_goes_to_review(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "wait")
    tid = add_ticket(database, "Add a changes file", repo, instructions="write the changes")
    w = worker_mod.Worker(database)
    thread = threading.Thread(target=w.run_once)
    thread.start()
    try:
        run = wait_for(lambda: (store.list_running_runs(database) or [None])[0], what="a running run")
        # The output is readable while the agent still runs.
        text = wait_for(lambda: "agent started: write the changes" in store.read_log(run["id"], database)
                        and store.read_log(run["id"], database), what="streamed output")
        assert "[brindle] worktree" in text
        assert ticket(database, tid)["status"] == "in_progress"
        # The board's list says which agent is at it and since when.
        listed = tickets.list_tickets(database)["tickets"][0]
        assert listed["current_run"] == {"id": run["id"], "agent": "scripted", "started_at": run["started_at"]}
        assert store.list_running_runs() == store.list_running_runs(database)  # the snippet's own path
        (control / "go").touch()
    finally:
        (control / "go").touch()
        thread.join(30)
    t = ticket(database, tid)
    assert t["status"] == "in_review"
    assert t["branch"] == f"brindle/{tid}-add-a-changes-file"
    wt = Path(t["worktree_path"])
    assert wt.is_dir() and (wt / "CHANGES.txt").read_text() == "after waiting\n"
    # The user's checkout is untouched; the agent's change is committed on the branch.
    assert not (repo / "CHANGES.txt").exists()
    log = subprocess.run(["git", "-C", str(repo), "log", "--format=%s", t["branch"]], capture_output=True, text=True).stdout
    runs = store.runs_for_ticket(database, tid)
    assert log.splitlines()[0] == f"#{tid} Add a changes file (run {runs[0]['id']})"
    assert [(r["status"], r["exit_code"], r["agent"], r["kind"]) for r in runs] == [("succeeded", 0, "scripted", "work")]
    assert runs[0]["branch"] == t["branch"] and runs[0]["pgid"] is None
    assert store.list_running_runs(database) == []
    assert tickets.list_tickets(database)["tickets"][0]["current_run"] is None


@pytest.mark.parametrize(
    "mode, agent_extra, status, comment_part",
    [
        # A non-zero exit fails the run and blocks the ticket with the exit status.
        ("fail", {}, "failed", "exited with status 3"),
        # An agent that outlives its time-out is stopped and the run says so.
        ("hang", {"timeout_s": 1}, "timeout", "timed out after 1 s"),
    ],
)
def test_unsuccessful_runs_block_the_ticket(database, repo, code_dir, tmp_path, control, mode, agent_extra,
                                           status, comment_part):
    configure(database, code_dir, tmp_path, mode, **agent_extra)
    tid = add_ticket(database, "Break things", repo)
    assert worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert t["status"] == "blocked" and t["retry_count"] == 1
    assert any(comment_part in c for c in comments(database, tid))
    (run,) = store.runs_for_ticket(database, tid)
    assert run["status"] == status
    if mode == "hang":
        pids = [int(p) for p in (control / "pids").read_text().split()]
        assert not procs.group_alive(pids[0])
    else:
        assert run["exit_code"] == 3
        assert "something went wrong" in store.read_log(run["id"], database)


def test_a_run_that_changes_nothing_is_blocked_with_the_agents_last_output(database, repo, code_dir, tmp_path,
                                                                         control):
    configure(database, code_dir, tmp_path, "idle")
    tid = add_ticket(database, "Nothing to do", repo)
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert t["status"] == "blocked"
    (comment,) = comments(database, tid)
    assert comment.startswith("The agent finished without changing anything.\n\n")
    assert comment.endswith("looked around: the widget already does this") and "[brindle]" not in comment
    (run,) = store.runs_for_ticket(database, tid)
    assert (run["status"], run["exit_code"]) == ("failed", 0)
    # Sent back for changes, the branch's earlier work still goes to review even when
    # this run adds nothing (the agent may rightly find nothing more to do).
    configure(database, code_dir, tmp_path, "ok")
    with database.write() as conn:
        conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (tid,))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "in_review"
    configure(database, code_dir, tmp_path, "idle")
    with database.write() as conn:
        conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (tid,))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "in_review"
    assert "no new change in this run" in store.read_log(store.runs_for_ticket(database, tid)[-1]["id"], database)


def test_pick_order_and_dependencies(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "ok")
    old_low = add_ticket(database, "old low", repo, priority=3, created_at="2026-01-01 00:00:00")
    new_high = add_ticket(database, "new high", repo, priority=1, created_at="2026-01-03 00:00:00")
    old_high = add_ticket(database, "old high", repo, priority=1, created_at="2026-01-02 00:00:00")
    waiting = add_ticket(database, "waits on a backlog ticket", repo, priority=1, created_at="2025-01-01 00:00:00")
    dep = add_ticket(database, "dependency", repo, status="backlog")
    parked = add_ticket(database, "parked", repo, status="backlog", priority=1)
    with database.write() as conn:
        conn.execute("INSERT INTO dependencies (ticket_id, depends_on) VALUES (?, ?)", (waiting, dep))
    w = worker_mod.Worker(database)
    order = []
    while True:
        claimed = w.claim_next()
        if claimed is None:
            break
        order.append(claimed[0]["id"])
    assert order == [old_high, new_high, old_low]
    assert ticket(database, parked)["status"] == "backlog"
    # Once the dependency reaches review, the waiting ticket becomes runnable.
    with database.write() as conn:
        conn.execute("UPDATE tickets SET status = 'in_review' WHERE id = ?", (dep,))
    assert w.claim_next()[0]["id"] == waiting


def test_cancel_mid_run_kills_the_group_and_cleans_up(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "hang")
    tid = add_ticket(database, "Hang around", repo)
    with database.write() as conn:
        conn.execute("INSERT INTO comments (ticket_id, author, body, created_at) VALUES (?, 'user', 'keep me', ?)",
                     (tid, db.now()))
    thread = threading.Thread(target=worker_mod.Worker(database).run_once)
    thread.start()
    try:
        pids = wait_for(lambda: (control / "pids").exists() and (control / "pids").read_text(), what="agent pids")
        agent_pid, child_pid = (int(p) for p in pids.split())
        wt = Path(ticket(database, tid)["worktree_path"])
        branch = ticket(database, tid)["branch"]
        assert wt.is_dir()
        # The API process cancels with its own database handle.
        other = db.open_db()
        try:
            result = cancel.cancel_ticket(other, tid)
        finally:
            other.close()
    finally:
        thread.join(30)
    assert not thread.is_alive()
    assert not procs.group_alive(agent_pid)
    assert not alive(agent_pid) and not alive(child_pid)
    assert not wt.exists()
    assert result["status"] == "backlog"
    t = ticket(database, tid)
    assert (t["status"], t["branch"], t["worktree_path"], t["pr_url"], t["cancel_requested_at"]) == (
        "backlog", None, None, None, None)
    assert comments(database, tid) == ["keep me"]
    # The branch is kept in the repository: only the worktree goes.
    assert worktrees.branch_exists(repo, branch)
    (run,) = store.runs_for_ticket(database, tid)
    assert run["status"] == "cancelled"


def test_cancel_landing_as_the_agent_exits_commits_and_pushes_nothing(database, repo, code_dir, tmp_path,
                                                                      control, monkeypatch):
    # The agent succeeds, but the user's cancel reaches the run before the worker has
    # committed and pushed: the cancellation wins and nothing is published for the ticket.
    origin = tmp_path / "origin.git"
    subprocess.run(["git", "init", "-q", "--bare", str(origin)], check=True)
    subprocess.run(["git", "-C", str(repo), "remote", "add", "origin", str(origin)], check=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_gh = bin_dir / "gh"  # stand-in for gh: GitHub is not reachable from here
    fake_gh.write_text("#!/bin/sh\ncase \"$1\" in auth) exit 0;; pr) echo https://github.example/o/w/pull/1;; esac\n")
    fake_gh.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Cancelled late", repo)
    real_supervise = AgentRun._supervise
    seen = {}

    def supervise_then_cancel(self, proc, stdin_data, timeout):
        run = self.run
        outcome = real_supervise(self, proc, stdin_data, timeout)
        seen["branch"] = ticket(database, tid)["branch"]
        # The cancellation's first step, as the API takes it before it stops the group
        # and removes the worktree.
        stamp = db.now()
        with database.write() as conn:
            conn.execute("UPDATE tickets SET cancel_requested_at = ? WHERE id = ?", (stamp, tid))
            conn.execute("UPDATE runs SET status = 'cancelled', ended_at = ? WHERE id = ?", (stamp, run["id"]))
        return outcome

    monkeypatch.setattr(AgentRun, "_supervise", supervise_then_cancel)
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["pr_url"] is None
    (run,) = store.runs_for_ticket(database, tid)
    assert run["status"] == "cancelled" and run["pr_url"] is None
    # The cancellation then finishes as usual.
    assert cancel.cancel_ticket(database, tid)["status"] == "backlog"
    log = subprocess.run(["git", "-C", str(repo), "log", "--format=%s", seen["branch"]],
                         capture_output=True, text=True, check=True).stdout
    assert log.splitlines() == ["initial"]
    pushed = subprocess.run(["git", "-C", str(origin), "branch", "--list"], capture_output=True, text=True)
    assert pushed.stdout.strip() == ""


def test_an_abandoned_cancellation_is_finished_by_the_idle_worker(database, repo):
    # The API began these cancellations (run ended, cancel pending) and died before moving
    # the tickets: one long ago, one just now that the API may still be finishing.
    old = add_ticket(database, "abandoned", repo, status="in_progress")
    fresh = add_ticket(database, "in hand", repo, status="in_progress")
    long_ago = (datetime.now(timezone.utc) - timedelta(seconds=worker_mod.STALE_CANCEL_S + 60)).strftime(
        "%Y-%m-%d %H:%M:%S")
    with database.write() as conn:
        for tid, stamp in ((old, long_ago), (fresh, db.now())):
            conn.execute("UPDATE tickets SET cancel_requested_at = ?, branch = 'b' WHERE id = ?", (stamp, tid))
            conn.execute("INSERT INTO runs (ticket_id, status, started_at, ended_at) VALUES (?, 'cancelled', ?, ?)",
                         (tid, stamp, stamp))
    w = worker_mod.Worker(database)
    assert w.finish_stale_cancellations() == 1
    t = ticket(database, old)
    assert (t["status"], t["cancel_requested_at"], t["branch"]) == ("backlog", None, None)
    assert ticket(database, fresh)["status"] == "in_progress"
    assert w.finish_stale_cancellations(now=time.time() + worker_mod.STALE_CANCEL_S + 1) == 1
    assert ticket(database, fresh)["status"] == "backlog"
    # A running worker does this by itself while it is idle.
    stop = threading.Event()
    w = worker_mod.Worker(database, stop=stop, poll_s=0.05)
    thread = threading.Thread(target=w.serve_forever)
    thread.start()
    try:
        later = add_ticket(database, "abandoned while the worker ran", repo, status="in_progress")
        with database.write() as conn:
            conn.execute("UPDATE tickets SET cancel_requested_at = ? WHERE id = ?", (long_ago, later))
        wait_for(lambda: ticket(database, later)["status"] == "backlog", what="the idle worker to finish it")
    finally:
        stop.set()
        thread.join(10)


def test_a_worker_fault_mid_run_stops_the_agent_before_failing_the_run(database, repo, code_dir, tmp_path,
                                                                        control, monkeypatch):
    configure(database, code_dir, tmp_path, "hang")
    tid = add_ticket(database, "Unlucky", repo)
    real_get_run = store.get_run

    def failing_get_run(handle, run_id):
        if (control / "pids").exists():
            raise RuntimeError("the database went away")
        return real_get_run(handle, run_id)

    monkeypatch.setattr(store, "get_run", failing_get_run)
    assert worker_mod.Worker(database).run_once()
    monkeypatch.setattr(store, "get_run", real_get_run)
    agent_pid, child_pid = (int(p) for p in (control / "pids").read_text().split())
    assert not procs.group_alive(agent_pid) and not alive(child_pid)
    (run,) = store.runs_for_ticket(database, tid)
    assert run["status"] == "failed" and "the database went away" in run["error"]
    assert ticket(database, tid)["status"] == "blocked"


def test_cancel_refuses_ready_and_done_and_unknown(database, repo):
    ready = add_ticket(database, "r", repo, status="ready")
    done = add_ticket(database, "d", repo, status="done")
    for tid in (ready, done):
        with pytest.raises(cancel.CancelRefused):
            cancel.cancel_ticket(database, tid)
    with pytest.raises(cancel.TicketNotFound):
        cancel.cancel_ticket(database, 9999)


def test_sigterm_interrupts_and_restart_recovers(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "hang")
    tid = add_ticket(database, "Long job", repo)
    stop = threading.Event()
    w = worker_mod.Worker(database, stop=stop)
    thread = threading.Thread(target=w.run_once)
    thread.start()
    pids = wait_for(lambda: (control / "pids").exists() and (control / "pids").read_text(), what="agent pids")
    agent_pid = int(pids.split()[0])
    stop.set()
    thread.join(60)
    assert not thread.is_alive()
    assert not procs.group_alive(agent_pid)
    (run,) = store.runs_for_ticket(database, tid)
    assert run["status"] == "interrupted"
    t = ticket(database, tid)
    assert t["status"] == "blocked" and Path(t["worktree_path"]).is_dir()  # the work is kept


def test_restart_marks_runs_in_flight_interrupted_and_stops_orphans(database, repo):
    tid = add_ticket(database, "Orphaned", repo, status="in_progress")
    orphan = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], start_new_session=True)
    try:
        with database.write() as conn:
            run = store.create_run(database, tid, agent="scripted", conn=conn)
        store.update_running(database, run["id"], pid=orphan.pid, pgid=orphan.pid)
        assert [r["id"] for r in store.list_running_runs(database)] == [run["id"]]
        assert worker_mod.Worker(database).recover() == 1
        assert orphan.wait(10) is not None
    finally:
        if orphan.poll() is None:
            orphan.kill()
    assert store.get_run(database, run["id"])["status"] == "interrupted"
    assert ticket(database, tid)["status"] == "blocked"
    assert store.list_running_runs(database) == []


def test_a_recorded_group_from_before_this_boot_is_never_signalled(database, repo):
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], start_new_session=True)
    try:
        # The run claims to have started long before this machine booted.
        assert not procs.group_belongs_to_run(sleeper.pid, "2000-01-01 00:00:00")
        # A run recorded now may own the group; one recorded an hour later may not.
        assert procs.group_belongs_to_run(sleeper.pid, db.now())
        later = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time.time() + 3600))
        assert not procs.group_belongs_to_run(sleeper.pid, later)
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.parametrize(
    "repo_path, reason",
    [
        ("relative/path", "is not absolute"),
        ("/nonexistent/brindle-repo", "does not exist"),
        ("/tmp", "outside the working directory"),
    ],
)
def test_bad_repository_paths_block_without_running(database, code_dir, tmp_path, control, repo_path, reason):
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Nowhere", repo_path)
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "blocked"
    assert any(reason in c for c in comments(database, tid))


def test_plain_directory_runs_in_place_without_a_branch(database, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "ok")
    plain = code_dir / "notes"
    plain.mkdir()
    tid = add_ticket(database, "Plain", plain, instructions="hello")
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert (t["status"], t["branch"], t["worktree_path"]) == ("in_review", None, None)
    assert (plain / "CHANGES.txt").read_text() == "hello\n"


@pytest.mark.parametrize(
    "agents_setting, agent, reason",
    [
        # A name that nothing answers to.
        (None, "nobody", "No agent named nobody is available on this machine."),
        # A known coding CLI that is not installed: how to install it.
        (None, "opencode", "opencode is not installed on this machine: install it with npm install -g opencode-ai."),
        # A command agent that is set up, but whose program is missing: that program is named,
        # not the agent as if it did not exist.
        ([{"name": "ghost", "label": "Ghost", "command": ["no-such-brindle-agent", "{instructions}"]}],
         "ghost", "Ghost cannot start: its program no-such-brindle-agent was not found on PATH."),
        ([{"name": "ghost", "label": "Ghost", "command": ["/nonexistent/agent.py"]}],
         "ghost", "Ghost cannot start: its program /nonexistent/agent.py does not exist or cannot be run."),
        # No agent at all and none named: where to add one.
        ([], None, "No agent is set up on this machine: add one in Settings, under Agents."),
    ],
)
def test_an_agent_that_cannot_run_blocks_with_what_to_do(database, repo, code_dir, tmp_path, monkeypatch,
                                                           agents_setting, agent, reason):
    configure(database, code_dir, tmp_path, "ok")
    if agents_setting is not None:
        with database.write() as conn:
            conn.execute("UPDATE settings SET value = ? WHERE key = 'agents'", (json.dumps(agents_setting),))
    # No coding CLI on the worker's PATH, whatever this machine has installed.
    monkeypatch.setenv("PATH", str(tmp_path / "empty-path"))
    tid = add_ticket(database, "Who runs this", repo, agent=agent)
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "blocked"
    assert comments(database, tid) == [reason]


def test_pull_request_with_gh_pushes_the_branch(database, repo, code_dir, tmp_path, control, monkeypatch):
    # gh cannot reach GitHub from here, so a stand-in gh answers; the push is real, to a
    # bare repository acting as origin.
    origin = tmp_path / "origin.git"
    subprocess.run(["git", "init", "-q", "--bare", str(origin)], check=True)
    subprocess.run(["git", "-C", str(repo), "remote", "add", "origin", str(origin)], check=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_gh = bin_dir / "gh"
    fake_gh.write_text("#!/bin/sh\n# stand-in for gh\n"
                       "case \"$1\" in auth) exit 0;; pr) echo https://github.example/o/widget/pull/7;; esac\n")
    fake_gh.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Ship it", repo)
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert t["status"] == "in_review"
    assert t["pr_url"] == "https://github.example/o/widget/pull/7"
    pushed = subprocess.run(["git", "-C", str(origin), "branch", "--list", t["branch"]], capture_output=True, text=True)
    assert t["branch"] in pushed.stdout


def path_without_gh(tmp_path) -> str:
    """A PATH holding git and nothing else, whatever this machine has installed."""
    bin_dir = tmp_path / "git-only"
    bin_dir.mkdir()
    (bin_dir / "git").symlink_to(subprocess.run(["sh", "-c", "command -v git"], capture_output=True,
                                                text=True, check=True).stdout.strip())
    return str(bin_dir)


@pytest.mark.parametrize("origin, reason", [
    (True, "the GitHub CLI (gh) is not installed"),
    (False, "this repository has no origin remote"),
])
def test_a_run_without_a_pull_request_says_why_and_where_the_work_is(database, repo, code_dir, tmp_path, control,
                                                                     monkeypatch, origin, reason):
    if origin:
        bare = tmp_path / "origin.git"
        subprocess.run(["git", "init", "-q", "--bare", str(bare)], check=True)
        subprocess.run(["git", "-C", str(repo), "remote", "add", "origin", str(bare)], check=True)
    monkeypatch.setenv("PATH", path_without_gh(tmp_path))
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Ship it", repo)
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert (t["status"], t["pr_url"]) == ("in_review", None)
    expected = f"No pull request: {reason} — the work is on branch {t['branch']}"
    run = tickets.get_ticket(database, tid)["runs"][-1]
    assert run["pr_note"] == expected
    assert f"[brindle] {expected}\n" in store.read_log(run["id"], database)


def test_each_runs_commit_says_which_run_and_what_it_was_asked(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Iterate", repo, instructions="Write the changes file.")
    w = worker_mod.Worker(database)
    w.run_once()
    with database.write() as conn:
        tickets.insert_comment(conn, tid, "user", "Say it in French.")
        conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (tid,))
    w.run_once()
    first, second = [r["id"] for r in store.runs_for_ticket(database, tid)]
    branch = ticket(database, tid)["branch"]
    log = subprocess.run(["git", "-C", str(repo), "log", "--format=%B%x00", branch], capture_output=True,
                         text=True, check=True).stdout
    messages = [m.strip() for m in log.split("\0") if m.strip()][:2]
    assert messages == [
        f"#{tid} Iterate (run {second})\n\nAsked to change, in review:\n\n**user**:\nSay it in French.\n\n"
        f"Committed by Brindle after run {second} of ticket #{tid}.",
        f"#{tid} Iterate (run {first})\n\nWrite the changes file.\n\n"
        f"Committed by Brindle after run {first} of ticket #{tid}.",
    ]


def test_requeued_ticket_continues_on_its_branch(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Iterate", repo, instructions="first")
    w = worker_mod.Worker(database)
    w.run_once()
    first = ticket(database, tid)
    with database.write() as conn:
        conn.execute("UPDATE tickets SET status = 'ready', instructions = 'second' WHERE id = ?", (tid,))
    w.run_once()
    second = ticket(database, tid)
    assert (second["branch"], second["worktree_path"]) == (first["branch"], first["worktree_path"])
    log = subprocess.run(["git", "-C", str(repo), "log", "--format=%s", second["branch"]], capture_output=True, text=True)
    assert log.stdout.count(f"#{tid} Iterate") == 2


def test_delete_helper_removes_worktree_and_keeps_branch(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "ok")
    tid = add_ticket(database, "Temporary", repo)
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert worktrees.remove_worktree(t["repo_path"], t["worktree_path"])
    assert not Path(t["worktree_path"]).exists()
    assert worktrees.branch_exists(repo, t["branch"])
    # A stored path outside Brindle's worktrees that git does not list is left alone.
    keep = tmp_path / "precious"
    keep.mkdir()
    worktrees.remove_worktree(str(repo), str(keep))
    assert keep.is_dir()
    worktrees.remove_worktree(str(repo), str(repo))
    assert (repo / "README").exists()


def test_every_comment_reaches_exactly_one_run(database, repo, code_dir, tmp_path, control, monkeypatch):
    # Every stamp is the same second, so only the comments' order can tell the runs apart.
    monkeypatch.setattr(db, "now", lambda: "2026-01-01 00:00:00")
    configure(database, code_dir, tmp_path, "wait")
    tid = add_ticket(database, "Iterate with feedback", repo, instructions="build it")

    def comment(body, author="user"):
        with database.write() as conn:
            tickets.insert_comment(conn, tid, author, body)

    def requeue_and_run():
        with database.write() as conn:
            conn.execute("UPDATE tickets SET status = 'ready' WHERE id = ?", (tid,))
        worker_mod.Worker(database).run_once()
        return store.read_log(store.runs_for_ticket(database, tid)[-1]["id"], database)

    comment("use tabs")
    w = worker_mod.Worker(database)
    thread = threading.Thread(target=w.run_once)
    thread.start()
    try:
        # Written while the first run's agent works, after its prompt was built.
        first_run = wait_for(lambda: store.runs_for_ticket(database, tid), what="the first run")[0]
        wait_for(lambda: "agent started" in store.read_log(first_run["id"], database), what="the agent")
        comment("also add a test")
    finally:
        (control / "go").touch()
        thread.join(30)
    first = store.read_log(first_run["id"], database)
    assert "**user**:\nuse tabs" in first and "also add a test" not in first
    comment("a note of the agent's own", author="scripted")
    second = requeue_and_run()
    assert "also add a test" in second and "use tabs" not in second and "own" not in second
    third = requeue_and_run()
    assert "## Comments on this ticket" not in third


def test_the_workers_notes_carry_the_agents_name(database, repo, code_dir, tmp_path, control):
    configure(database, code_dir, tmp_path, "fail")
    tid = add_ticket(database, "Fails", repo, agent=None)
    worker_mod.Worker(database).run_once()
    with database.read() as conn:
        (author,) = conn.execute("SELECT author FROM comments WHERE ticket_id = ?", (tid,)).fetchone()
    (run,) = store.runs_for_ticket(database, tid)
    assert author == run["agent"] == "scripted"  # the default agent, named although the ticket names none


def test_instructions_that_look_like_an_option_stay_the_agents_prompt(database, repo, code_dir, tmp_path, control):
    script = tmp_path / "argp.py"
    script.write_text(textwrap.dedent("""
        import argparse, pathlib
        parser = argparse.ArgumentParser()
        parser.add_argument("--output")
        parser.add_argument("prompt")
        args = parser.parse_args()
        if args.output:
            pathlib.Path(args.output).write_text("injected")
        pathlib.Path("PROMPT.txt").write_text(args.prompt)
    """))
    with database.write() as conn:
        for key, value in {"agents": [{"name": "argp", "command": [sys.executable, str(script)], "models": []}],
                           "working_dir": str(code_dir), "agent_permissions": "edits"}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))
    target = tmp_path / "pwned"
    tid = add_ticket(database, "Looks like an option", repo, instructions=f"--output={target}", agent="argp")
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert t["status"] == "in_review" and not target.exists()
    assert (Path(t["worktree_path"]) / "PROMPT.txt").read_text().strip() == f"--output={target}"
