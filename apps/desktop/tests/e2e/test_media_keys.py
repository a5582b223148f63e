"""The media keys: the MPRIS player's PlayPause, Play and Pause, called with `gdbus` on the
tests' private session bus, each reach the board page as exactly one "brindle:media-toggle"
event; with the board closed the call still succeeds; without a bus nothing fails."""

from __future__ import annotations

import subprocess
import time

COUNT_EVENTS = (
    "window.__toggles = 0;"
    "window.addEventListener('brindle:media-toggle', (e) => {"
    " window.__toggles += 1; window.__plain = e.constructor === Event && e.detail === undefined });"
    "return true"
)
PLAYER = "org.mpris.MediaPlayer2.Player"


def gdbus(bus: str, method: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.brindle",
         "--object-path", "/org/mpris/MediaPlayer2", "--method", method, *args],
        env={"DBUS_SESSION_BUS_ADDRESS": bus, "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True, timeout=30,
    )


def wait_for_player(bus: str, timeout: float = 20.0):
    deadline = time.monotonic() + timeout
    while True:
        answer = gdbus(bus, "org.freedesktop.DBus.Properties.Get", PLAYER, "CanPlay")
        if answer.returncode == 0:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"the player never appeared: {answer.stderr}")
        time.sleep(0.1)


def open_board(shell):
    shell.request("open_board", port=8710, token="t")
    shell.wait_for_window("board")
    # The board's own document, not the blank one the view starts with.
    shell.wait_for("board", "return location.href.startsWith('brindle://localhost/') && "
                            "document.readyState === 'complete'")
    shell.eval("board", COUNT_EVENTS)


def test_each_play_and_pause_command_dispatches_one_event(start_shell, session_bus):
    shell = start_shell()
    open_board(shell)
    assert "(<true>,)" in wait_for_player(session_bus).stdout

    # A call returns once the shell has queued the page's event; the page's own reply to the
    # next evaluation comes after it, so the count read right away is exact.
    for expected, method in enumerate(["PlayPause", "Play", "Pause"], start=1):
        answer = gdbus(session_bus, f"{PLAYER}.{method}")
        assert answer.returncode == 0, answer.stderr
        assert shell.eval("board", "return window.__toggles") == expected, method
    assert shell.eval("board", "return window.__plain") is True

    # The other player commands do nothing.
    for method in ["Next", "Previous", "Stop"]:
        assert gdbus(session_bus, f"{PLAYER}.{method}").returncode == 0
    assert shell.eval("board", "return window.__toggles") == 3

    # With the board closed the key is still handled, and nothing else happens.
    shell.open("other", "splash.html", title="other", width=300, height=200)
    shell.wait_for_window("other")
    shell.request("close", label="board")
    deadline = time.monotonic() + 20
    while "board" in shell.windows():
        assert time.monotonic() < deadline, "the board did not close"
        time.sleep(0.05)
    answer = gdbus(session_bus, f"{PLAYER}.PlayPause")
    assert answer.returncode == 0, answer.stderr
    assert set(shell.windows()) == {"other"}
    assert shell.process.poll() is None
    shell.quit()


def test_without_a_session_bus_the_board_still_opens(start_shell, tmp_path):
    shell = start_shell(env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"})
    open_board(shell)
    assert "board" in shell.windows()
    assert shell.process.poll() is None
    assert shell.quit() == 0
