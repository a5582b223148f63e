"""Checks of what the worker needs on this machine, and the onboarding record.

Local checks (working directory, a coding agent, git, Claude Code's MCP registration)
are quick and run on every request. Checks that reach the network (GitHub CLI
credentials, git talking to a remote) run separately because they can take seconds.

A check is ``{id, title, detail, state, kind, approximate, children}`` with state
"ok", "warn" or "fail" and kind "must" or "should"; a blocker is a "must" that fails.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

from backend.lib import agents, config, db, settings, workspace
from backend.lib.devices import store as devices
from backend.lib.errors import Conflict
from backend.lib.runs import sandbox

NETWORK_TIMEOUT_S = 20
LOCAL_TIMEOUT_S = 10
MCP_SERVER_NAME = "brindle"
# How to get the GitHub CLI on this port's Debian, and where it is described.
GH_INSTALL = "sudo apt install gh"
GH_LINK = "https://cli.github.com"


def check(id: str, title: str, state: str, detail: str, *, kind: str = "must",
          approximate: bool = False, children: list[dict] | None = None) -> dict:
    return {"id": id, "title": title, "detail": detail, "state": state, "kind": kind,
            "approximate": approximate, "children": children or []}


def _run(argv: list[str], timeout: float, cwd: str | None = None,
         given: str | None = None) -> tuple[int | None, str]:
    """Run a program without a shell, with ``given`` (or nothing) on its standard input;
    (exit status or None when it could not run, output)."""
    env = {**os.environ, "GIT_TERMINAL_PROMPT": "0", "GH_PROMPT_DISABLED": "1"}
    stdin = {"input": given} if given is not None else {"stdin": subprocess.DEVNULL}
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, cwd=cwd,
                                env=env, **stdin)
    except subprocess.TimeoutExpired:
        return None, f"did not answer within {timeout:.0f} s"
    except OSError as error:
        return None, str(error)
    output = (result.stdout + "\n" + result.stderr).strip()
    return result.returncode, output


def _last_line(text: str) -> str:
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def _working_dir_check(values: dict) -> tuple[dict, Path | None, list[str]]:
    path = settings.working_dir(values)
    if path is None:
        return check("working_dir", "Where your code is", "fail", "No working directory is set."), None, []
    if not path.is_dir():
        return check("working_dir", "Where your code is", "fail", f"{path} does not exist."), path, []
    repos = workspace.repositories(path)
    noun = "repository" if len(repos) == 1 else "repositories"
    state = "ok" if repos else "warn"
    detail = f"{path} holds {len(repos)} git {noun}."
    return check("working_dir", "Where your code is", state, detail), path, repos


def mcp_url() -> str:
    """The address Claude Code is told to reach Brindle's MCP server at."""
    return f"http://127.0.0.1:{config.mcp_port()}{config.MCP_PATH}"


def _agent_check(values: dict) -> dict:
    listed = agents.agents(values)
    children = []
    for agent in listed:
        if agent.kind == "cli":
            # Found is all that can be told without starting a session, which costs the
            # user's quota; hence "a guess".
            state, detail, approximate = "ok", "Found on PATH; whether it is signed in is not checked.", True
        elif agent.available:
            state, detail, approximate = "ok", f"A command agent that runs {agent.program}.", False
        else:
            state, approximate = "fail", False
            detail = f"A command agent whose program, {agent.command[0]}, was not found on PATH."
        children.append(check(f"agent_{agent.name}", agent.label or agent.name, state, detail,
                              kind="should", approximate=approximate))
    working = [agent for agent in listed if agent.available]
    if not working:
        # Nothing can run a ticket: say how to get each agent Brindle knows, rather than
        # only that none is there.
        names = {agent.name for agent in listed}
        for builtin in agents.BUILTIN:
            if builtin.name in names:
                continue
            item = check(f"agent_{builtin.name}", builtin.label, "fail",
                         f"Not installed. Install it with the command below, run {builtin.sign_in} once "
                         "to sign in, then check again.", kind="should")
            item["install"] = builtin.install
            children.append(item)
    claude = shutil.which("claude")
    if claude:
        registered = workspace.claude_mcp_registered(MCP_SERVER_NAME)
        children.append(check(
            "claude_mcp", "Brindle's tools in Claude Code",
            "ok" if registered else "warn",
            "Claude Code lists Brindle's MCP server." if registered
            else "Claude Code does not list Brindle's MCP server yet, so its sessions cannot "
                 "read or file tickets.",
            kind="should",
        ))
    # Whether the agent can test its work here belongs with the agent, and so does how
    # many of them this machine can carry at once.
    children.append(_sandbox_check(values))
    children.append(_runs_check(values))
    if working:
        names = ", ".join(agent.label or agent.name for agent in working)
        return check("coding_agent", "An agent is operational", "ok", f"Brindle will drive: {names}.",
                     children=children)
    detail = ("Neither Claude Code nor opencode was found on PATH, and no command agent is set up."
              if not listed else
              "Neither Claude Code nor opencode was found on PATH, nor the program of a command agent.")
    return check("coding_agent", "An agent is operational", "fail", detail, children=children)


