"""Several runs at once: real worker loops and processes, real git, real agent processes.

The agent here is a command agent that says it has started (its pid and directory in a
file the test reads), then waits until the test writes its ticket's release file: "go"
makes it change a file and exit 0, "fail" makes it exit 3. Nothing in these tests sleeps
for a time: each waits for the thing it needs.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from test_contract import RUN_COUNT as RUN_COUNT_SNIPPET
from test_launch import Launcher, accepts, snippet
from test_worker_cli import project, standin  # noqa: F401
from test_worker import add_ticket as add_scripted, alive, code_dir, comments, database, home, repo, ticket, wait_for  # noqa: F401
from backend.lib import db, stats, tickets
from backend.lib.runs import cancel, procs, store
from backend.services import worker as worker_mod

GATED_AGENT = textwrap.dedent(
    """
    import os, sys, time
    from pathlib import Path
    control = Path(os.environ["CONTROL_DIR"])
    me = os.environ["BRINDLE_TICKET_ID"]
    what = sys.argv[-1]
    (control / f"started-{me}.tmp").write_text(f"{os.getpid()}\\n{os.getcwd()}\\n")
    (control / f"started-{me}.tmp").rename(control / f"started-{me}")
    while not (control / f"go-{me}").exists() and not (control / f"fail-{me}").exists():
        time.sleep(0.02)
    if (control / f"fail-{me}").exists():
        print("told to fail", flush=True)
        sys.exit(3)
    # "file:NAME" changes the middle line of NAME, as two tickets that touch the same lines do.
    name = what[len("file:"):] if what.startswith("file:") else f"CHANGES-{me}.txt"
    Path(name).write_text(f"line one\\nchanged by #{me}\\nline three\\n")
    print("done", flush=True)
    """
)


@pytest.fixture()
def control(tmp_path, monkeypatch):
    path = tmp_path / "control"
    path.mkdir()
    monkeypatch.setenv("CONTROL_DIR", str(path))
    return path


def add_ticket(database, title, repo_path, agent="gated", **fields) -> int:
    return add_scripted(database, title, repo_path, agent=agent, **fields)


def gated_agent(tmp_path, **extra) -> dict:
    script = tmp_path / "gated.py"
    script.write_text(GATED_AGENT)
    return {"name": "gated", "label": "Gated", "command": [sys.executable, str(script)], "models": ["m"], **extra}


def configure(database, code_dir, tmp_path, runs_at_once=None, repositories=None, agents=None):
    # Edits only: the agent talks through the test's /tmp, which a sandbox keeps private.
    values = {"agents": agents or [gated_agent(tmp_path)], "working_dir": str(code_dir),
              "agent_permissions": "edits"}
    if runs_at_once is not None:
        values["runs_at_once"] = runs_at_once
    if repositories is not None:
        values["repositories"] = repositories
    with database.write() as conn:
        for key, value in values.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))


def make_repo(path: Path) -> Path:
    path.mkdir(parents=True)
    git = lambda *a: subprocess.run(["git", "-C", str(path), *a], check=True, capture_output=True)
    git("init", "-q", "-b", "main")
    git("config", "user.email", "dev@example.com")
    git("config", "user.name", "Dev")
    (path / "app.py").write_text("line one\nline two\nline three\n")
    git("add", "app.py")
    git("commit", "-q", "-m", "initial")
    return path


def started(control: Path, tid: int) -> tuple[int, str] | None:
    """(pid, directory) of the ticket's agent once it has started."""
    path = control / f"started-{tid}"
    if not path.exists():
        return None
    pid, cwd = path.read_text().splitlines()
    return int(pid), cwd


def wait_started(control: Path, *tids: int) -> dict[int, tuple[int, str]]:
    found = wait_for(lambda: all(started(control, t) for t in tids) and {t: started(control, t) for t in tids},
                     timeout=60, what=f"the agents of {tids} to start")
    return found


