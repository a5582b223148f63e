"""What a page may call in the shell, by the label of its window: the splash may use the
event commands, the board may only relaunch, any other window may call nothing."""

from __future__ import annotations

import json

from test_splash import STATUS, wait_listening

COMMANDS = [
    ("event.listen", {"event": "brindle://status", "handler": 99}),
    ("event.unlisten", {"event": "brindle://status", "id": 99}),
    ("event.emit", {"event": "brindle://status", "payload": "from a page"}),
    ("event.emit_to", {"target": "splash", "event": "brindle://status", "payload": "from a page"}),
    ("process.relaunch", {}),
    ("process.exit", {"code": 3}),
    ("updater.check", {}),
    ("window.create", {"label": "evil"}),
    ("no.such.command", {}),
]

TRY_ALL = """
const results = {};
for (const [command, args] of %s) {
  try {
    await window.__BRINDLE_SHELL__.invoke(command, args);
    results[command] = 'resolved';
  } catch (error) {
    results[command] = 'rejected: ' + String(error && error.message || error);
  }
}
return results;
"""


def try_all(shell, label, commands):
    return shell.eval(label, TRY_ALL % json.dumps(commands))


def open_and_wait(shell, label, page="splash.html"):
    shell.open(label, page, title=f"window {label}", width=400, height=300)
    shell.wait_for(label, f"return location.href === 'brindle://localhost/{page}' && document.readyState === 'complete'")


def test_a_window_of_any_other_label_has_no_command(start_shell):
    shell = start_shell()
    wait_listening(shell)
    open_and_wait(shell, "other")
    results = try_all(shell, "other", COMMANDS)
    for command, _ in COMMANDS:
        assert results[command].startswith("rejected"), (command, results[command])
    # Going around the interface to the message handler itself changes nothing.
    bypass = shell.eval(
        "other",
        """try { await window.webkit.messageHandlers.brindle.postMessage({cmd: 'process.exit', args: {}});
                 return 'resolved' } catch (e) { return 'rejected' }""",
    )
    assert bypass == "rejected"
    # The shell did nothing: both windows are there, and the page that could not listen
    # receives no status line while the splash does.
    shell.say("only for listeners")
    # Both windows are served by the same job, so once the splash has the line, the other
    # page would have it too.
    shell.wait_for("splash", STATUS + " === 'only for listeners'")
    assert shell.eval("other", STATUS) == "starting\u2026"  # it never heard of the failure either
    assert set(shell.windows()) == {"splash", "other"}


def test_splash_may_use_events_but_not_the_process(start_shell):
    shell = start_shell()
    wait_listening(shell)
    results = try_all(shell, "splash", [c for c in COMMANDS if not c[0].startswith("event.")])
    assert all(r.startswith("rejected") for r in results.values()), results
    # A page may emit to every listener, itself included.
    shell.eval("splash", "await window.__BRINDLE_SHELL__.emit('brindle://status', 'said by the page')")
    shell.wait_for("splash", STATUS + " === 'said by the page'")
    shell.eval("splash", "await window.__BRINDLE_SHELL__.emitTo('splash', 'brindle://status', 'to the splash')")
    shell.wait_for("splash", STATUS + " === 'to the splash'")
    # Event names cannot carry anything but a name.
    refused = shell.eval(
        "splash",
        """try { await window.__BRINDLE_SHELL__.listen("x');alert(1);//", () => {}); return 'resolved' }
           catch (e) { return 'rejected' }""",
    )
    assert refused == "rejected"
    # Unlistening stops delivery.
    shell.eval(
        "splash",
        """window.seen = [];
           window.stop = await window.__BRINDLE_SHELL__.listen('test:ping', e => window.seen.push(e.payload));""",
    )
    shell.eval("splash", "await window.__BRINDLE_SHELL__.emit('test:ping', {n: 1})")
    shell.wait_for("splash", "return window.seen.length === 1")
    shell.eval(
        "splash",
        """await window.stop();
           window.after = false;
           await window.__BRINDLE_SHELL__.listen('test:after', () => { window.after = true; });
           await window.__BRINDLE_SHELL__.emit('test:ping', {n: 2});
           await window.__BRINDLE_SHELL__.emit('test:after', null);""",
    )
    # Events reach a page in the order they were sent: once the later one is in, the
    # unlistened one would have been too.
    shell.wait_for("splash", "return window.after")
    assert shell.eval("splash", "return window.seen") == [{"n": 1}]
    assert set(shell.windows()) == {"splash"}


def test_board_may_relaunch_but_not_listen(start_shell):
    shell = start_shell()
    wait_listening(shell)
    open_and_wait(shell, "board")
    results = try_all(shell, "board", [c for c in COMMANDS if c[0] != "process.relaunch"])
    assert all(r.startswith("rejected") for r in results.values()), results
    shell.say("not for the board")
    shell.wait_for("splash", STATUS + " === 'not for the board'")
    assert shell.eval("board", STATUS) == "starting\u2026"

    pid = shell.process.pid
    started = shell.started()
    shell.eval("board", "window.__BRINDLE_SHELL__.invoke('process.relaunch'); return true")
    # The program re-executes itself in the same process: a fresh splash, no board.
    shell.reconnect(after=started)
    assert shell.process.poll() is None and shell.process.pid == pid
    window = shell.wait_for_window("splash")
    assert window["title"] == "Brindle"
    assert set(shell.windows()) == {"splash"}
