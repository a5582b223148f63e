"""Fixtures for the shell's end-to-end tests: real windows of brindle-testdriver (the
application as `brindle` assembles it, plus a control socket) on a real X display.

`make test-e2e` runs these under xvfb-run. Run by hand without a display, the session
starts its own Xvfb.

    def test_x(start_shell):
        shell = start_shell(home=tmp_path, env={"BRINDLE_DEV_RESOURCE_DIR": str(res)})
        shell.wait_for("splash", "return document.readyState === 'complete'")
        shell.eval("splash", "return document.title")
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[4]
BUILD = Path(os.environ.get("BRINDLE_BUILD", REPO / "build"))
DRIVER = BUILD / "brindle-testdriver"
ARTIFACTS = Path(os.environ.get("ARTIFACTS", REPO / "artifacts"))


class ShellError(RuntimeError):
    """The driver answered a request with an error."""


class Shell:
    """A running brindle-testdriver and the client of its control socket."""

    def __init__(self, process: subprocess.Popen, sock_path: Path, home: Path, log: Path):
        self.process = process
        self.home = home
        self.log = log
        self.sock_path = sock_path
        self._sock = self._connect(sock_path)
        self._buffer = b""

    def started(self) -> int:
        """When the program started; a relaunch (the same process) changes it."""
        return self.request("ping")["started"]

    def reconnect(self, after: int, timeout: float = 20.0):
        """Connects to the program that started after `after`, i.e. to its relaunch."""
        deadline = time.monotonic() + timeout
        while True:
            self._sock.close()
            self._buffer = b""
            try:
                self._sock = self._connect(self.sock_path, timeout)
                if self.started() > after:
                    return
            except (OSError, ShellError):
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the program did not start again")
            time.sleep(0.05)

    def _connect(self, path: Path, timeout: float = 20.0) -> socket.socket:
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise ShellError(f"the driver exited with {self.process.returncode}: {self.output()}")
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(path))
                sock.settimeout(60)
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def output(self) -> str:
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    def request(self, cmd: str, **args) -> dict:
        self._sock.sendall((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ShellError(f"the driver closed the channel: {self.output()}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise ShellError(answer.get("error", "failed"))
        return answer

    def eval(self, label: str, script: str):
        """Runs `script` as the body of an async function in the page; returns its result."""
        return self.request("eval", label=label, script=script)["result"]

    def wait_for(self, label: str, script: str, timeout: float = 20.0):
        """Evaluates `script` until it returns something truthy; returns that."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.eval(label, script)
            except ShellError as error:
                last = error
            else:
                if last:
                    return last
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {script!r} in {label!r}; last: {last!r}")

    def windows(self) -> dict[str, dict]:
        return {w["label"]: w for w in self.request("windows")["windows"]}

    def wait_for_window(self, label: str, timeout: float = 20.0) -> dict:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            window = self.windows().get(label)
            if window and window["width"] > 1:
                return window
            time.sleep(0.05)
        raise AssertionError(f"no window {label!r}")

    def open(self, label: str, page: str, **settings):
        return self.request("open", label=label, page=page, **settings)

    def present(self, label: str):
        return self.request("present", label=label)

    def snapshot(self, label: str, path: Path) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        self.request("snapshot", label=label, path=str(path))
        return path

    def say(self, line: str):
        return self.request("say", line=line)

    def fail(self, error: str):
        return self.request("fail", error=error)

    def desktop_log(self) -> str:
        path = self.home / ".brindle" / "logs" / "desktop.log"
        # Bytes as written: no newline translation, so "\r\n" in a line stays visible.
        return path.read_bytes().decode("utf-8", errors="replace") if path.exists() else ""

    def quit(self, timeout: float = 15.0) -> int:
        if self.process.poll() is None:
            try:
                self.request("quit")
            except (OSError, ShellError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self._sock.close()
        return self.process.returncode


def _start_xvfb() -> subprocess.Popen | None:
    """Starts an Xvfb for this session when there is no display."""
    if os.environ.get("DISPLAY"):
        return None
    if not shutil.which("Xvfb"):
        pytest.skip("no display and no Xvfb")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    os.environ["DISPLAY"] = f":{number}"
    return xvfb


# A session bus as a desktop session has one, but with no services to activate: without a
# bus GTK autolaunches a daemon of its own, and with the system's service files the
# accessibility bus would be started; both would outlive the tests.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bus(directory: Path) -> tuple[subprocess.Popen, str]:
    """Starts a private session bus; returns the daemon and its address."""
    config = directory / "session-bus.conf"
    config.write_text(BUS_CONFIG)
    daemon = subprocess.Popen(
        ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
    )
    return daemon, daemon.stdout.readline().strip()


@pytest.fixture(scope="session")
def session_bus(tmp_path_factory):
    if not shutil.which("dbus-daemon"):
        pytest.skip("dbus-daemon is needed")
    daemon, address = start_bus(tmp_path_factory.mktemp("bus"))
    yield address
    daemon.terminate()
    daemon.wait()


@pytest.fixture(scope="session")
def display():
    xvfb = _start_xvfb()
    yield os.environ["DISPLAY"]
    if xvfb is not None:
        xvfb.terminate()
        xvfb.wait()


@pytest.fixture(scope="session")
def artifacts() -> Path:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    return ARTIFACTS


@pytest.fixture
def start_shell(display, session_bus, tmp_path_factory):
    """Starts brindle-testdriver with a HOME of its own and extra environment.

    `home` defaults to a fresh directory; `env` is added to a clean environment (PATH,
    DISPLAY, HOME and the driver's socket). Every shell started is quit at the end.
    """
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} is missing: run `make shell` first")
    shells: list[Shell] = []

    def start(home: Path | None = None, env: dict[str, str] | None = None) -> Shell:
        home = Path(home) if home is not None else tmp_path_factory.mktemp("home")
        home.mkdir(parents=True, exist_ok=True)
        # A short path: Unix socket paths are limited to about 100 bytes.
        sock_dir = Path(tempfile.mkdtemp(prefix="brindle-drv-"))
        sock_path = sock_dir / "control.sock"
        log = sock_dir / "driver.log"
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": session_bus,
            "HOME": str(home),
            "BRINDLE_DRIVER_SOCKET": str(sock_path),
            # An empty checkout resource directory unless the test says otherwise, so that
            # a developer's own apps/desktop/resources never changes what a test sees.
            "BRINDLE_DEV_RESOURCE_DIR": str(sock_dir / "no-resources"),
            "LANG": "C.UTF-8",
            **(env or {}),
        }
        if os.environ.get("XAUTHORITY"):
            environment["XAUTHORITY"] = os.environ["XAUTHORITY"]
        with open(log, "wb") as out:
            process = subprocess.Popen(
                [str(DRIVER)],
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        shell = Shell(process, sock_path, home, log)
        shell.env = environment
        shells.append(shell)
        return shell

    yield start
    for shell in shells:
        shell.quit()
        try:
            os.killpg(shell.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(shell.log.parent, ignore_errors=True)
