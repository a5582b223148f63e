"""The update channel end to end: `make install` lays out version A (a release build whose
update endpoint is a local HTTPS server and whose key is the test's own), the server offers
a signed B made by scripts/release, and A, started under the virtual display, installs B,
tells the board, and restarts into B.

A is the release build's test driver installed as bin/brindle (the application exactly as
`brindle` assembles it, plus the control socket). B's program is a stand-in that records
that it ran: the release channel cares about the archive, not about what B does."""

from __future__ import annotations

import base64
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD, REPO, Shell
from test_startup import LOGIN_SHELL, alive_under, free_port, wait_until

# The endpoint is compiled into the release build, so its port is fixed.
PORT = 47391
ENDPOINT = f"https://127.0.0.1:{PORT}/downloads/latest.json"
RELEASE_BUILD = BUILD / "update-e2e"
FIXTURES = REPO / "apps" / "desktop" / "tests" / "fixtures"
B_VERSION = "0.3.0"
B_PROGRAM = """#!/bin/sh
# Stand-in for Brindle 0.3.0's program: records that it ran.
echo "Brindle 0.3.0 ran" > "$HOME/b-started"
"""
BANNER = f"Brindle {B_VERSION} is installed and starts when you restart."


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def release_driver() -> tuple[Path, Path]:
    """The release build's driver and the secret key its public key belongs to. The key is
    made once per build directory and never leaves it."""
    keys = RELEASE_BUILD / "test-key"
    if not (keys / "release.key").exists():
        keys.mkdir(parents=True, exist_ok=True)
        run("minisign", "-G", "-W", "-p", keys / "release.pub", "-s", keys / "release.key")
    pubkey = base64.b64encode((keys / "release.pub").read_bytes()).decode()
    run("cmake", "-S", REPO / "apps" / "desktop", "-B", RELEASE_BUILD, "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Debug", f"-DBRINDLE_UPDATE_ENDPOINTS={ENDPOINT}",
        f"-DBRINDLE_UPDATE_PUBKEY={pubkey}")
    run("cmake", "--build", RELEASE_BUILD, "--target", "brindle-testdriver", "brindle-update-helper",
        timeout=3600)
    return RELEASE_BUILD / "brindle-testdriver", keys / "release.key"


@pytest.fixture
def server(tmp_path):
    """The update server on the endpoint's port, and the certificate that trusts it."""
    root = tmp_path / "serve"
    (root / "downloads").mkdir(parents=True)
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1")
    process = subprocess.Popen(["/usr/bin/python3", FIXTURES / "update-server.py", root, cert, key, str(PORT)],
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == str(PORT)
    yield root, cert
    process.kill()
    process.wait()


def test_a_installs_a_signed_b_tells_the_board_and_restarts_into_it(release_driver, server, display, session_bus,
                                                                   tmp_path):
    driver, secret_key = release_driver
    root, cert = server
    app = tmp_path / "Brindle A"
    run("make", "-s", "-C", REPO, "install", f"PREFIX={app}", f"APP_EXE={driver}",
        f"HELPER_EXE={RELEASE_BUILD / 'brindle-update-helper'}", f"DATADIR={tmp_path / 'data'}")
    assert (tmp_path / "data" / "applications" / "brindle.desktop").read_text().count(str(app / "bin" / "brindle")) == 1

    # B: A's layout with B's program, packed and signed as `make release` does.
    b_app = tmp_path / "b-app"
    shutil.copytree(app, b_app, symlinks=True)
    (b_app / "bin" / "brindle").write_text(B_PROGRAM)
    (b_app / "bin" / "brindle").chmod(0o755)
    run(REPO / "scripts" / "release", b_app, B_VERSION, secret_key,
        f"https://127.0.0.1:{PORT}/downloads", root / "downloads")

    home = tmp_path / "home"
    home.mkdir()
    sock_dir = Path(tempfile.mkdtemp(prefix="brindle-upd-"))
    log = sock_dir / "driver.log"
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "DISPLAY": display,
        "DBUS_SESSION_BUS_ADDRESS": session_bus,
        "HOME": str(home),
        "SHELL": LOGIN_SHELL,
        "BRINDLE_DRIVER_SOCKET": str(sock_dir / "control.sock"),
        "BRINDLE_DEV_RESOURCE_DIR": str(sock_dir / "no-resources"),
        "BRINDLE_API_PORT": str(free_port()),
        "BRINDLE_MCP_PORT": str(free_port()),
        "LANG": "C.UTF-8",
        # The test's server certificate, trusted the way any TLS client here is told to.
        "SSL_CERT_FILE": str(cert),
    }
    if os.environ.get("XAUTHORITY"):
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    with open(log, "wb") as out:
        process = subprocess.Popen([app / "bin" / "brindle"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    shell = Shell(process, sock_dir / "control.sock", home, log)
    try:
        installed = f"installed Brindle {B_VERSION} — restart to run it"
        wait_until(lambda: installed in shell.desktop_log(), 400, "the update to be installed")
        lines = shell.desktop_log().splitlines()
        assert lines.index(f"desktop: downloading Brindle {B_VERSION}") < lines.index(f"desktop: {installed}")
        assert (app / "bin" / "brindle").read_text() == B_PROGRAM
        # B is Brindle's own install in turn: its next update will find it.
        assert (app / ".brindle-install").is_file()
        assert os.access(app / "bin" / "brindle-update-helper", os.X_OK)
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".Brindle A")) == []
        requests = (root / "requests.log").read_text()
        assert "GET /downloads/latest.json application/json\n" in requests
        assert f"GET /downloads/brindle-{B_VERSION}-linux-x86_64.tar.gz application/octet-stream\n" in requests

        # The board says so, and its Restart runs B.
        shell.wait_for_window("board", timeout=60)
        shell.wait_for("board", f"return document.body.innerText.includes({BANNER!r})", timeout=60)
        shell.eval("board", "const b = [...document.querySelectorAll('button')]"
                            ".find((x) => x.innerText.trim() === 'Restart'); b.click(); return true")
        wait_until(lambda: (home / "b-started").exists(), 120, "B to run")
        assert process.wait(60) == 0
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        for pid in alive_under(home):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(sock_dir, ignore_errors=True)
