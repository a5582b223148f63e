"""The window shell under the splash: pages served from the asset table, windows made from
code with their initialisation scripts and page-load hooks, and the end of the run."""

from __future__ import annotations

import json

import pytest

from conftest import ShellError
from test_splash import FAILURE_SHOWN, SPLASH_LOADED

FETCH = """
const out = {};
for (const path of %s) {
  try {
    const r = await fetch(path);
    const body = await r.text();
    out[path] = {status: r.status, type: r.headers.get('content-type'),
                 title: (body.match(/<title>([^<]*)<\\/title>/) || [])[1] || null, length: body.length};
  } catch (e) {
    out[path] = {error: String(e)};
  }
}
return out;
"""


@pytest.fixture
def shell(start_shell):
    shell = start_shell()
    # Start-up ends at once for want of resources; from then on the shell is quiet.
    shell.wait_for("splash", FAILURE_SHOWN)
    return shell


def test_pages_and_routes_come_from_the_asset_table(shell):
    paths = ["/splash.html", "/splash", "/", "/worker", "/worker/12", "/manifest.json",
             "/icon.svg", "/%73plash.html", "/nothing/here.js", "/..%2F..%2Fetc%2Fpasswd"]
    got = shell.eval("splash", FETCH % json.dumps(paths))
    index = got["/"]
    assert index["status"] == 200 and index["type"].startswith("text/html")
    assert got["/splash.html"]["title"] == "Brindle" and got["/splash.html"]["length"] > 1000
    assert got["/splash"]["length"] == got["/splash.html"]["length"]
    assert got["/%73plash.html"]["length"] == got["/splash.html"]["length"]
    for route in ["/worker", "/worker/12", "/nothing/here.js", "/..%2F..%2Fetc%2Fpasswd"]:
        assert got[route]["length"] == index["length"], route
        assert got[route]["type"].startswith("text/html"), route
    assert got["/manifest.json"]["type"].startswith("application/json")
    assert got["/icon.svg"]["type"].startswith("image/svg+xml")
    manifest = shell.eval("splash", "return await (await fetch('/manifest.json')).json()")
    assert manifest["start_url"] == "/worker"
    assert manifest["icons"][2] == {"src": "/icon-512.png", "sizes": "512x512", "type": "image/png",
                                    "purpose": "maskable"}


def test_other_hosts_of_the_scheme_are_not_served(shell):
    result = shell.eval(
        "splash",
        "try { const r = await fetch('brindle://elsewhere/splash.html'); return r.status } "
        "catch (e) { return 'failed' }",
    )
    assert result == "failed"


def test_init_script_runs_first_in_the_main_frame_only_on_every_load(shell):
    init = "window.__INIT__ = {state: document.readyState, scripts: document.scripts.length};"
    shell.open("probe", "splash.html", init_script=init)
    shell.wait_for("probe", SPLASH_LOADED)
    assert shell.eval("probe", "return window.__INIT__") == {"state": "loading", "scripts": 0}
    framed = shell.eval(
        "probe",
        """const frame = document.createElement('iframe');
           frame.src = '/splash.html';
           await new Promise(r => { frame.onload = r; document.body.appendChild(frame); });
           return frame.contentWindow.__INIT__ === undefined;""",
    )
    assert framed is True
    shell.eval("probe", "window.__INIT__ = 'stale'; location.reload(); return true")
    shell.wait_for("probe", "return window.__INIT__ && window.__INIT__.state === 'loading' && "
                            "document.readyState === 'complete'")
    loads = shell.request("page_loads", label="probe")["loads"]
    # Both ends of each of the two loads; the iframe's load is not the window's.
    assert [load["event"] for load in loads] == ["started", "finished", "started", "finished"]
    assert all(load["url"] == "brindle://localhost/splash.html" for load in loads)


def test_windows_from_code(shell):
    shell.open("sized", "splash.html", title="Sized", width=500, height=400, min_width=420, min_height=380)
    window = shell.wait_for_window("sized")
    assert (window["width"], window["height"], window["title"]) == (500, 400, "Sized")
    assert window["resizable"] is True
    with pytest.raises(ShellError, match="already exists"):
        shell.open("sized", "splash.html")
    with pytest.raises(ShellError, match="already exists"):
        shell.open("splash", "splash.html")
    assert set(shell.windows()) == {"splash", "sized"}


def test_closing_the_last_window_ends_the_application(shell):
    shell.open("second", "splash.html")
    shell.wait_for_window("second")
    shell.request("close", label="splash")
    shell.wait_for_window("second")
    assert set(shell.windows()) == {"second"}
    try:
        shell.request("close", label="second")
    except (ShellError, OSError):
        pass  # the program may end before its answer is written
    assert shell.process.wait(timeout=15) == 0


def test_a_window_never_leaves_the_applications_pages(shell):
    shell.eval(
        "splash",
        """window.__MARK__ = 'still here';
           window.open('https://example.com/', '_blank');
           location.href = 'https://example.com/elsewhere';
           return true;""",
    )
    shell.say("after the links")
    shell.wait_for("splash", "return document.getElementById('status').textContent === 'after the links'")
    assert shell.eval("splash", "return [location.href, window.__MARK__]") == [
        "brindle://localhost/splash.html", "still here"]
    assert set(shell.windows()) == {"splash"}


def test_termination_signal_quits_the_ordinary_way(shell):
    import signal

    shell.process.send_signal(signal.SIGTERM)
    assert shell.process.wait(timeout=15) == 0
