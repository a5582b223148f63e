"""Tunnel registration, run as the shell runs it: a child process in the data directory.

The tunnel service is a small HTTP server started by each test on the loopback
interface (this machine has no network); it plays the service's part of the exchange.
"""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import pytest

from backend.lib import db, tenant

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture()
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    data = tmp_path / ".brindle"
    data.mkdir()
    return data


def set_setting(key, value):
    database = db.open_db()
    try:
        with database.write() as conn:
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))
    finally:
        database.close()


def run_register(home):
    env = dict(os.environ, PYTHONPATH=str(ROOT), HOME=str(home.parent))
    return subprocess.run([sys.executable, "-m", "backend.lib.tenant", "register"], cwd=home, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


class Service:
    """A loopback stand-in for the tunnel service that answers with a fixed reply."""

    def __init__(self, status=200, answer=None):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                outer.requests.append((self.path, json.loads(body)))
                data = json.dumps(answer).encode() if not isinstance(answer, bytes) else answer
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


GOOD = {"server_addr": "tunnel.example.net", "server_port": 7000, "token": 'tok"en\nauth.method = "none"',
        "subdomain": "brisk-otter", "public_url": "https://brisk-otter.tunnel.example.net/"}


def test_without_a_service_it_fails_with_the_known_last_line(home):
    result = run_register(home)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == "tenant: no tunnel service is configured for this install"
    assert not (home / "frpc-tunnel.toml").exists()


def test_success_writes_a_private_config_and_the_public_address(home):
    with Service(answer=GOOD) as service:
        set_setting("tunnel_service_url", service.url + "/")
        result = run_register(home)
    assert result.returncode == 0, result.stderr
    path, sent = service.requests[0]
    assert path == "/api/tenants"
    assert sent["local_port"] == 8710 and len(sent["install_id"]) == 32
    config_file = home / "frpc-tunnel.toml"
    assert stat.S_IMODE(config_file.stat().st_mode) == 0o600
    text = config_file.read_text()
    # The token's quote and line break stay inside its string: no key can be injected.
    assert 'auth.token = "tok\\"en\\u000aauth.method = \\"none\\""' in text
    assert text.count("auth.method") == 2 and 'auth.method = "token"' in text.splitlines()
    assert 'subdomain = "brisk-otter"' in text and "localPort = 8710" in text
    import tomllib

    parsed = tomllib.loads(text)
    assert parsed["auth"] == {"method": "token", "token": GOOD["token"]}
    assert parsed["proxies"][0]["localIP"] == "127.0.0.1"
    from backend.lib import settings

    database = db.open_db()
    try:
        assert settings.load(database)["public_url"] == "https://brisk-otter.tunnel.example.net"
    finally:
        database.close()
    # A second registration reuses the install's identifier.
    with Service(answer=GOOD) as again:
        set_setting("tunnel_service_url", again.url)
        assert run_register(home).returncode == 0
    assert again.requests[0][1]["install_id"] == sent["install_id"]


@pytest.mark.parametrize(
    "status, answer, reason",
    [
        # The service says no.
        (403, {"detail": "nope"}, "tenant: the tunnel service refused the registration (HTTP 403)"),
        # Garbage instead of JSON.
        (200, b"<html>", "tenant: the tunnel service sent an answer that is not JSON"),
        # A server address that would break out of its TOML string.
        (200, {**GOOD, "server_addr": 'x"\nserverPort = 1'}, "tenant: the tunnel service sent no usable server address"),
        (200, {**GOOD, "server_port": 70000}, "tenant: the tunnel service sent no usable server port"),
        (200, {**GOOD, "subdomain": "../etc"}, "tenant: the tunnel service sent no usable subdomain"),
    ],
)
def test_refusals_and_bad_answers_fail_with_a_reason(home, status, answer, reason):
    with Service(status=status, answer=answer) as service:
        set_setting("tunnel_service_url", service.url)
        result = run_register(home)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == reason
    assert not (home / "frpc-tunnel.toml").exists()


def test_unreachable_and_plain_http_services_are_refused(home):
    set_setting("tunnel_service_url", "http://tunnel.example.net")
    assert run_register(home).stderr.strip().endswith("must use https: http://tunnel.example.net")
    with Service(answer=GOOD) as service:
        port = service.server.server_address[1]
    set_setting("tunnel_service_url", f"http://127.0.0.1:{port}")
    result = run_register(home)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("tenant: could not reach the tunnel service at 127.0.0.1")


def test_toml_strings_escape_everything_that_could_end_them():
    assert tenant._toml_string('a"b\\c\td\x7f') == '"a\\"b\\\\c\\u0009d\\u007f"'


def test_status_reports_the_refusal_and_a_tunnel_the_install_moved_away_from(home):
    from backend.lib import workspace

    assert tenant.status() == {"registered": False, "host_mismatch": None, "refusal": None, "public_url": ""}
    # The service says no: its own reason is kept for the pairing card, as one clean line.
    with Service(status=403, answer={"detail": "this install\nis banned"}) as service:
        set_setting("tunnel_service_url", service.url)
        assert run_register(home).returncode == 1
    assert tenant.status()["refusal"] == "this install is banned"
    with Service(status=503, answer=b"busy") as service:
        set_setting("tunnel_service_url", service.url)
        run_register(home)
    assert tenant.status()["refusal"] == "HTTP 503"
    # A successful registration forgets the refusal and remembers where it registered.
    with Service(answer=GOOD) as service:
        set_setting("tunnel_service_url", service.url)
        assert run_register(home).returncode == 0
    assert tenant.status() == {"registered": True, "host_mismatch": None, "refusal": None,
                               "public_url": "https://brisk-otter.tunnel.example.net"}
    # Configured for another tunnel since: the card names the host it is registered at.
    set_setting("tunnel_service_url", "https://other-tunnel.example.org")
    assert tenant.status()["host_mismatch"] == "127.0.0.1"
    answer = workspace.tunnel_status("")
    assert (answer["registered"], answer["host_mismatch"], answer["refusal"]) == (True, "127.0.0.1", None)
    # No service configured at all: nothing was refused.
    (home / tenant.REFUSAL_NAME).write_text("old reason\n")
    set_setting("tunnel_service_url", "")
    assert run_register(home).returncode == 1
    assert tenant.status()["refusal"] is None
