"""One Brindle per user session, in real windows: a second launch hands over to the first,
whose window comes forward, and ends with status 0 without starting anything; the first's
backend and its run in flight never notice. Through the session bus, and through the lock
file under ~/.brindle where there is no bus."""

from __future__ import annotations

import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import DRIVER
from test_lifetime import backend, board, cmdline, named, nothing_left, start_run
from test_startup import Install, alive_under, wait_until


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    root = tmp_path_factory.mktemp("single")
    installed = Install(root)
    installed.code = root / "code"
    installed.repo = installed.code / "app"
    installed.repo.mkdir(parents=True)
    git = lambda *a: subprocess.run(["git", "-C", str(installed.repo), *a], check=True, capture_output=True)
    git("init", "-q", "-b", "main")
    git("-c", "user.name=Dev", "-c", "user.email=dev@example.com", "commit", "-q", "--allow-empty", "-m", "init")
    installed.tickets = []
    yield installed
    for pid in alive_under(installed.home):
        os.kill(pid, 9)


def active(shell) -> set[str]:
    return {label for label, window in shell.windows().items() if window["active"]}


def put_another_window_in_front(shell):
    """Another window of the first Brindle takes the front and the focus, as any other
    application's would."""
    shell.open("other", "splash.html", title="Other", width=700, height=500)
    shell.wait_for_window("other")
    shell.present("other")
    wait_until(lambda: active(shell) == {"other"}, 20, "the other window to have the focus")


def launch_again(shell) -> subprocess.CompletedProcess:
    """Starts the program a second time, as a user would, in the same session and home."""
    sock_dir = Path(tempfile.mkdtemp(prefix="brindle-2nd-"))
    env = {**shell.env, "BRINDLE_DRIVER_SOCKET": str(sock_dir / "control.sock")}
    try:
        return subprocess.run([str(DRIVER)], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=90)
    finally:
        # A second program that had started would have listened there.
        assert not (sock_dir / "control.sock").exists()
        os.rmdir(sock_dir)


def drivers_under(home: Path) -> list[int]:
    return [pid for pid in alive_under(home) if b"brindle-testdriver" in cmdline(pid)]


@pytest.mark.parametrize("bus", [True, False], ids=["session bus", "no bus: the lock file"])
def test_a_second_launch_brings_the_starting_splash_forward(start_shell, tmp_path, bus):
    # No resources: start-up stops at once and the splash stays, as it does while starting.
    env = {} if bus else {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"}
    shell = start_shell(env=env)
    shell.wait_for("splash", "return document.readyState === 'complete'")
    put_another_window_in_front(shell)
    log_before = shell.desktop_log()

    second = launch_again(shell)

    assert second.returncode == 0, second.stderr
    wait_until(lambda: active(shell) == {"splash"}, 20, "the splash to come forward")
    assert drivers_under(shell.home) == [shell.process.pid]
    # The second launch said nothing and wrote nothing: it never started.
    assert shell.desktop_log() == log_before
    assert (shell.home / ".brindle" / "desktop.lock").exists() != bus
    assert shell.quit() == 0


def test_a_second_launch_raises_the_board_and_leaves_the_run_in_flight(start_shell, install, tmp_path):
    shell = start_shell(home=install.home, env=install.env())
    token = board(shell, install)
    ticket = start_run(install, token, tmp_path)
    agent = int((tmp_path / "agent.pid").read_text())
    launcher = named(install, "backend.services.launch")
    services = sorted(pid for pid in backend(install) if b"backend.services." in cmdline(pid))
    put_another_window_in_front(shell)

    second = launch_again(shell)

    assert second.returncode == 0, second.stderr
    wait_until(lambda: active(shell) == {"board"}, 20, "the board to come forward")
    # One backend, the same one, and the run goes on.
    assert named(install, "backend.services.launch") == launcher
    assert sorted(pid for pid in backend(install) if b"backend.services." in cmdline(pid)) == services
    assert drivers_under(install.home) == [shell.process.pid]
    os.kill(agent, 0)
    run = install.api(token, f"/api/tickets/{ticket['id']}")["runs"][-1]
    assert run["status"] == "running"
    shell.quit(timeout=90)
    nothing_left(install)
