"""The worker driving the real coding CLIs, against a stand-in of their model API.

Claude Code and opencode are the versions pinned in backend/tests/agents (scripts/setup
installs them). No model is reachable here, so each test scripts the model's side of the
conversation in `model_standin.ModelStandIn`: which tools the agent calls and what it
says. Everything else is real: the CLI reads the prompt, calls its tools (writing files,
running `make test` through its shell), prints its events; the worker reads them, runs
the agent in the sandbox, commits and moves the ticket.
"""

from __future__ import annotations

import json
import os
import subprocess
import threading
import uuid
from pathlib import Path

import pytest

from model_standin import Gate, ModelStandIn, Reply, call, fail, say
from test_worker import add_ticket, code_dir, comments, database, home, repo, ticket, wait_for  # noqa: F401
from backend.lib import agents, tickets
from backend.lib.devices import store as devices
from backend.lib.runs import cancel, sandbox, store, worktrees
from backend.services import worker as worker_mod

AGENTS = Path(__file__).resolve().parent / "agents" / "node_modules"
CLAUDE = AGENTS / ".bin" / "claude"
OPENCODE = AGENTS / "opencode-linux-x64" / "bin" / "opencode"
CLI_TIMEOUT_S = 120


@pytest.fixture()
def standin(monkeypatch, home):
    assert CLAUDE.exists() and OPENCODE.exists(), (
        "the coding CLIs are missing: scripts/setup installs them into backend/tests/agents")
    # The CLIs under the names the worker looks for on PATH, where a user's would be (a
    # program under the test's /tmp would be hidden by the sandbox's private one).
    bin_dir = home / ".local" / "bin"
    bin_dir.mkdir(parents=True)
    for program in (CLAUDE, OPENCODE):
        (bin_dir / program.name).symlink_to(program)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    with ModelStandIn() as running:
        for key, value in {**running.claude_env(), **running.opencode_env()}.items():
            monkeypatch.setenv(key, value)
        yield running


@pytest.fixture()
def project(repo):
    # The repository's own test command, which the agent runs to check its work.
    (repo / "Makefile").write_text("test:\n\tpython3 hello.py\n")
    subprocess.run(["git", "-C", str(repo), "add", "Makefile"], check=True)
    subprocess.run(["git", "-C", str(repo), "commit", "-q", "-m", "make test"], check=True)
    return repo


def configure(database, code_dir, permissions):
    with database.write() as conn:
        for key, value in {"working_dir": str(code_dir), "agent_permissions": permissions}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))


def worktree_of(repo: Path, ticket_id: int) -> Path:
    """Where the worker puts a new ticket's worktree (the scripted tool calls need its path)."""
    return worktrees.worktrees_dir() / f"{worktrees.slug(repo.name, 24)}-{ticket_id}"


def last_run(database, tid):
    return store.runs_for_ticket(database, tid)[-1]


def log_of(database, tid):
    return store.read_log(last_run(database, tid)["id"], database)


def tool_outputs(standin: ModelStandIn, request_index: int) -> str:
    return "\n".join(standin.texts(standin.main_requests[request_index]))