def _git_check() -> dict:
    if not shutil.which("git"):
        return check("git", "git", "fail", "git was not found on PATH.")
    status, output = _run(["git", "--version"], LOCAL_TIMEOUT_S)
    if status != 0:
        return check("git", "git", "fail", f"git --version failed: {_last_line(output)}")
    return check("git", "git", "ok", _last_line(output))


def _sandbox_check(values: dict) -> dict:
    """Whether agents can run commands in a sandbox here, and what runs do when they cannot."""
    title = "A sandbox for the agent's commands"
    mode = sandbox.mode_of(values)
    problem = sandbox.probe()
    if problem is None:
        detail = {"sandbox": "bubblewrap works: agents run their commands in a sandbox.",
                  "edits": "bubblewrap works, but agents may only edit files: pick “Run commands in a sandbox” "
                           "in Settings to let them test their work.",
                  "everything": "bubblewrap works, but agents run without a sandbox, as you, with access to "
                                "everything you have."}[mode]
        return check("sandbox", title, "ok", detail, kind="should")
    fix = "Install it with `sudo apt install bubblewrap`." if sandbox.find_bwrap() is None else (
        "Your kernel must allow user namespaces for it.")
    if mode == "sandbox":
        return check("sandbox", title, "warn",
                     f"Agents cannot run commands in a sandbox: {problem}. Runs fall back to editing files only, "
                     f"so the agent cannot test its work. {fix}", kind="should")
    return check("sandbox", title, "warn", f"No sandbox can be made here: {problem}. {fix}", kind="should")


