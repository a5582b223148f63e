"""The board window as start-up opens it: its settings, the page script's hand-over of the
API base and the device token (whatever the token holds), and a second open refused."""

from __future__ import annotations

import time

# Everything that could end a string literal or a script element early.
AWKWARD_TOKEN = "q\"uo'te \\ back\\slash\nline\r</script><script>alert(1)</script> \u2028 \u2029 é 🐕\ttab"
FAILED = "return document.getElementById('failure').classList.contains('shown')"
READY = "return document.readyState === 'complete' && typeof window.__API_BASE__ === 'string'"


def inner_size(shell, label: str) -> tuple[int, int]:
    window = shell.windows()[label]
    return window["width"], window["height"]


def test_board_gets_the_exact_token_and_base_and_replaces_the_splash(start_shell, artifacts):
    shell = start_shell()  # no resources: start-up fails at once, the splash stays
    shell.wait_for("splash", FAILED)

    shell.request("open_board", port=8123, token=AWKWARD_TOKEN)
    board = shell.wait_for_window("board")
    assert (board["width"], board["height"]) == (1280, 900)
    assert board["title"] == "Brindle"
    assert board["resizable"] is True
    shell.wait_for("board", READY)
    assert shell.eval("board", "return localStorage.getItem('brindle.token')") == AWKWARD_TOKEN
    assert shell.eval("board", "return window.__API_BASE__") == "http://127.0.0.1:8123"
    # Nothing in the token ran as script.
    assert shell.eval("board", "return document.title") == "Brindle"
    # Before its page paints, the window shows the page's own background.
    page = shell.eval("board", "return getComputedStyle(document.body).backgroundColor")
    assert shell.windows()["board"]["background"] == page
    deadline = time.monotonic() + 10
    while "splash" in shell.windows() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(shell.windows()) == ["board"]

    # Resizable, but never below 420 × 480.
    for asked, expected in [((200, 200), (420, 480)), ((1000, 700), (1000, 700)), ((300, 900), (420, 900))]:
        shell.request("resize", label="board", width=asked[0], height=asked[1])
        deadline = time.monotonic() + 5
        while inner_size(shell, "board") != expected and time.monotonic() < deadline:
            time.sleep(0.05)
        assert inner_size(shell, "board") == expected, asked

    # A second board is refused; the first stays as it was.
    shell.request("open_board", port=9999, token="other")
    # The refusal is reported once the second window was tried, so waiting for it waits
    # until there is nothing more to see.
    deadline = time.monotonic() + 20
    while shell.desktop_log().count("desktop: failed: ") < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(shell.windows()) == ["board"]
    assert shell.eval("board", "return window.__API_BASE__") == "http://127.0.0.1:8123"
    log = shell.desktop_log()
    assert log.count("desktop: failed: ") == 2  # the start-up failure, then the refused board
    shell.snapshot("board", artifacts / "board-without-backend.png")
