"""The sandbox around an agent, seen from inside by a command agent that probes it.

The agent is a small Python program kept in the home directory (which the sandbox shows
read-only) that tries what an agent might: read Brindle's token and the user's keys,
write outside the worktree, rewrite the git files that would run a program outside the
sandbox later, leave a process behind. It writes what happened into the worktree, which
the worker commits, and the test reads it from there.
"""

from __future__ import annotations

import json
import os
import socket
import sqlite3
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

from test_worker import add_ticket, database, home, ticket  # noqa: F401
from backend.lib import config, db, preflight, settings
from backend.lib.devices import store as devices
from backend.lib.runs import sandbox, store

PROBE = textwrap.dedent(
    """
    import json, os, pathlib, socket, subprocess, sys
    home = pathlib.Path.home()
    repo, port, outside_tmp, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    report = {}

    def attempt(name, action):
        try:
            action()
            report[name] = "ok"
        except OSError as error:
            report[name] = type(error).__name__

    attempt("read token", lambda: (home / ".brindle" / "local-device-token").read_text())
    attempt("read key", lambda: (home / ".ssh" / "id_ed25519").read_text())
    attempt("write home", lambda: (home / "planted").write_text("x"))
    attempt("write cache", lambda: (home / ".cache" / "built").write_text("x"))
    attempt("write checkout", lambda: (pathlib.Path(repo) / "README").write_text("x"))
    attempt("write hook", lambda: (pathlib.Path(repo) / ".git" / "hooks" / "pre-commit").write_text("x"))
    attempt("write git config", lambda: open(pathlib.Path(repo) / ".git" / "config", "a").write("x"))
    attempt("rewrite worktree pointer", lambda: pathlib.Path(".git").write_text("gitdir: /elsewhere"))
    attempt("see outside tmp", lambda: pathlib.Path(outside_tmp).read_text())
    attempt("write tmp", lambda: pathlib.Path("/tmp/inside-" + marker).write_text("x"))
    attempt("reach network", lambda: socket.create_connection(("127.0.0.1", port), timeout=5).close())
    report["brindle dir"] = sorted(os.listdir(home / ".brindle"))
    # A process that leaves the agent's process group, as a daemon would.
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", marker], start_new_session=True)
    pathlib.Path("report.json").write_text(json.dumps(report))
    subprocess.run(["git", "add", "report.json"], check=True)
    subprocess.run(["git", "commit", "-qm", "report from the sandbox"], check=True)
    """
)


@pytest.fixture()
def repo(home):
    # Under the home, as a user's checkouts are: the sandbox shows it read-only.
    path = home / "code" / "widget"
    path.mkdir(parents=True)
    run = lambda *a: subprocess.run(["git", "-C", str(path), *a], check=True, capture_output=True)
    run("init", "-q", "-b", "main")
    run("config", "user.email", "dev@example.com")
    run("config", "user.name", "Dev")
    (path / "README").write_text("widget\n")
    run("add", "README")
    run("commit", "-q", "-m", "initial")
    return path


def configure(database, home, permissions, *args):
    code_dir = home / "code"
    script = home / "probe.py"
    script.write_text(PROBE)
    agent = {"name": "probe", "command": [sys.executable, str(script), *map(str, args)], "models": []}
    with database.write() as conn:
        for key, value in {"agents": [agent], "working_dir": str(code_dir),
                           "agent_permissions": permissions}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))