def cores() -> int:
    """The processor cores this process may use (its affinity, which a container narrows)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _runs_check(values: dict) -> dict:
    """Whether this machine has a core for each run the worker may have in flight."""
    allowed = settings.runs_at_once(values)
    have = cores()
    runs = "One run at a time" if allowed == 1 else f"Up to {allowed} runs at once"
    core_noun = "core" if have == 1 else "cores"
    if have < allowed:
        return check("runs_at_once", "Runs at once", "warn",
                     f"{runs}, on {have} {core_noun}: runs will slow each other's builds and tests down."
                     f" Pick {have} or fewer under “Runs at once” in Settings.", kind="should")
    return check("runs_at_once", "Runs at once", "ok", f"{runs}, on {have} {core_noun}.", kind="should")


def local_checks(values: dict) -> tuple[list[dict], Path | None, list[str]]:
    working, path, repos = _working_dir_check(values)
    return [working, _agent_check(values), _git_check()], path, repos


def report(database: db.Database) -> dict:
    values = settings.load(database)
    checks, path, repos = local_checks(values)
    return {
        "checks": checks,
        "working_dir": str(path) if path else "",
        "working_dir_input": values.get("working_dir") or "",
        "repos": repos,
    }


def network_report(database: db.Database) -> dict:
    values = settings.load(database)
    checks = []
    if not shutil.which("gh"):
        missing = check("gh", "GitHub CLI", "fail",
                        "gh was not found on PATH, so no pull request can be opened: a run ends with its "
                        "work on a branch, and its log says so.", kind="should")
        missing["install"] = GH_INSTALL
        missing["link"] = GH_LINK
        checks.append(missing)
    else:
        status, output = _run(["gh", "auth", "status"], NETWORK_TIMEOUT_S)
        if status == 0:
            checks.append(check("gh", "GitHub CLI", "ok", "gh is signed in to GitHub.", kind="should"))
        else:
            checks.append(check("gh", "GitHub CLI", "fail",
                                f"gh is not signed in: {_last_line(output) or 'no answer'} — run `gh auth login`.",
                                kind="should"))
    repos = workspace.repositories(settings.working_dir(values))
    remote_repo = None
    for repo in repos:
        status, output = _run(["git", "-C", repo, "remote", "get-url", "origin"], LOCAL_TIMEOUT_S)
        if status == 0 and output:
            remote_repo = repo
            break
    if remote_repo is None:
        checks.append(check("git_remote", "git reaches your remotes", "warn",
                            "No repository under the working directory has an origin remote to try.",
                            kind="should"))
    else:
        status, output = _run(["git", "-C", remote_repo, "ls-remote", "origin", "HEAD"],
                              NETWORK_TIMEOUT_S)
        name = os.path.basename(remote_repo)
        if status == 0:
            checks.append(check("git_remote", "git reaches your remotes", "ok",
                                f"git read the origin of {name}.", kind="should"))
        else:
            checks.append(check("git_remote", "git reaches your remotes", "fail",
                                f"git could not read the origin of {name}: {_last_line(output) or 'no answer'}",
                                kind="should"))
    return {"checks": checks}


def register_claude_mcp(database: db.Database) -> None:
    """Add Brindle's MCP server to Claude Code's user configuration."""
    if workspace.claude_mcp_registered(MCP_SERVER_NAME):
        return
    claude = shutil.which("claude")
    if not claude:
        raise Conflict("Claude Code is not on PATH — install it, then register again")
    # The MCP server answers device tokens only. Claude Code gets a device of its own, listed
    # and revocable like a paired phone, rather than a copy of the local token. It is made
    # directly: minting a pairing code would retire the one a phone may be scanning.
    device = devices.create_device(database, "Claude Code")
    token = device["device_token"]
    server = {"type": "http", "url": mcp_url(), "headers": {"Authorization": f"Bearer {token}"}}
    # The configuration goes in on standard input ("-"): a command line is readable by every
    # process on this machine while the command runs.
    status, output = _run([claude, "mcp", "add-json", "--scope", "user", MCP_SERVER_NAME, "-"], 30,
                          given=json.dumps(server))
    if status != 0:
        devices.revoke(database, device["device_id"])
        said = _last_line(output).replace(token, "…") or "it said nothing"
        raise Conflict(f"claude mcp add-json failed: {said}")


def _flatten(checks: list[dict]) -> list[dict]:
    out = []
    for item in checks:
        out.append(item)
        out.extend(_flatten(item.get("children") or []))
    return out


def blockers(checks: list[dict]) -> list[dict]:
    return [c for c in _flatten(checks) if c["kind"] == "must" and c["state"] == "fail"]


def onboarding(database: db.Database) -> dict:
    checks, _, _ = local_checks(settings.load(database))
    with database.read() as conn:
        row = conn.execute("SELECT completed_at FROM onboarding WHERE id = 1").fetchone()
    return {"blockers": blockers(checks), "completed_at": row["completed_at"] if row else None}


def complete_onboarding(database: db.Database) -> dict:
    with database.write() as conn:
        conn.execute(
            "INSERT INTO onboarding (id, completed_at) VALUES (1, ?)"
            " ON CONFLICT(id) DO UPDATE SET completed_at = excluded.completed_at",
            (db.now(),),
        )
    return onboarding(database)
