"""The whole start-up and quit with the real CPython and the backend wheel: a first start
provisions the private environment, starts the backend and opens the board; a second start
reuses the environment; quitting with a run in flight warns and stops everything."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO

RESOURCES = REPO / "apps" / "desktop" / "resources"
FIXTURES = REPO / "apps" / "desktop" / "tests" / "fixtures"
# bash reads /etc/profile, whose PATH puts /usr/local/bin (where the tests' CPython lives)
# before version-manager shims that a developer's own PATH might carry.
LOGIN_SHELL = "/bin/bash"
BOARD_READY = "return document.readyState === 'complete' && typeof window.__API_BASE__ === 'string'"


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def alive_under(home: Path) -> list[int]:
    """Processes (not zombies) whose environment names this HOME: the shell's children."""
    needle = b"HOME=" + str(home).encode() + b"\0"
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
            environ = (entry / "environ").read_bytes() + b"\0"
        except (OSError, IndexError):
            continue
        if state != "Z" and needle in environ:
            found.append(int(entry.name))
    return found


def describe(pids: list[int]) -> str:
    lines = []
    for pid in pids:
        try:
            lines.append(f"{pid}: " + Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return "; ".join(lines)


def no_process_under(home: Path, timeout: float = 10):
    deadline = time.monotonic() + timeout
    while alive_under(home):
        if time.monotonic() > deadline:
            raise AssertionError("still running: " + describe(alive_under(home)))
        time.sleep(0.1)


def wait_until(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def status_lines(shell) -> list[str]:
    return [line[len("desktop: "):] for line in shell.desktop_log().splitlines() if line.startswith("desktop: ")]


class Install:
    """A home, a resource directory with the real wheel and board, and fixed ports."""

    def __init__(self, root: Path):
        wheels = sorted((RESOURCES / "wheel").glob("*.whl"))
        if not wheels:
            pytest.fail(f"no wheel in {RESOURCES / 'wheel'}: run `make resources` first")
        self.home = root / "home"
        self.home.mkdir()
        self.resources = root / "resources"
        (self.resources / "wheel").mkdir(parents=True)
        shutil.copy(wheels[-1], self.resources / "wheel")
        if (RESOURCES / "dist").is_dir():
            (self.resources / "dist").symlink_to(RESOURCES / "dist")
        self.api_port = free_port()
        self.mcp_port = free_port()
        self.base = f"http://127.0.0.1:{self.api_port}"

    def env(self, **extra: str) -> dict[str, str]:
        return {
            "BRINDLE_DEV_RESOURCE_DIR": str(self.resources),
            "SHELL": LOGIN_SHELL,
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "BRINDLE_API_PORT": str(self.api_port),
            "BRINDLE_MCP_PORT": str(self.mcp_port),
            **extra,
        }

    def api(self, token: str, path: str, body=None, method: str = "GET"):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("authorization", f"Bearer {token}")
        request.add_header("content-type", "application/json")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"null")


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    installed = Install(root)
    yield installed
    for pid in alive_under(installed.home):
        os.kill(pid, signal.SIGKILL)


def open_board(shell, install: Install) -> str:
    """Waits for the board and returns the device token the page was handed."""
    shell.wait_for_window("board", timeout=180)
    shell.wait_for("board", BOARD_READY, timeout=30)
    assert shell.eval("board", "return window.__API_BASE__") == install.base
    return shell.eval("board", "return localStorage.getItem('brindle.token')")


def test_first_start_provisions_and_opens_the_board(start_shell, install, artifacts):
    shell = start_shell(home=install.home, env=install.env())
    token = open_board(shell, install)
    assert token

    # The splash closes once the board exists.
    wait_until(lambda: "splash" not in shell.windows(), 10, "the splash to close")
    board = shell.windows()["board"]
    assert (board["width"], board["height"]) == (1280, 900)
    assert board["title"] == "Brindle"
    assert board["url"].startswith("brindle://localhost/")

    lines = status_lines(shell)
    expected = [
        "reading your shell's PATH",
        "installing Brindle — first run only, and it can take a few minutes",
        "creating a Python environment",
        "registering this install with the tunnel",
        "no tunnel: no tunnel service is configured for this install",
        "starting the worker, the api and the mcp server",
        f"Brindle is up on {install.base}",
    ]
    assert [line for line in lines if line in expected] == expected
    assert not any(line.startswith("failed: ") for line in lines)
    marker = install.home / ".brindle" / "runtime" / ".installed-from"
    wheel = next((install.resources / "wheel").iterdir())
    assert marker.read_text() == f"{wheel.name} {wheel.stat().st_size}\n"

    # The token the page holds opens the API.
    assert isinstance(install.api(token, "/api/tickets"), (dict, list))

    # A first run lands on the setup screen, and no other screen is drawn before it: the
    # frame marks each screen it draws, and the worker board must not be among them.
    shell.wait_for("board", "return location.pathname === '/setup'")
    drawn = shell.wait_for("board", "const names = performance.getEntriesByType('mark').map(m => m.name)"
                                    ".filter(n => n.startsWith('brindle:screen:')); return names.length && names")
    assert drawn == ["brindle:screen:setup"]
    # Once setup is complete, the worker board.
    install.api(token, "/api/onboarding/complete", {}, "POST")

    # A new document load runs the page script again before the page's own scripts.
    shell.eval("board", "localStorage.setItem('brindle.token', 'stale'); window.__API_BASE__ = 'x'; "
                        "setTimeout(() => { location.href = '/worker' }, 10); return true")
    wait_until(lambda: shell.eval("board", "return localStorage.getItem('brindle.token')") == token,
               20, "the token to be written again")
    assert shell.eval("board", "return window.__API_BASE__") == install.base
    # The board renders its worker screen with the handed-over token (no pairing detour).
    shell.wait_for("board", "return location.pathname === '/worker' && document.querySelectorAll('#root *').length > 50")
    # Two animation frames later, what was rendered is on screen.
    shell.eval("board", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    shell.snapshot("board", artifacts / "board-in-the-shell.png")

    # Closing the board, the last window, quits and stops the backend.
    shell.request("close", label="board")
    assert shell.process.wait(60) == 0
    assert status_lines(shell)[-1] == "stopped the launcher and everything under it"
    no_process_under(install.home)


def test_second_start_reuses_the_environment(start_shell, install):
    before = len(status_lines_of(install))
    shell = start_shell(home=install.home, env=install.env())
    open_board(shell, install)
    new_lines = status_lines(shell)[before:]
    assert new_lines[0] == "reading your shell's PATH"
    assert not any("installing" in line or "Python environment" in line for line in new_lines)
    # The switches that keep GTK and WebKit from setting up GL are the shell's own: neither
    # its web processes nor the backend (nor so the agents it runs) inherit them.
    children = [pid for pid in alive_under(install.home) if pid != shell.process.pid]
    assert any(b"WebKitWebProcess" in Path(f"/proc/{pid}/cmdline").read_bytes() for pid in children)
    assert any(b"backend.services.worker" in Path(f"/proc/{pid}/cmdline").read_bytes() for pid in children)
    for pid in children:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        assert not [v for v in environ if v.startswith((b"GDK_GL=", b"WEBKIT_DISABLE_DMABUF_RENDERER="))], pid
    shell.quit()
    no_process_under(install.home, 60)


def status_lines_of(install: Install) -> list[str]:
    log = install.home / ".brindle" / "logs" / "desktop.log"
    return [line for line in log.read_text().splitlines() if line.startswith("desktop: ")]


@pytest.fixture
def notifications(session_bus, tmp_path):
    """Records the notification requests sent on the test session bus."""
    record = tmp_path / "monitor.txt"
    with open(record, "w") as out:
        monitor = subprocess.Popen(
            ["dbus-monitor", "--address", session_bus, "interface='org.freedesktop.Notifications'"],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        )
    # Once it has become a monitor it gives up its own name, and says so.
    wait_until(lambda: "member=NameLost" in record.read_text(), 20, "dbus-monitor to listen")
    yield record
    monitor.terminate()
    monitor.wait()


def test_quit_with_a_run_in_flight_warns_and_stops_everything(start_shell, install, notifications, tmp_path):
    record = notifications
    shell = start_shell(home=install.home, env=install.env())
    token = open_board(shell, install)

    code = tmp_path / "code"
    repo = code / "app"
    repo.mkdir(parents=True)
    marker = tmp_path / "agent.pid"
    sleeper = {
        "name": "sleepy",
        "command": ["/bin/sh", "-c", f"echo $$ > {marker}; exec sleep 600"],
        "models": ["m"],
    }
    settings = install.api(token, "/api/settings")
    # The agent reports its pid through a file in the test's /tmp, which a sandbox
    # would keep private: it runs with edits only, as agents did before the sandbox.
    install.api(token, "/api/settings", {**settings, "agents": [sleeper], "working_dir": str(code),
                                         "agent_permissions": "edits"}, "PUT")
    install.api(token, "/api/tickets", {"title": "Sleep", "repo_path": str(repo), "status": "ready", "agent": "sleepy"}, "POST")
    agent = int(wait_until(lambda: marker.exists() and marker.read_text().strip(), 60, "the agent to start"))

    before = len(status_lines(shell))
    shell.quit(timeout=90)
    lines = status_lines(shell)[before:]
    assert lines == [
        "quitting with 1 run(s) in flight — stopping them",
        "stopped the launcher and everything under it",
    ]
    monitored = record.read_text()
    assert "A run was interrupted by quitting. Its work is kept; the ticket is waiting for you to requeue it." in monitored
    assert 'string "Brindle"' in monitored
    # The agent ran in a group of its own; it ends with the rest.
    no_process_under(install.home)
    assert agent not in alive_under(install.home)


def fake_backend_wheel(directory: Path, launch: str) -> Path:
    """A wheel of a `backend` package whose snippets answer and whose launcher runs `launch`."""
    import base64
    import hashlib
    import zipfile

    files = {
        "backend/__init__.py": "",
        "backend/lib/__init__.py": "",
        "backend/lib/config.py": "API_PORT = 9\n",
        "backend/lib/devices/__init__.py": "",
        "backend/lib/devices/store.py": "def local_token():\n    return ''\n",
        "backend/lib/runs/__init__.py": "",
        "backend/lib/runs/store.py": "def list_running_runs():\n    return []\n",
        "backend/lib/tenant.py": "import sys\nsys.exit('tenant: no tunnel service is configured for this install')\n",
        "backend/services/__init__.py": "",
        "backend/services/launch.py": launch,
        "backend-0.0.1.dist-info/METADATA": "Metadata-Version: 2.1\nName: backend\nVersion: 0.0.1\n",
        "backend-0.0.1.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    wheel = directory / "backend-0.0.1-py3-none-any.whl"
    record = []
    with zipfile.ZipFile(wheel, "w") as archive:
        for name, text in files.items():
            data = text.encode()
            archive.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{name},sha256={digest},{len(data)}")
        record.append("backend-0.0.1.dist-info/RECORD,,")
        archive.writestr("backend-0.0.1.dist-info/RECORD", "\n".join(record) + "\n")
    return wheel


def test_a_launcher_that_exits_at_once_fails_start_up_once(start_shell, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    resources = tmp_path / "resources"
    (resources / "wheel").mkdir(parents=True)
    fake_backend_wheel(resources / "wheel", "import sys\nprint('launcher giving up')\nsys.exit(3)\n")
    shell = start_shell(home=home, env={
        "BRINDLE_DEV_RESOURCE_DIR": str(resources),
        "SHELL": LOGIN_SHELL,
        "PATH": "/usr/local/bin:/usr/bin:/bin",
    })
    error = "the launcher exited (exit status: 3) — see desktop.log and supervisord.log"
    shell.wait_for("splash", "return document.getElementById('failure').classList.contains('shown')", timeout=120)
    assert shell.eval("splash", "return document.getElementById('failure').firstChild.textContent") == error
    assert shell.eval("splash", "return document.getElementById('status').textContent") == "Brindle could not start."

    log = shell.desktop_log()
    assert log.count("desktop: failed: ") == 1
    assert f"desktop: failed: {error}\n" in log
    # The launcher's own output lands in the same log.
    assert "launcher giving up\n" in log
    assert "desktop: no tunnel: no tunnel service is configured for this install\n" in log
    # The application stays open, with no board: start-up has ended (the failure is its
    # last word), and a line said now still reaches the splash.
    shell.say("still here")
    shell.wait_for("splash", "return document.getElementById('status').textContent === 'still here'")
    assert list(shell.windows()) == ["splash"]


def test_an_unreadable_login_shell_falls_back_to_the_processs_own_path(start_shell, tmp_path):
    """An empty SHELL cannot be started, so start-up says so and hands its own PATH to every
    tool instead. That PATH holds only a stand-in uv (no Python), which builds a stand-in
    environment whose interpreter knows no snippet, so start-up ends at the port read."""
    home = tmp_path / "home"
    home.mkdir()
    resources = tmp_path / "resources"
    (resources / "wheel").mkdir(parents=True)
    (resources / "wheel" / "backend-0.0.1-py3-none-any.whl").write_bytes(b"PK")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "uv").symlink_to(FIXTURES / "fake-uv")
    calls = tmp_path / "calls.log"
    shell = start_shell(home=home, env={
        "BRINDLE_DEV_RESOURCE_DIR": str(resources),
        "SHELL": "",
        "PATH": str(tools),
        "FAKE_LOG": str(calls),
    })
    shell.wait_for("splash", "return document.getElementById('failure').classList.contains('shown')", timeout=60)

    lines = status_lines(shell)
    assert lines[:6] == [
        "reading your shell's PATH",
        "could not read your login shell's PATH — using the one the file manager gave us",
        "installing Brindle — first run only, and it can take a few minutes",
        "no Python 3.12+ found — fetching one with uv",
        "registering this install with the tunnel",
        "no tunnel: fake-env-python: unexpected arguments: -m backend.lib.tenant register",
    ]
    assert len(lines) == 7 and lines[6].startswith("failed: fake-env-python: unexpected arguments: -c ")
    # Both uv calls got the process's own PATH. (The snippets span several lines of the
    # record, so only the first two records are read.)
    recorded = calls.read_text().splitlines()[:2]
    assert [line.split("\t")[:2] for line in recorded] == [["uv", "venv"], ["uv", "pip"]]
    assert all(line.endswith(f"\tPATH={tools}") for line in recorded)
    assert (home / ".brindle" / "runtime" / ".installed-from").read_text() == "backend-0.0.1-py3-none-any.whl 2\n"