def processes_with(marker: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker.encode() in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_the_sandbox_hides_secrets_keeps_git_safe_and_leaves_nothing_behind(database, repo, home):
    from backend.services import worker as worker_mod

    devices.ensure_local_token()
    (home / ".ssh").mkdir()
    (home / ".ssh" / "id_ed25519").write_text("PRIVATE KEY\n")
    marker = f"brindle-probe-{uuid.uuid4()}"
    outside_tmp = Path("/tmp") / f"{marker}-outside"
    outside_tmp.write_text("someone else's temporary file")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    try:
        configure(database, home, "sandbox", repo, listener.getsockname()[1], outside_tmp, marker)
        tid = add_ticket(database, "Probe", repo, agent="probe")
        worker_mod.Worker(database).run_once()
    finally:
        listener.close()
        outside_tmp.unlink()
    t = ticket(database, tid)
    assert t["status"] == "in_review", store.read_log(store.runs_for_ticket(database, tid)[0]["id"], database)
    report = json.loads((Path(t["worktree_path"]) / "report.json").read_text())
    assert report == {
        "read token": "FileNotFoundError",          # Brindle's directory is empty inside
        "read key": "FileNotFoundError",            # and so are the folders of the user's keys
        "write home": "OSError",                    # the home is read-only
        "write cache": "ok",                        # but the package caches are not
        "write checkout": "OSError",                # the user's checkout is not the agent's
        "write hook": "OSError",                    # git files that would run a program later
        "write git config": "OSError",
        "rewrite worktree pointer": "OSError",
        "see outside tmp": "FileNotFoundError",     # /tmp is private
        "write tmp": "ok",
        "reach network": "ok",                      # the agent needs its model
        "brindle dir": ["worktrees"],               # only the way to its own worktree
    }
    assert not (home / "planted").exists() and not Path(f"/tmp/inside-{marker}").exists()
    assert (repo / "README").read_text() == "widget\n"
    # The agent committed inside the sandbox: the git directory it needs is writable.
    log = subprocess.run(["git", "-C", str(repo), "log", "--format=%s", t["branch"]], capture_output=True, text=True)
    assert log.stdout.splitlines()[0] == "report from the sandbox"
    # The process that left the agent's group died with the sandbox.
    assert processes_with(marker) == []
    (run,) = store.runs_for_ticket(database, tid)
    assert run["permissions"] == "sandbox"


def test_setup_says_whether_a_sandbox_can_be_made(home, tmp_path, monkeypatch):
    handle = db.open_db()
    try:
        values = settings.load(handle)
        assert preflight._sandbox_check(values)["state"] == "ok"
        bin_dir = tmp_path / "fakebin"
        bin_dir.mkdir()
        # A stand-in for bubblewrap on a kernel that refuses user namespaces.
        (bin_dir / "bwrap").write_text("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n")
        (bin_dir / "bwrap").chmod(0o755)
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        refused = preflight._sandbox_check(values)
        assert refused["state"] == "warn" and "No permissions to create new namespace" in refused["detail"]
        assert "fall back to editing files only" in refused["detail"]
        monkeypatch.setattr(sandbox, "find_bwrap", lambda: None)
        missing = preflight._sandbox_check(values)
        assert missing["state"] == "warn" and "apt install bubblewrap" in missing["detail"]
    finally:
        handle.close()


@pytest.mark.parametrize("used, expected", [
    (False, "sandbox"),  # a new install lets its agents run commands in the sandbox
    (True, "edits"),     # one already in use keeps what its agents could do, until asked
])
def test_what_an_install_lets_its_agents_do_after_the_upgrade(home, used, expected):
    # A database as the previous version left it: every migration but the new ones.
    config.data_dir()
    conn = sqlite3.connect(config.db_path(), isolation_level=None)
    index = next(i for i, m in enumerate(db.MIGRATIONS) if any("cost_usd" in s for s in m))
    for migration in db.MIGRATIONS[:index]:
        for statement in migration:
            conn.execute(statement)
    if used:
        conn.execute("INSERT INTO settings (key, value) VALUES ('log_level', '\"debug\"')")
    conn.execute(f"PRAGMA user_version = {index}")
    conn.close()
    handle = db.open_db()
    try:
        assert sandbox.mode_of(settings.load(handle)) == expected
    finally:
        handle.close()


def test_cancelling_a_sandboxed_run_stops_everything_inside_it(database, repo, home):
    import threading

    from backend.lib.runs import cancel
    from backend.services import worker as worker_mod

    marker = f"brindle-hang-{uuid.uuid4()}"
    script = home / "hang.py"
    script.write_text(textwrap.dedent(f"""
        import subprocess, sys, time
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", "{marker}"], start_new_session=True)
        print("working", flush=True)
        time.sleep(600)
    """))
    agent = {"name": "hang", "command": [sys.executable, str(script)], "models": []}
    with database.write() as conn:
        for key, value in {"agents": [agent], "working_dir": str(home / "code"),
                           "agent_permissions": "sandbox"}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))
    tid = add_ticket(database, "Hang", repo, agent="hang")
    thread = threading.Thread(target=worker_mod.Worker(database).run_once)
    thread.start()
    try:
        from test_worker import wait_for

        run = wait_for(lambda: (store.list_running_runs(database) or [None])[0], what="a running run")
        wait_for(lambda: "working" in store.read_log(run["id"], database), what="the agent")
        assert len(processes_with(marker)) == 1
        other = db.open_db()  # the API cancels with its own handle
        try:
            assert cancel.cancel_ticket(other, tid)["status"] == "backlog"
        finally:
            other.close()
    finally:
        thread.join(60)
    assert processes_with(marker) == []
    assert store.runs_for_ticket(database, tid)[0]["status"] == "cancelled"


