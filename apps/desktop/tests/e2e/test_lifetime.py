"""Start-up and quit a user can trust, with the real CPython, the backend wheel and real
windows: whatever ends the shell or a part of the backend, no process of the install is
left behind, no acknowledged ticket is lost, an interrupted run's ticket can be requeued
with its worktree kept, and the next start comes up on the same port. Also: a first run's
splash shows the install lines as they happen."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from test_startup import BOARD_READY, Install, alive_under, describe, wait_until

# Every line the splash has shown, oldest first (the trail keeps them all, newest first);
# empty while its page is still loading.
SPLASH_LINES = """
const status = document.getElementById('status');
if (!status) return [];
const trail = [...document.querySelectorAll('#trail li')].map(li => li.textContent);
return trail.reverse().concat([status.textContent]);
"""
# Generous: the machine running the tests may be busy.
GONE_WITHIN_S = 10
BOARD_WITHIN_S = 120


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    root = tmp_path_factory.mktemp("lifetime")
    installed = Install(root)
    code = root / "code"
    installed.repo = code / "app"
    installed.repo.mkdir(parents=True)
    git = lambda *a: subprocess.run(["git", "-C", str(installed.repo), *a], check=True, capture_output=True)
    git("init", "-q", "-b", "main")
    git("-c", "user.name=Dev", "-c", "user.email=dev@example.com", "commit", "-q", "--allow-empty", "-m", "init")
    installed.code = code
    installed.tickets = []  # every ticket the API acknowledged
    yield installed
    for pid in alive_under(installed.home):
        os.kill(pid, signal.SIGKILL)


def backend(install: Install) -> list[int]:
    """The install's processes other than the shell: interpreter, launcher, services, agents."""
    return [pid for pid in alive_under(install.home) if b"brindle-testdriver" not in cmdline(pid)]


def cmdline(pid: int) -> bytes:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def named(install: Install, module: str) -> int:
    found = [pid for pid in backend(install) if module.encode() in cmdline(pid)]
    assert len(found) == 1, describe(backend(install))
    return found[0]


def nothing_left(install: Install, shell_too: bool = True, within: float = GONE_WITHIN_S):
    left = (lambda: alive_under(install.home)) if shell_too else (lambda: backend(install))
    deadline = time.monotonic() + within
    while left():
        if time.monotonic() > deadline:
            raise AssertionError("still running: " + describe(left()))
        time.sleep(0.05)


def board(shell, install: Install) -> str:
    """Waits for the board on the install's port; returns the page's device token."""
    shell.wait_for_window("board", timeout=BOARD_WITHIN_S)
    shell.wait_for("board", BOARD_READY, timeout=30)
    assert shell.eval("board", "return window.__API_BASE__") == install.base
    return shell.eval("board", "return localStorage.getItem('brindle.token')")


def start_run(install: Install, token: str, tmp_path: Path) -> dict:
    """Queues a ticket for an agent that sleeps mid-run; returns it once the agent runs."""
    marker = tmp_path / "agent.pid"
    agent = {"name": "sleepy", "command": ["/bin/sh", "-c", f"echo started; echo $$ > {marker}; sleep 600; echo done"],
             "models": ["m"]}
    settings = install.api(token, "/api/settings")
    # The agent reports its pid through a file in the test's /tmp, which a sandbox
    # would keep private: it runs with edits only, as agents did before the sandbox.
    install.api(token, "/api/settings", {**settings, "agents": [agent], "working_dir": str(install.code),
                                         "agent_permissions": "edits"}, "PUT")
    ticket = install.api(token, "/api/tickets", {"title": f"Sleep {len(install.tickets)}", "repo_path": str(install.repo),
                                                 "status": "ready", "agent": "sleepy"}, "POST")
    install.tickets.append(ticket["id"])
    wait_until(lambda: marker.exists() and marker.read_text().strip(), 60, "the agent to start")
    return ticket


def next_start_finds_everything(start_shell, install: Install, interrupted: int | None):
    """Starts again on the same port: every acknowledged ticket is there, the interrupted
    run's ticket is blocked with its worktree kept, and it can be requeued. Then quits."""
    shell = start_shell(home=install.home, env=install.env())
    token = board(shell, install)
    listed = install.api(token, "/api/tickets")
    ids = {t["id"] for t in (listed["tickets"] if isinstance(listed, dict) else listed)}
    assert set(install.tickets) <= ids
    if interrupted is not None:
        ticket = install.api(token, f"/api/tickets/{interrupted}")
        assert ticket["status"] == "blocked"
        assert ticket["runs"][-1]["status"] == "interrupted"
        assert ticket["worktree_path"] and Path(ticket["worktree_path"]).is_dir()
        runs = len(ticket["runs"])
        requeued = install.api(token, f"/api/tickets/{interrupted}", {"status": "ready"}, "PATCH")
        assert requeued["status"] == "ready"
        # It runs again; the quit below interrupts that run, so it waits for the user again
        # and leaves the worker free for the next ticket.
        wait_until(lambda: len(install.api(token, f"/api/tickets/{interrupted}")["runs"]) > runs, 60, "a new run")
    shell.quit(timeout=90)
    nothing_left(install)


