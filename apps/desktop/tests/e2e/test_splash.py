"""The splash window in a real WebKitGTK window: its size and texts, the start-up failure
path as the user sees it, and what its page receives."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from conftest import BUILD

STATUS = "return document.getElementById('status').textContent"
FAILURE_SHOWN = "return document.getElementById('failure').classList.contains('shown')"
PAGE_STATE = """
const failure = document.getElementById('failure');
return {
  heading: document.querySelector('h1').textContent,
  status: document.getElementById('status').textContent,
  trail: [...document.querySelectorAll('#trail li')].map(li => li.textContent),
  failureShown: failure.classList.contains('shown'),
  failureVisible: getComputedStyle(failure).display !== 'none',
  failureText: failure.firstChild && failure.firstChild.nodeType === 3 ? failure.firstChild.textContent : null,
  small: [...failure.querySelectorAll('small')].map(s => s.textContent),
  elements: document.querySelectorAll('#status *, #trail li *, #failure *:not(small)').length,
};
"""
# The window starts with an empty document; the splash is ready once its own has loaded.
SPLASH_LOADED = "return location.href === 'brindle://localhost/splash.html' && document.readyState === 'complete'"


def resources_with_wheel(root: Path) -> Path:
    """A checkout resource directory holding a wheel, so that start-up gets past finding
    its resources."""
    wheel_dir = root / "resources" / "wheel"
    wheel_dir.mkdir(parents=True)
    (wheel_dir / "brindle-0.2.0-py3-none-any.whl").write_bytes(b"PK")
    return root / "resources"


def stays_open(shell):
    shell.say("still here")
    shell.wait_for("splash", STATUS + " === 'still here'")
    assert shell.process.poll() is None
    assert "splash" in shell.windows()


def wait_listening(shell):
    """Waits until start-up has ended (with no resources it fails at once): the splash then
    listens to both events, and nothing else is sent to it but what the test sends."""
    shell.wait_for("splash", FAILURE_SHOWN)


def test_splash_opens_centred_at_its_size_and_says_starting(start_shell):
    shell = start_shell()
    window = shell.wait_for_window("splash")
    assert (window["width"], window["height"]) == (620, 380)
    assert window["title"] == "Brindle"
    assert window["resizable"] is False
    assert window["url"] == "brindle://localhost/splash.html"
    # Centred: the same space on either side, to within a pixel of rounding.
    assert abs(window["x"] - (window["screen_width"] - 620) / 2) <= 1
    assert abs(window["y"] - (window["screen_height"] - 380) / 2) <= 1

    shell.wait_for("splash", SPLASH_LOADED)
    state = shell.eval("splash", PAGE_STATE)
    assert state["heading"] == "Brindle"
    # The page says "starting…" until the first status line, which moves it to the trail.
    assert state["status"] == "starting\u2026" or state["trail"][-1] == "starting\u2026"
    assert shell.eval("splash", "return document.title") == "Brindle"
    page = shell.eval("splash", "return getComputedStyle(document.body).backgroundColor")
    assert page == "rgb(20, 22, 26)"
    # Before the page paints, the window already shows the page's own colour: no light
    # frame comes before the dark splash.
    assert shell.windows()["splash"]["background"] == page


def test_missing_resources_show_the_failure_on_the_splash_and_in_the_log(start_shell, artifacts):
    shell = start_shell()
    shell.wait_for("splash", FAILURE_SHOWN)
    error = f"no resources in {BUILD.resolve() / 'resources'} — run `npm run resources` in apps/desktop/"
    state = shell.eval("splash", PAGE_STATE)
    assert state["status"] == "Brindle could not start."
    assert state["failureText"] == error
    assert state["small"] == ["Logs: ~/.brindle/logs"]
    assert state["failureVisible"] is True
    # The "failed: …" line pushed "starting…" into the trail and was then replaced itself.
    assert state["trail"] == ["starting\u2026"]
    assert shell.desktop_log() == f"desktop: failed: {error}\n"
    path = shell.snapshot("splash", artifacts / "splash-failed.png")
    assert path.stat().st_size > 1000
    # The application stays open after a failed start-up: start-up has ended (the failure
    # is its last word), and a line said now still reaches the splash.
    stays_open(shell)


def test_data_dir_that_is_a_file_fails_start_up(start_shell, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".brindle").write_text("not a directory")
    shell = start_shell(home=home, env={"BRINDLE_DEV_RESOURCE_DIR": str(resources_with_wheel(tmp_path))})
    shell.wait_for("splash", FAILURE_SHOWN)
    state = shell.eval("splash", PAGE_STATE)
    assert state["status"] == "Brindle could not start."
    assert state["failureText"] == f"could not create {home / '.brindle'}: File exists"
    assert (home / ".brindle").read_text() == "not a directory"


def test_unwritable_log_still_shows_status_lines(start_shell, tmp_path):
    home = tmp_path / "home"
    (home / ".brindle" / "logs" / "desktop.log").mkdir(parents=True)
    shell = start_shell(home=home)
    shell.wait_for("splash", FAILURE_SHOWN)
    assert shell.eval("splash", STATUS) == "Brindle could not start."
    shell.say("reading your shell's PATH")
    shell.wait_for("splash", STATUS + " === \"reading your shell's PATH\"")
    assert (home / ".brindle" / "logs" / "desktop.log").is_dir()


# Texts that would break a page that built markup or script from them.
AWKWARD = [
    'quotes " and \' and `backticks`',
    "back\\slash \\u2028 \\n",
    "line\nfeed and\r\nreturn",
    "separators \u2028 and \u2029 here",
    "<b>bold</b> <img src=x onerror=\"document.title='owned'\">",
    "</script><script>document.title='owned'</script>",
    "emoji 🐛 and accents é ü",
    "",
]


def test_status_and_failure_texts_arrive_exactly_and_as_text(start_shell):
    shell = start_shell()
    wait_listening(shell)
    for line in AWKWARD:
        shell.say(line)
        shell.wait_for("splash", f"return {STATUS[7:]} === {js(line)} || null")
    state = shell.eval("splash", PAGE_STATE)
    assert state["status"] == AWKWARD[-1]
    # Newest first.
    assert state["trail"][:3] == [AWKWARD[-2], AWKWARD[-3], AWKWARD[-4]]
    assert state["elements"] == 0
    assert shell.eval("splash", "return document.title") == "Brindle"

    failure = "first line\nsecond <i>line</i> \u2028 \"quoted\" \\"
    shell.fail(failure)
    shell.wait_for("splash", FAILURE_SHOWN)
    state = shell.eval("splash", PAGE_STATE)
    assert state["failureText"] == failure
    assert state["elements"] == 0
    # The failure block keeps line breaks.
    assert shell.eval("splash", "return getComputedStyle(document.getElementById('failure')).whiteSpace") == "pre-wrap"
    log = shell.desktop_log()
    assert f"desktop: failed: {failure}\n" in log
    for line in AWKWARD:
        assert f"desktop: {line}\n" in log


def test_failure_then_more_events(start_shell):
    shell = start_shell()
    wait_listening(shell)
    shell.fail("first problem")
    shell.wait_for("splash", "return document.getElementById('failure').firstChild.textContent === 'first problem'")
    shell.fail("second problem")
    shell.wait_for("splash", "return document.getElementById('failure').firstChild.textContent === 'second problem'")
    state = shell.eval("splash", PAGE_STATE)
    assert state["small"] == ["Logs: ~/.brindle/logs"]
    # A status line after a failure pushes "Brindle could not start." into the trail.
    shell.say("later line")
    shell.wait_for("splash", STATUS + " === 'later line'")
    state = shell.eval("splash", PAGE_STATE)
    assert state["trail"][0] == "Brindle could not start."
    assert state["failureVisible"] is True

    # The trail shows only the five newest earlier lines.
    for n in range(8):
        shell.say(f"step {n}")
    shell.wait_for("splash", STATUS + " === 'step 7'")
    visible = shell.eval(
        "splash",
        """const trail = document.getElementById('trail').getBoundingClientRect();
           return [...document.querySelectorAll('#trail li')]
             .filter(li => li.getBoundingClientRect().bottom <= trail.bottom + 0.5)
             .map(li => li.textContent);""",
    )
    assert visible == ["step 6", "step 5", "step 4", "step 3", "step 2"]


def js(text: str) -> str:
    import json

    return json.dumps(text)