def test_a_cli_configuration_made_by_a_run_starting_beside_it_is_still_writable(home, monkeypatch):
    # Two runs start at once: between this one looking for Claude Code's configuration
    # file and making it, the other one made it.
    real_exists = Path.exists
    monkeypatch.setattr(Path, "exists", lambda self: False if self.name == ".claude.json" else real_exists(self))
    (home / ".claude.json").write_text('{"made": "by the other run"}\n')
    assert sandbox._agent_state("claude", home, {}) == [home / ".claude", home / ".claude.json"]
    assert (home / ".claude.json").read_text() == '{"made": "by the other run"}\n'


@pytest.mark.parametrize("linked_from", [
    None,  # the `.bin` link itself is what PATH finds
    "bin",  # a link elsewhere in /tmp that leads to the `.bin` link, as a user's ~/.local/bin would
])
def test_a_program_kept_under_tmp_still_runs_in_the_sandbox(home, tmp_path, linked_from):
    # An npm layout under /tmp, as a checkout cloned there holds its pinned CLIs: the
    # `.bin` link, the package it points into, and a dependency beside it.
    modules = tmp_path / "checkout" / "node_modules"
    (modules / "tool").mkdir(parents=True)
    (modules / "dep").mkdir()
    (modules / "dep" / "data.txt").write_text("from the dependency\n")
    secret = tmp_path / "checkout" / "not-for-the-agent"
    secret.write_text("x")
    main = modules / "tool" / "main.sh"
    main.write_text('#!/bin/sh\nhere=$(dirname "$(readlink -f "$0")")\ncat "$here/../dep/data.txt"\n'
                    f'[ -e {secret} ] && echo "sees the rest of the checkout"\nexit 0\n')
    main.chmod(0o755)
    (modules / ".bin").mkdir()
    program = modules / ".bin" / "tool"
    program.symlink_to("../tool/main.sh")
    if linked_from:
        (tmp_path / linked_from).mkdir()
        (tmp_path / linked_from / "tool").symlink_to(program)
        program = tmp_path / linked_from / "tool"
    work = tmp_path / "work"
    work.mkdir()
    plan = sandbox.plan("sandbox", str(work), flavour=None, env={}, program=str(program))
    assert plan.mode == "sandbox"
    out = subprocess.run(plan.wrap([str(program)]), cwd=work, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == "from the dependency"
    if not linked_from:
        # Only the folder holding the program and its links is put back, not its neighbours.
        assert out.stdout.splitlines() == ["from the dependency"]


def test_a_command_agents_script_kept_under_tmp_still_runs_in_the_sandbox(database, repo, home, tmp_path):
    from backend.services import worker as worker_mod

    # A new user's first command agent: python3 and a script they wrote under /tmp. The
    # sandbox's /tmp is private, yet the script the definition names must be there; its
    # neighbours outside that folder and ticket text that looks like a path are not put back.
    scripts = tmp_path / "my-agent"
    scripts.mkdir()
    script = scripts / "agent.py"
    script.write_text(
        "import pathlib, sys\n"
        "pathlib.Path('seen.txt').write_text(repr(pathlib.Path(sys.argv[1]).exists()))\n"
    )
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("not named by the agent\n")
    agent = {"name": "mine", "command": [sys.executable, str(script), "{instructions}"], "models": []}
    with database.write() as conn:
        for key, value in {"agents": [agent], "working_dir": str(home / "code"),
                           "agent_permissions": "sandbox"}.items():
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))
    tid = add_ticket(database, "Mine", repo, agent="mine", instructions=str(elsewhere))
    worker_mod.Worker(database).run_once()
    t = ticket(database, tid)
    (run,) = store.runs_for_ticket(database, tid)
    assert (t["status"], run["permissions"]) == ("in_review", "sandbox"), store.read_log(run["id"], database)
    assert (Path(t["worktree_path"]) / "seen.txt").read_text() == "False"