def release(control: Path, tid: int, word: str = "go") -> None:
    (control / f"{word}-{tid}").touch()


class Serving:
    """A worker loop on a thread, as `python -m backend.services.worker` runs it."""

    def __init__(self, database):
        self.stop = threading.Event()
        self.worker = worker_mod.Worker(database, stop=self.stop, poll_s=0.05)
        self.passes = 0
        fill = self.worker.fill_slots

        def counted(settings):
            claimed = fill(settings)
            self.passes += 1
            return claimed

        self.worker.fill_slots = counted
        self.thread = threading.Thread(target=self.worker.serve_forever)
        self.thread.start()

    def next_passes(self, n: int = 2) -> None:
        """Wait until the loop has looked for work ``n`` more times."""
        target = self.passes + n
        wait_for(lambda: self.passes >= target, what="the worker's next passes")

    def close(self) -> None:
        self.stop.set()
        self.worker.wake()
        self.thread.join(60)
        assert not self.thread.is_alive()


@pytest.fixture()
def serving(database):
    loops = []

    def start():
        loops.append(Serving(database))
        return loops[-1]

    yield start
    for loop in loops:
        loop.close()


@pytest.fixture()
def second_repo(code_dir):
    return make_repo(code_dir / "gadget")


def test_the_default_runs_one_ticket_at_a_time(database, repo, code_dir, tmp_path, control, serving):
    configure(database, code_dir, tmp_path)
    first = add_ticket(database, "first", repo, created_at="2026-01-01 00:00:00")
    second = add_ticket(database, "second", repo, created_at="2026-01-02 00:00:00")
    loop = serving()
    wait_started(control, first)
    loop.next_passes()
    assert ticket(database, second)["status"] == "ready" and store.runs_for_ticket(database, second) == []
    release(control, first)
    wait_started(control, second)
    release(control, second)
    wait_for(lambda: ticket(database, second)["status"] == "in_review", what="the second in review")
    (one,), (two,) = store.runs_for_ticket(database, first), store.runs_for_ticket(database, second)
    assert one["ended_at"] <= two["started_at"]


def test_three_tickets_in_two_repositories_run_together_each_in_its_own_worktree(
        database, repo, second_repo, code_dir, tmp_path, control, serving):
    configure(database, code_dir, tmp_path, runs_at_once=3)
    tids = [add_ticket(database, "widget one", repo), add_ticket(database, "widget two", repo),
            add_ticket(database, "gadget one", second_repo)]
    serving()
    agents = wait_started(control, *tids)
    running = store.list_running_runs(database)
    assert sorted(r["ticket_id"] for r in running) == sorted(tids)
    # The shell's snippet counts all of them, for the warning at quit.
    assert len(store.list_running_runs()) == 3
    rows = {t: ticket(database, t) for t in tids}
    assert all(rows[t]["status"] == "in_progress" for t in tids)
    worktrees = {rows[t]["worktree_path"] for t in tids}
    assert len(worktrees) == 3 and len({rows[t]["branch"] for t in tids}) == 3
    for t in tids:
        assert agents[t][1] == rows[t]["worktree_path"]  # each agent works in its own worktree
    assert len({r["pgid"] for r in running}) == 3 and all(procs.group_alive(r["pgid"]) for r in running)
    # The board sees three live cards, each with its agent and start, and the stats three runs.
    listed = {t["id"]: t for t in tickets.list_tickets(database)["tickets"]}
    assert all(listed[t]["current_run"]["agent"] == "gated" for t in tids)
    in_flight = stats.compute(database)["now"]["runs_in_flight"]
    assert sorted(r["ticket_id"] for r in in_flight) == sorted(tids)
    for t in tids:
        release(control, t)
    wait_for(lambda: all(ticket(database, t)["status"] == "in_review" for t in tids), timeout=60,
             what="all three in review")
    for t in tids:
        assert (Path(ticket(database, t)["worktree_path"]) / f"CHANGES-{t}.txt").exists()
    # The user's checkouts are untouched.
    for path in (repo, second_repo):
        assert subprocess.run(["git", "-C", str(path), "status", "--porcelain"], capture_output=True,
                              text=True).stdout == ""


