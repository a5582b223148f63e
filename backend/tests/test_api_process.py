"""The API as its own process, started exactly as the launcher and the browser tests do."""

from __future__ import annotations

import http.client
import json
import os
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from apiclient import WebSocketClient

ROOT = Path(__file__).resolve().parents[2]


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class ApiProcess:
    def __init__(self, home: Path, *, token: str | None = "proc-token", dist: Path | None = None,
                 cwd: Path | None = None) -> None:
        self.port = free_port()
        env = {**os.environ, "HOME": str(home), "BRINDLE_API_PORT": str(self.port),
               "PYTHONPATH": str(ROOT)}
        env.pop("AUTH_TOKEN", None)
        if token:
            env["AUTH_TOKEN"] = token
        if dist:
            env["DIST_DIR"] = str(dist)
        self.token = token
        self.proc = subprocess.Popen([sys.executable, "-m", "backend.services.api"], cwd=cwd or ROOT, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    output = self.proc.stdout.read().decode() if self.proc.poll() is not None else ""
                    raise AssertionError(f"the API did not start: {output}")
                time.sleep(0.05)

    def request(self, method: str, path: str, body: object = None, token: str | None = None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None,
                         headers={"Authorization": f"Bearer {token or self.token}",
                                  "Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def stop(self, sig: int = signal.SIGTERM) -> float:
        started = time.monotonic()
        self.proc.send_signal(sig)
        self.proc.wait(10)
        self.proc.stdout.close()
        return time.monotonic() - started


@pytest.fixture()
def home(tmp_path):
    return tmp_path


def test_starts_like_the_browser_tests_start_it_and_stops_on_sigterm(home, tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "index.html").write_text("<div id=root></div>")
    api = ApiProcess(home, dist=dist)
    try:
        token_file = home / ".brindle" / "local-device-token"
        assert token_file.read_text() == "proc-token"
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
        assert api.request("GET", "/api/tickets")[0] == 200
        assert api.request("GET", "/api/tickets", token="other")[0] == 401
        assert api.request("GET", "/worker")[1] == b"<div id=root></div>"
        # An open log socket must not hold the shutdown up.
        ws = WebSocketClient(api.port, "/api/ws/logs", ["brindle.v1", "brindle.token.proc-token"])
        assert ws.status == 101
    finally:
        elapsed = api.stop()
    ws.close()
    assert api.proc.returncode == 0
    assert elapsed < 3


def test_runs_from_the_data_directory_and_keeps_a_generated_token(home):
    data = home / ".brindle"
    data.mkdir()
    first = ApiProcess(home, token=None, cwd=data)
    try:
        generated = (data / "local-device-token").read_text()
        assert len(generated) >= 32
        assert first.request("GET", "/api/tickets", token=generated)[0] == 200
    finally:
        first.stop()
    second = ApiProcess(home, token=None, cwd=data)
    try:
        assert (data / "local-device-token").read_text() == generated
    finally:
        second.stop()
    # The port-and-token snippet reads what the API wrote.
    snippet = "from backend.lib import config\nfrom backend.lib.devices import store\n" \
              "print(config.API_PORT)\nprint(store.local_token())\n"
    out = subprocess.run([sys.executable, "-c", snippet], cwd=ROOT, capture_output=True, text=True, check=True,
                         env={**os.environ, "HOME": str(home), "BRINDLE_API_PORT": ""}).stdout
    assert out.splitlines() == ["8710", generated]


def test_a_kill_mid_write_loses_no_acknowledged_ticket(home):
    api = ApiProcess(home)
    acknowledged: dict[int, str] = {}
    lock = threading.Lock()
    stop = threading.Event()

    def writer(index: int) -> None:
        n = 0
        while not stop.is_set():
            title = f"writer {index} ticket {n}"
            n += 1
            try:
                status, body = api.request("POST", "/api/tickets", {"title": title, "repo_path": "/r",
                                                                     "tags": ["load"], "instructions": "x" * 2000})
            except OSError:
                return
            if status == 201:
                with lock:
                    acknowledged[json.loads(body)["id"]] = title

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 10
    while len(acknowledged) < 40 and time.monotonic() < deadline:
        time.sleep(0.02)
    api.stop(signal.SIGKILL)  # mid-write: the writers are still sending
    stop.set()
    for thread in threads:
        thread.join(10)
    assert len(acknowledged) >= 40

    database = home / ".brindle" / "brindle.db"
    conn = sqlite3.connect(database)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        stored = dict(conn.execute("SELECT id, title FROM tickets"))
        tagged = {row[0] for row in conn.execute("SELECT ticket_id FROM ticket_tags")}
    finally:
        conn.close()
    for ticket_id, title in acknowledged.items():
        assert stored.get(ticket_id) == title
        assert ticket_id in tagged  # the whole create committed, not half of it
    # And the API starts again on the same database.
    again = ApiProcess(home)
    try:
        status, body = again.request("GET", "/api/tickets/search?limit=1000")
        assert status == 200 and json.loads(body)["total"] == len(stored)
    finally:
        again.stop()


def test_a_port_in_use_is_reported_and_ends_the_process(home):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([sys.executable, "-m", "backend.services.api"], cwd=ROOT, capture_output=True,
                                text=True, timeout=30,
                                env={**os.environ, "HOME": str(home), "BRINDLE_API_PORT": str(port)})
    assert result.returncode == 1
    assert f"could not listen on 127.0.0.1:{port}" in result.stderr