def test_a_first_runs_splash_shows_the_install_lines(start_shell, install):
    shell = start_shell(home=install.home, env=install.env())
    # Read from the page while it shows them: the trail keeps every earlier line.
    def past_the_install():
        seen = shell.eval("splash", SPLASH_LINES)
        return "creating a Python environment" in seen and seen[-1] != "creating a Python environment" and seen

    lines = wait_until(past_the_install, BOARD_WITHIN_S, "the splash to get past the install")
    expected = [
        "starting\u2026",
        "reading your shell's PATH",
        "installing Brindle \u2014 first run only, and it can take a few minutes",
        "creating a Python environment",
    ]
    assert lines[:4] == expected, lines
    assert lines.count("creating a Python environment") == 1  # once each
    board(shell, install)
    shell.quit(timeout=90)
    nothing_left(install)


def quit_during_the_api_wait(shell, install, tmp_path):
    # The shell was given the port of a socket that is bound but never listens: the API
    # cannot bind it, so start-up waits for it.
    blocker = shell.blocker
    try:
        wait_until(lambda: "desktop: starting the worker, the api and the mcp server\n" in shell.desktop_log(),
                   BOARD_WITHIN_S, "the launcher to start")
        wait_until(lambda: [p for p in backend(install) if b"backend.services.api" in cmdline(p)], 30, "the api")
        shell.quit(timeout=90)
        nothing_left(install)
    finally:
        blocker.close()
    return None


def kill_the_shell(shell, install, tmp_path):
    token = board(shell, install)
    ticket = start_run(install, token, tmp_path)
    os.kill(shell.process.pid, signal.SIGKILL)
    nothing_left(install)
    return ticket["id"]


def kill_the_x_server(shell, install, tmp_path):
    token = board(shell, install)
    ticket = start_run(install, token, tmp_path)
    shell.xvfb.kill()
    shell.xvfb.wait()
    nothing_left(install)
    return ticket["id"]


def kill_a_part(module):
    def chaos(shell, install, tmp_path):
        token = board(shell, install)
        ticket = start_run(install, token, tmp_path)
        os.kill(named(install, module), signal.SIGKILL)
        if module != "backend.services.api":
            # Without a launcher or a worker, the run cannot go on: its agent goes at once.
            wait_until(lambda: not any(b"sleep\x00600" in cmdline(p) for p in backend(install)), GONE_WITHIN_S,
                       "the agent to end")
        shell.quit(timeout=90)
        nothing_left(install)
        return ticket["id"]

    return chaos


def own_display(tmp_path: Path) -> tuple[subprocess.Popen, str]:
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        return xvfb, f":{pipe.readline().strip()}"


@pytest.mark.parametrize("chaos", [
    pytest.param(quit_during_the_api_wait, id="quit during the API wait"),
    pytest.param(kill_the_shell, id="kill -9 of the shell"),
    pytest.param(kill_the_x_server, id="the X server killed"),
    pytest.param(kill_a_part("backend.services.launch"), id="kill -9 of the launcher"),
    pytest.param(kill_a_part("backend.services.worker"), id="kill -9 of the worker mid-run"),
    pytest.param(kill_a_part("backend.services.api"), id="kill -9 of the api"),
])
def test_nothing_outlives_brindle_and_nothing_is_lost(start_shell, install, tmp_path, chaos):
    env = install.env()
    xvfb = blocker = None
    if chaos is kill_the_x_server:
        xvfb, env["DISPLAY"] = own_display(tmp_path)
    if chaos is quit_during_the_api_wait:
        # A port of its own: the install's may still be in TIME_WAIT from an earlier start,
        # which a socket that is not the API's own cannot bind.
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        env["BRINDLE_API_PORT"] = str(blocker.getsockname()[1])
    try:
        shell = start_shell(home=install.home, env=env)
        shell.xvfb, shell.blocker = xvfb, blocker
        interrupted = chaos(shell, install, tmp_path)
    finally:
        if blocker is not None:
            blocker.close()
        if xvfb is not None and xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()
    next_start_finds_everything(start_shell, install, interrupted)