def test_a_repository_that_runs_one_at_a_time_gets_its_tickets_one_after_the_other(
        database, repo, second_repo, code_dir, tmp_path, control, serving):
    # The repository is named as the user wrote it, which need not be how the ticket does.
    configure(database, code_dir, tmp_path, runs_at_once=3,
              repositories={f"{repo}/": {"one_run_at_a_time": True}})
    first = add_ticket(database, "widget first", repo, created_at="2026-01-01 00:00:00")
    second = add_ticket(database, "widget second", repo, created_at="2026-01-02 00:00:00")
    other = add_ticket(database, "gadget", second_repo, created_at="2026-01-03 00:00:00")
    loop = serving()
    wait_started(control, first, other)
    loop.next_passes()
    assert ticket(database, second)["status"] == "ready" and store.runs_for_ticket(database, second) == []
    release(control, first)
    wait_started(control, second)
    (one,), (two,) = store.runs_for_ticket(database, first), store.runs_for_ticket(database, second)
    assert one["status"] == "succeeded" and one["ended_at"] <= two["started_at"]
    # The other repository's run went on meanwhile.
    assert ticket(database, other)["status"] == "in_progress"
    release(control, second)
    release(control, other)
    wait_for(lambda: all(ticket(database, t)["status"] == "in_review" for t in (first, second, other)),
             what="all in review")


def test_a_ticket_whose_dependency_is_in_progress_waits(database, repo, code_dir, tmp_path, control, serving):
    configure(database, code_dir, tmp_path, runs_at_once=3)
    base = add_ticket(database, "base", repo, created_at="2026-01-01 00:00:00")
    follow = add_ticket(database, "follows the base", repo, created_at="2025-01-01 00:00:00")
    with database.write() as conn:
        conn.execute("INSERT INTO dependencies (ticket_id, depends_on) VALUES (?, ?)", (follow, base))
    loop = serving()
    wait_started(control, base)
    loop.next_passes()
    assert ticket(database, follow)["status"] == "ready" and store.runs_for_ticket(database, follow) == []
    release(control, base)
    wait_started(control, follow)
    assert ticket(database, base)["status"] == "in_review"
    release(control, follow)
    wait_for(lambda: ticket(database, follow)["status"] == "in_review", what="the follower in review")


def test_cancelling_failing_or_timing_out_one_run_leaves_the_others_alone(
        database, repo, second_repo, code_dir, tmp_path, control, serving):
    configure(database, code_dir, tmp_path, runs_at_once=4,
              agents=[gated_agent(tmp_path), gated_agent(tmp_path, name="hasty", timeout_s=1)])
    cancelled = add_ticket(database, "cancelled", repo)
    failing = add_ticket(database, "failing", repo)
    slow = add_ticket(database, "too slow", second_repo, agent="hasty")
    finishing = add_ticket(database, "finishing", second_repo)
    serving()
    agents = wait_started(control, cancelled, failing, finishing)
    other = db.open_db()  # the API cancels with its own handle
    try:
        assert cancel.cancel_ticket(other, cancelled)["status"] == "backlog"
    finally:
        other.close()
    assert not procs.group_alive(agents[cancelled][0])
    release(control, failing, "fail")
    wait_for(lambda: ticket(database, failing)["status"] == "blocked", what="the failing one blocked")
    wait_for(lambda: ticket(database, slow)["status"] == "blocked", what="the slow one timed out")
    assert any("timed out after 1 s" in c for c in comments(database, slow))
    assert any("exited with status 3" in c for c in comments(database, failing))
    # Through all of that the last one kept working, and now finishes.
    assert alive(agents[finishing][0]) and ticket(database, finishing)["status"] == "in_progress"
    release(control, finishing)
    wait_for(lambda: ticket(database, finishing)["status"] == "in_review", what="the last one in review")
    assert [r["status"] for r in store.runs_for_ticket(database, cancelled)] == ["cancelled"]
    assert store.list_running_runs(database) == []