def test_a_run_shows_its_steps_live_tests_its_work_in_the_sandbox_and_records_its_session(
        database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Say hello", project, instructions="Add hello.py and test it.", agent="claude")
    wt = worktree_of(project, tid)
    gate = Gate()
    standin.script(
        Reply().text("I'll add the file, then run the tests.").tool("Write", file_path=f"{wt}/hello.py",
                                                                   content="print('hello from the agent')\n"),
        call("Bash", command="make test", description="Run the tests"),
        Reply().text("The tests pass.").held_by(gate),
    )
    thread = threading.Thread(target=worker_mod.Worker(database).run_once)
    thread.start()
    try:
        # While the model holds its last answer, the steps so far are readable in the log.
        run = wait_for(lambda: (store.list_running_runs(database) or [None])[0], what="a running run")
        text = wait_for(lambda: "$ make test → exit 0" in store.read_log(run["id"], database)
                        and store.read_log(run["id"], database), timeout=CLI_TIMEOUT_S, what="the test step")
        assert gate.reached.wait(CLI_TIMEOUT_S)
        assert "I'll add the file, then run the tests." in text and "Write hello.py" in text
        assert not any(line.lstrip().startswith("{") for line in text.splitlines())  # never raw JSON
        assert store.get_run(database, run["id"])["status"] == "running"
        held = ticket(database, tid)["session_id"]
        assert held and store.get_run(database, run["id"])["session_id"] == held
    finally:
        gate.open()
        thread.join(CLI_TIMEOUT_S)
    t = ticket(database, tid)
    assert t["status"] == "in_review"
    run = last_run(database, tid)
    assert (run["status"], run["exit_code"], run["session_id"], run["permissions"]) == (
        "succeeded", 0, held, "sandbox")
    assert run["num_turns"] == 3 and run["cost_usd"] > 0 and run["duration_ms"] > 0
    assert run["input_tokens"] > 0 and run["output_tokens"] > 0
    assert run["model"].startswith("claude-")  # the name the CLI resolved "sonnet" to
    # `make test` really ran, inside the sandbox, and its output went back to the model.
    assert "hello from the agent" in tool_outputs(standin, 2)
    text = log_of(database, tid)
    assert "The tests pass." in text and "[brindle] exit 0 — succeeded · 3 turns" in text
    raw = store.events_path_for(run["id"]).read_text().splitlines()
    assert json.loads(raw[0])["type"] == "system" and json.loads(raw[-1])["type"] == "result"
    # The agent's file is committed on the ticket's branch.
    shown = subprocess.run(["git", "-C", str(project), "show", f"{t['branch']}:hello.py"],
                           capture_output=True, text=True, check=True).stdout
    assert shown == "print('hello from the agent')\n"


def test_request_changes_resumes_the_session_and_cancel_clears_it(database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Say hi", project, instructions="Add hello.py that says hi.", agent="claude")
    wt = worktree_of(project, tid)
    standin.script(call("Write", file_path=f"{wt}/hello.py", content="print('hi')\n"), say("It says hi now."))
    w = worker_mod.Worker(database)
    w.run_once()
    first = ticket(database, tid)
    assert first["status"] == "in_review" and first["session_id"]

    # "Request changes": the comment, then back to ready.
    tickets.add_comment(database, tid, {"body": "Make it say hello instead."})
    tickets.patch_ticket(database, tid, {"status": "ready"})
    standin.script(call("Edit", file_path=f"{wt}/hello.py", old_string="hi", new_string="hello"),
                   say("It says hello now."))
    before = len(standin.main_requests)
    w.run_once()
    second = ticket(database, tid)
    assert second["status"] == "in_review" and second["session_id"] == first["session_id"]
    runs = store.runs_for_ticket(database, tid)
    assert [r["session_id"] for r in runs] == [first["session_id"]] * 2
    text = log_of(database, tid)
    assert f"continuing session {first['session_id']}" in text and "Edit hello.py" in text
    # The model sees the earlier turns, and the comment as the new prompt.
    seen = standin.texts(standin.main_requests[before])
    assert "Add hello.py that says hi." in seen and "It says hi now." in seen
    assert any("Make it say hello instead." in t for t in seen)
    assert (wt / "hello.py").read_text() == "print('hello')\n"

    assert cancel.cancel_ticket(database, tid)["session_id"] is None


def test_a_session_that_cannot_be_resumed_starts_afresh_and_says_so(database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Lost session", project, instructions="Write notes.md.", agent="claude")
    lost = str(uuid.uuid4())  # a session this machine has never seen
    with database.write() as conn:
        conn.execute("UPDATE tickets SET session_id = ? WHERE id = ?", (lost, tid))
    wt = worktree_of(project, tid)
    standin.script(call("Write", file_path=f"{wt}/notes.md", content="notes\n"), say("Written."))
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    assert t["status"] == "in_review" and t["session_id"] not in (None, lost)
    text = log_of(database, tid)
    assert f"session {lost} could not be resumed" in text and "starting a fresh session" in text
    # The fresh session got the full instructions.
    assert "Write notes.md." in standin.texts(standin.main_requests[0])


def test_the_sandbox_lets_the_agent_test_and_commit_but_hides_the_token_and_the_home(
        database, project, code_dir, home, standin):
    configure(database, code_dir, "sandbox")
    token = devices.ensure_local_token()
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id_ed25519").write_text("PRIVATE KEY\n")
    tid = add_ticket(database, "Probe", project, agent="claude")
    wt = worktree_of(project, tid)
    probe = ("cat ~/.brindle/local-device-token; echo token:$?; cat ~/.ssh/id_ed25519; echo ssh:$?;"
             " touch ~/outside; echo home:$?; touch /var/outside; echo system:$?;"
             " make test; echo tests:$?; git add -A && git commit -qm 'from the sandbox'; echo commit:$?")
    standin.script(call("Write", file_path=f"{wt}/hello.py", content="print('tested')\n"),
                   call("Bash", command=probe, description="Probe the sandbox"),
                   say("Probed."))
    worker_mod.Worker(database).run_once()
    seen = tool_outputs(standin, 2)
    for expected in ("token:1", "ssh:1", "home:1", "system:1", "tested", "tests:0", "commit:0"):
        assert expected in seen, (expected, seen)
    assert token not in json.dumps(standin.requests) and "PRIVATE KEY" not in json.dumps(standin.requests)
    assert not (home / "outside").exists()
    t = ticket(database, tid)
    assert t["status"] == "in_review"
    log = subprocess.run(["git", "-C", str(project), "log", "--format=%s", t["branch"]],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert log[0] == "from the sandbox"  # the agent's own commit; nothing was left to commit


def refusing_bwrap(bin_dir: Path) -> None:
    # A stand-in for bubblewrap on a kernel that refuses user namespaces.
    bin_dir.mkdir()
    (bin_dir / "bwrap").write_text("#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n")
    (bin_dir / "bwrap").chmod(0o755)


@pytest.mark.parametrize("permissions, machine, note", [
    # Today's behaviour, chosen: the CLI may edit but its commands wait for an approval
    # that never comes.
    ("edits", None, None),
    # The sandbox asked for but impossible: edits only, never "everything", and said.
    ("sandbox", "no bwrap", "bubblewrap (bwrap) is not installed"),
    ("sandbox", "refusing kernel", "setting up uid map: Permission denied"),
])
def test_edits_only_and_the_fallback_when_no_sandbox_can_be_made(database, project, code_dir, standin,
                                                                  tmp_path, monkeypatch, permissions, machine,
                                                                  note):
    if machine == "no bwrap":
        monkeypatch.setattr(sandbox, "find_bwrap", lambda: None)
    elif machine == "refusing kernel":
        refusing_bwrap(tmp_path / "fakebin")
        monkeypatch.setenv("PATH", f"{tmp_path / 'fakebin'}:{os.environ['PATH']}")
    configure(database, code_dir, permissions)
    tid = add_ticket(database, "Edit only", project, agent="claude")
    wt = worktree_of(project, tid)
    standin.script(call("Bash", command="make test", description="Run the tests"),
                   call("Write", file_path=f"{wt}/hello.py", content="print('edited')\n"),
                   say("Edited, not tested."))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "in_review"
    run = last_run(database, tid)
    assert run["permissions"] == "edits"
    text = log_of(database, tid)
    assert "$ make test → This command requires approval" in text and "Write hello.py" in text
    assert "edit files only" in text
    if note:
        assert "The agent cannot run commands in a sandbox:" in text and note in text


def test_a_run_that_changes_nothing_is_blocked_with_the_agents_last_words(database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Already done", project, agent="claude")
    standin.script(call("Read", file_path=f"{worktree_of(project, tid)}/Makefile"),
                   say("hello.py is not needed: nothing to change."))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "blocked"
    assert comments(database, tid) == [
        "The agent finished without changing anything.\n\nhello.py is not needed: nothing to change."]
    run = last_run(database, tid)
    assert (run["status"], run["exit_code"]) == ("failed", 0)
    assert "Read Makefile" in log_of(database, tid)


def test_an_error_the_cli_reports_fails_the_run_with_that_error(database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Refused", project, agent="claude")
    # Refused every time the CLI asks again.
    standin.script(fail(400, "the stand-in refuses this request", times=20))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "blocked"
    run = last_run(database, tid)
    assert run["status"] == "failed" and "the stand-in refuses this request" in run["error"]
    assert any("the stand-in refuses this request" in c for c in comments(database, tid))


def test_opencode_runs_show_steps_record_the_session_and_resume_it(database, project, code_dir, standin):
    configure(database, code_dir, "sandbox")
    tid = add_ticket(database, "Say hello", project, instructions="Add hello.py and test it.", agent="opencode")
    wt = worktree_of(project, tid)
    standin.script(call("write", filePath=f"{wt}/hello.py", content="print('hello')\n"),
                   call("bash", command="make test", description="Run the tests"),
                   say("Done, the tests pass."))
    w = worker_mod.Worker(database)
    w.run_once()
    t = ticket(database, tid)
    assert t["status"] == "in_review" and t["session_id"].startswith("ses")
    run = last_run(database, tid)
    assert run["num_turns"] == 3 and run["cost_usd"] > 0 and run["permissions"] == "sandbox"
    text = log_of(database, tid)
    assert "Write hello.py" in text and "$ make test → exit 0" in text and "Done, the tests pass." in text
    # opencode has no system prompt of its own to append to: it is told of the sandbox in its message.
    assert any(agents.SANDBOX_PROMPT in s and "Add hello.py and test it." in s
               for s in standin.texts(standin.main_requests[0]))

    tickets.add_comment(database, tid, {"body": "Say hello louder."})
    tickets.patch_ticket(database, tid, {"status": "ready"})
    standin.script(call("edit", filePath=f"{wt}/hello.py", oldString="hello", newString="HELLO"), say("Louder."))
    before = len(standin.main_requests)
    w.run_once()
    assert ticket(database, tid)["session_id"] == t["session_id"]
    seen = standin.texts(standin.main_requests[before])
    assert "Done, the tests pass." in seen and any("Say hello louder." in s for s in seen)
    assert (wt / "hello.py").read_text() == "print('HELLO')\n"


@pytest.mark.parametrize("permissions, ran", [
    # Edits only means no command at all, for opencode as for Claude Code.
    ("edits", False),
    # Without a sandbox the command runs, in the ticket's worktree (opencode takes its
    # directory from PWD, which must be the worktree's and not the worker's).
    ("everything", True),
])
def test_opencode_without_a_sandbox_works_in_the_worktree_and_runs_commands_only_when_allowed(
        database, project, code_dir, standin, permissions, ran):
    configure(database, code_dir, permissions)
    tid = add_ticket(database, "Where am I", project, agent="opencode")
    wt = worktree_of(project, tid)
    standin.script(call("bash", command="pwd; touch ran-a-command", description="Look around"),
                   call("write", filePath=f"{wt}/hello.py", content="print('edited')\n"),
                   say("Edited."))
    worker_mod.Worker(database).run_once()
    assert ticket(database, tid)["status"] == "in_review"
    run = last_run(database, tid)
    assert (run["permissions"], run["model"]) == (permissions, "anthropic/claude-sonnet-4-5")
    assert (wt / "hello.py").read_text() == "print('edited')\n"
    assert (wt / "ran-a-command").exists() == ran
    assert not (Path.cwd() / "ran-a-command").exists()
    text = log_of(database, tid)
    assert "Write hello.py" in text and "\x1b[" not in text
    assert not any(agents.SANDBOX_PROMPT in s for s in standin.texts(standin.main_requests[0]))
    if ran:
        assert str(wt) in tool_outputs(standin, 1)
    else:
        assert "bash — failed: Model tried to call unavailable tool 'bash'" in text