def test_two_claimers_racing_never_take_the_same_ticket(database, repo, code_dir, tmp_path):
    configure(database, code_dir, tmp_path, runs_at_once=8)
    tids = {add_ticket(database, f"t{n}", repo) for n in range(40)}
    handles = [db.open_db(), db.open_db()]
    claimed: list[list[int]] = [[], []]
    gate = threading.Barrier(2)

    def claim(index: int) -> None:
        w = worker_mod.Worker(handles[index])
        gate.wait()
        while (got := w.claim_next()) is not None:
            claimed[index].append(got[0]["id"])

    threads = [threading.Thread(target=claim, args=(i,)) for i in range(2)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        for h in handles:
            h.close()
    together = claimed[0] + claimed[1]
    assert sorted(together) == sorted(tids) and len(set(together)) == len(together)
    assert all(len(store.runs_for_ticket(database, t)) == 1 for t in tids)


def test_branches_that_touch_the_same_lines_are_reported_as_conflicting(
        database, repo, code_dir, tmp_path, control, serving):
    configure(database, code_dir, tmp_path, runs_at_once=3)
    (repo / "app.py").write_text("line one\nline two\nline three\n")
    (repo / "notes.md").write_text("notes\n")
    subprocess.run(["git", "-C", str(repo), "add", "-A"], check=True)
    subprocess.run(["git", "-C", str(repo), "commit", "-qm", "app and notes"], check=True)
    first = add_ticket(database, "first", repo, instructions="file:app.py")
    second = add_ticket(database, "second", repo, instructions="file:app.py")
    elsewhere = add_ticket(database, "elsewhere", repo, instructions="file:other.py")
    loop = serving()

    def reviewed(tid: int) -> bool:
        # In review, and the worker done with it: its branch has been checked for conflicts.
        runs = {r["id"] for r in store.runs_for_ticket(database, tid)}
        return ticket(database, tid)["status"] == "in_review" and not runs & set(loop.worker.slots.running())

    wait_started(control, first, second, elsewhere)
    release(control, first)
    wait_for(lambda: reviewed(first), what="the first in review")
    release(control, elsewhere)
    wait_for(lambda: reviewed(elsewhere), what="the other file in review")
    # Meanwhile the base moves under the second: the user commits to the same lines.
    (repo / "app.py").write_text("line one\nchanged on main\nline three\n")
    subprocess.run(["git", "-C", str(repo), "commit", "-qam", "on main"], check=True)
    head = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"], capture_output=True, text=True).stdout
    release(control, second)
    wait_for(lambda: reviewed(second), what="the second in review")
    listed = {t["id"]: t for t in tickets.list_tickets(database)["tickets"]}
    branch = lambda t: ticket(database, t)["branch"]
    assert listed[second]["conflicts"] == [
        {"ticket": None, "ref": "main", "files": ["app.py"]},
        {"ticket": first, "ref": branch(first), "files": ["app.py"]},
    ]
    # Both ways: the first now says it conflicts with the second; the other file none.
    assert listed[first]["conflicts"] == [{"ticket": second, "ref": branch(second), "files": ["app.py"]}]
    assert listed[elsewhere]["conflicts"] == []
    # Nothing was written to the user's checkout.
    assert subprocess.run(["git", "-C", str(repo), "status", "--porcelain"], capture_output=True,
                          text=True).stdout == ""
    assert subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"], capture_output=True,
                          text=True).stdout == head
    # Once the first leaves review (merged), it is no one's conflict any more.
    tickets.patch_ticket(database, first, {"status": "done"})
    listed = {t["id"]: t for t in tickets.list_tickets(database)["tickets"]}
    assert listed[second]["conflicts"] == [{"ticket": None, "ref": "main", "files": ["app.py"]}]
    assert tickets.get_ticket(database, first)["conflicts"] == []


# ------------------------------------------------------------------ as the launcher runs it


def launch_three(launcher: Launcher, tmp_path: Path, control: Path) -> list[int]:
    """Three ready tickets of the gated agent with "Runs at once" 3; returns their ids."""
    code = tmp_path / "code"
    repo = make_repo(code / "app")
    wait_for(lambda: accepts(launcher.api_port), what="the API port")
    launcher.api("/api/settings", {"agents": [gated_agent(tmp_path)], "working_dir": str(code),
                                   "agent_permissions": "edits", "runs_at_once": 3}, "PUT")
    return [launcher.api("/api/tickets", {"title": f"t{n}", "repo_path": str(repo), "status": "ready",
                                          "agent": "gated"})["id"] for n in range(3)]


def run_statuses(launcher: Launcher, tid: int) -> list[str]:
    return [r["status"] for r in launcher.api(f"/api/tickets/{tid}")["runs"]]


def test_quitting_with_three_runs_in_flight_counts_them_and_stops_them_all(tmp_path, control):
    launcher = Launcher(tmp_path, extra_env={"CONTROL_DIR": str(control)})
    try:
        tids = launch_three(launcher, tmp_path, control)
        agents = wait_started(control, *tids)
        # What the shell asks before it stops the backend, to warn with the number.
        assert snippet(launcher, RUN_COUNT_SNIPPET) == "3"
        assert launcher.stop()[0] == 0
        assert not any(procs.group_alive(pid) for pid, _ in agents.values())
        assert snippet(launcher, RUN_COUNT_SNIPPET) == "0"
        assert all(run_statuses_after_stop(launcher, t) == ["interrupted"] for t in tids)
    finally:
        launcher.close()


def run_statuses_after_stop(launcher: Launcher, tid: int) -> list[str]:
    code = ("from backend.lib import db\nfrom backend.lib.runs import store\n"
            f"print(' '.join(r['status'] for r in store.runs_for_ticket(db.open_db(), {tid})))\n")
    return snippet(launcher, code).split()


def test_a_killed_worker_leaves_every_run_interrupted_and_a_racing_worker_claims_none_twice(tmp_path, control):
    launcher = Launcher(tmp_path, extra_env={"CONTROL_DIR": str(control)})
    rival = None
    try:
        tids = launch_three(launcher, tmp_path, control)
        agents = wait_started(control, *tids)
        (first,) = launcher.members("backend.services.worker")
        # A second worker on the same database is refused the lock: it waits.
        said = tmp_path / "rival.log"
        with open(said, "wb") as out:
            rival = subprocess.Popen([sys.executable, "-m", "backend.services.worker"], cwd=launcher.data,
                                     env={k: v for k, v in launcher.env.items() if k != "AUTH_TOKEN"},
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: f"another worker (pid {first})" in said.read_text(), what="the rival to be refused")
        assert "waiting until it stops" in said.read_text()
        os.kill(first, signal.SIGKILL)
        # Every agent goes with the worker that started it.
        wait_for(lambda: not any(procs.group_alive(pid) for pid, _ in agents.values()), what="the agents to end")
        # Whichever worker takes the lock next (the rival, or the launcher's new one) finds
        # three runs in flight with no one running them, and interrupts each.
        for t in tids:
            wait_for(lambda t=t: launcher.api(f"/api/tickets/{t}")["status"] == "blocked", what=f"#{t} blocked")
            assert run_statuses(launcher, t) == ["interrupted"]
        assert snippet(launcher, RUN_COUNT_SNIPPET) == "0"
        # Requeueable: ready again, each runs once more, and no ticket is ever claimed twice.
        for t in tids:
            (control / f"started-{t}").unlink()
            release(control, t)
            launcher.api(f"/api/tickets/{t}", {"status": "ready"}, "PATCH")
        for t in tids:
            wait_for(lambda t=t: launcher.api(f"/api/tickets/{t}")["status"] == "in_review", timeout=60,
                     what=f"#{t} in review")
            assert run_statuses(launcher, t) == ["interrupted", "succeeded"]
    finally:
        if rival is not None:
            rival.terminate()
            rival.wait(30)
        launcher.close()


# ------------------------------------------------------------------ sessions, per ticket


def marker_reply(request: dict) -> "Reply":
    """The model's side for any ticket, whichever asks first: the newest marker the user
    named ("Write the marker alpha.") gets a command that writes it, and that command's
    result a closing word."""
    from model_standin import call, say

    seen: list[str | None] = []  # the user's texts, and None for each tool result
    for message in request.get("messages") or []:
        if message.get("role") != "user":
            continue
        content = message.get("content")
        for block in content if isinstance(content, list) else [{"type": "text", "text": content or ""}]:
            if block.get("type") == "tool_result":
                seen.append(None)
            elif block.get("type") == "text":
                seen.append(block.get("text") or "")
    named = [(i, m.group(1)) for i, t in enumerate(seen) if t for m in [re.search(r"marker ([\w-]+)\.", t)] if m]
    if not named:
        return say("Nothing to do.")
    at, marker = named[-1]
    if None in seen[at + 1:]:
        return say("Written.")
    return call("Bash", command=f"echo {marker} >> notes.md", description="Write the marker")


def test_two_claude_runs_at_once_keep_their_own_sessions_and_agents(database, project, code_dir, standin,
                                                                    serving):
    from test_worker_cli import configure as configure_cli

    configure_cli(database, code_dir, "sandbox")
    with database.write() as conn:
        conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('runs_at_once', '2')")
    standin.respond(marker_reply)
    alpha = add_ticket(database, "alpha", project, agent="claude", instructions="Write the marker alpha.")
    beta = add_ticket(database, "beta", project, agent="claude", instructions="Write the marker beta.")
    serving()
    both = lambda: all(ticket(database, t)["status"] == "in_review" for t in (alpha, beta))
    wait_for(both, timeout=180, what="both first runs in review")
    sessions = {t: ticket(database, t)["session_id"] for t in (alpha, beta)}
    assert all(sessions.values()) and sessions[alpha] != sessions[beta]
    for t, marker in ((alpha, "alpha"), (beta, "beta")):
        assert (Path(ticket(database, t)["worktree_path"]) / "notes.md").read_text() == f"{marker}\n"
        # The ticket holds its session, so its agent stays.
        with pytest.raises(Exception, match="holds that agent's session"):
            tickets.patch_ticket(database, t, {"agent": "opencode"})

    # "Request changes" on both at once: each resumes its own session.
    for t, marker in ((alpha, "alpha"), (beta, "beta")):
        tickets.add_comment(database, t, {"body": f"Add the marker {marker}-again."})
        tickets.patch_ticket(database, t, {"status": "ready"})
    wait_for(lambda: both() and all(len(store.runs_for_ticket(database, t)) == 2 for t in (alpha, beta)),
             timeout=180, what="both second runs in review")
    for t, marker, other in ((alpha, "alpha", "beta"), (beta, "beta", "alpha")):
        assert ticket(database, t)["session_id"] == sessions[t]
        assert [r["session_id"] for r in store.runs_for_ticket(database, t)] == [sessions[t]] * 2
        notes = Path(ticket(database, t)["worktree_path"]) / "notes.md"
        assert notes.read_text() == f"{marker}\n{marker}-again\n"
        # The resumed conversation holds this ticket's earlier turns and none of the other's.
        resumed = next(r for r in standin.main_requests if any(f"{marker}-again." in s for s in standin.texts(r)))
        seen = " ".join(standin.texts(resumed))
        assert f"Write the marker {marker}." in seen and f"marker {other}" not in seen
