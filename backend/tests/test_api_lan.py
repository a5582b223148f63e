"""Letting phones on the local network in: off by default, changed only by the local
device, the API then listening on this machine's local-network address as well, the
pairing code pointing there, and a name that is not that address still refused.

The local network is real: two network namespaces joined by a veth pair, the API in one
("this computer", 10.x.y.1) and a phone in the other (10.x.y.2), each request of the phone
made by a process inside its namespace. That needs root and `ip netns`; without them the
test says so and is skipped, and the host rules are still checked on loopback below.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from backend.services import messages

REPO = Path(__file__).resolve().parents[2]

# One request from inside a namespace: prints [status, body] as JSON, or [null, reason]
# when nothing answered at all.
CLIENT = r"""
import http.client, json, sys
host, port, method, path, token, header_host, body = sys.argv[1:8]
conn = http.client.HTTPConnection(host, int(port), timeout=10)
try:
    headers = {"Host": header_host or f"{host}:{port}", "Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=body or None, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode("utf-8", "replace")
    try:
        value = json.loads(text)
    except ValueError:
        value = text
    print(json.dumps([answer.status, value]))
except OSError as error:
    print(json.dumps([None, str(error)]))
"""


class Namespaces:
    """Two namespaces and the veth pair between them; removed whatever happens."""

    def __init__(self) -> None:
        tag = f"{os.getpid() % 100000}"
        self.server, self.phone = f"brindle-lan-s{tag}", f"brindle-lan-p{tag}"
        # A subnet of its own per process, so that parallel runs never share one.
        self.subnet = f"10.{(os.getpid() >> 8) % 250 + 1}.{os.getpid() % 250 + 1}"
        self.server_ip, self.phone_ip = f"{self.subnet}.1", f"{self.subnet}.2"

    def ip(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)

    def create(self) -> None:
        self.ip("netns", "add", self.server)
        self.ip("netns", "add", self.phone)
        veth_s, veth_p = f"bl{os.getpid() % 100000}s", f"bl{os.getpid() % 100000}p"
        self.ip("link", "add", veth_s, "netns", self.server, "type", "veth", "peer", "name", veth_p,
                "netns", self.phone)
        for ns, dev, address in ((self.server, veth_s, self.server_ip), (self.phone, veth_p, self.phone_ip)):
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            self.ip("-n", ns, "link", "set", dev, "up")

    def remove(self) -> None:
        for ns in (self.server, self.phone):
            self.ip("netns", "delete", ns, check=False)


@pytest.fixture()
def namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("a real second address needs root and iproute2 (ip netns)")
    spaces = Namespaces()
    try:
        spaces.create()
    except subprocess.CalledProcessError as error:
        spaces.remove()
        pytest.skip(f"network namespaces are not available here: {error.stderr.strip()}")
    yield spaces
    spaces.remove()


def request(ns: str, host: str, port: int, method: str, path: str, token: str = "", body=None,
            host_header: str = "") -> tuple[int | None, object]:
    out = subprocess.run(
        ["ip", "netns", "exec", ns, sys.executable, "-c", CLIENT, host, str(port), method, path, token,
         host_header, "" if body is None else json.dumps(body)],
        capture_output=True, text=True, check=True, timeout=30,
    )
    status, value = json.loads(out.stdout)
    return status, value


def test_phones_on_the_network_reach_the_api_only_while_the_desktop_lets_them(namespaces, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "index.html").write_text("<!doctype html><title>Brindle</title><div id=root></div>")
    port, token = 18710, "local-device-token-for-the-lan-test"
    server = subprocess.Popen(
        ["ip", "netns", "exec", namespaces.server, sys.executable, "-m", "backend.services.api"],
        cwd=REPO, env={**os.environ, "HOME": str(home), "BRINDLE_API_PORT": str(port), "AUTH_TOKEN": token,
                       "DIST_DIR": str(dist)},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
    )
    ns, phone = namespaces.server, namespaces.phone
    lan_host = namespaces.server_ip

    def local(method, path, body=None):
        return request(ns, "127.0.0.1", port, method, path, token, body)

    try:
        deadline = time.monotonic() + 20
        while local("GET", "/api/device")[0] != 200:
            assert server.poll() is None and time.monotonic() < deadline, server.stdout.read().decode()

        # Off by default: nothing listens on the network, and the status says so.
        status = local("GET", "/api/pair/tunnel")[1]
        assert (status["lan_access"], status["lan_url"], status["lan_problem"]) == ("off", "", None)
        assert request(phone, lan_host, port, "GET", "/pair")[0] is None
        assert local("GET", "/api/device")[1] == {"local": True, "name": "this machine"}

        # The desktop lets phones in: the API listens on its network address too, and the
        # pairing code points there.
        assert local("PUT", "/api/settings", {"lan_access": "on"})[0] == 200
        status = local("GET", "/api/pair/tunnel")[1]
        assert (status["lan_access"], status["lan_url"]) == ("on", f"http://{lan_host}:{port}")
        offer = local("POST", "/api/pair/start")[1]
        assert offer["pair_url"] == f"http://{lan_host}:{port}/pair?code={offer['code']}"
        assert offer["lan_url"] == f"http://{lan_host}:{port}"

        # The phone opens the link, pairs, and uses the board as a device of its own.
        page_status, page = request(phone, lan_host, port, "GET", f"/pair?code={offer['code']}")
        assert page_status == 200 and "<title>Brindle</title>" in page
        status_code, paired = request(phone, lan_host, port, "POST", "/api/pair/redeem",
                                      body={"code": offer["code"], "device_name": "phone"})
        assert status_code == 200, paired
        phone_token = paired["device_token"]
        assert request(phone, lan_host, port, "GET", "/api/tickets", phone_token)[0] == 200
        assert request(phone, lan_host, port, "GET", "/api/device", phone_token)[1] == {"local": False, "name": "phone"}

        # A page on a name someone else controls that leads to this address is refused,
        # however valid the token it carries.
        refused = request(phone, lan_host, port, "GET", "/api/tickets", phone_token, host_header=f"rebind.example:{port}")
        assert refused[0] == 403
        # Only the desktop changes who may reach it.
        refused = request(phone, lan_host, port, "PUT", "/api/settings", phone_token, {"lan_access": "off"})
        assert refused[0] == 403 and "Only the desktop" in refused[1]["detail"]

        # Turned off: the network address is closed again, and not accepted as a Host on
        # loopback either.
        assert local("PUT", "/api/settings", {"lan_access": "off"})[0] == 200
        assert request(phone, lan_host, port, "GET", "/api/tickets", phone_token)[0] is None
        assert request(ns, "127.0.0.1", port, "GET", "/api/tickets", token,
                       host_header=f"{lan_host}:{port}")[0] == 403
        assert local("POST", "/api/pair/start")[1]["pair_url"] == ""
    finally:
        server.terminate()
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.mark.parametrize("host, public, lan, allowed", [
    ("127.0.0.1:8710", "", frozenset(), True),
    ("192.168.1.5:8710", "", frozenset(), False),              # the network address, while off
    ("192.168.1.5:8710", "", frozenset({"192.168.1.5"}), True),  # ... and while on
    ("192.168.1.6:8710", "", frozenset({"192.168.1.5"}), False),  # not an address being served
    ("attacker.example", "", frozenset({"192.168.1.5"}), False),  # a rebinding name
    ("tunnel.example", "tunnel.example", frozenset(), True),
])
def test_the_host_rule_takes_network_addresses_only_while_they_are_served(host, public, lan, allowed):
    request_ = messages.Request("GET", "/api/tickets", "HTTP/1.1", {"host": host}, b"", "peer")
    assert messages.host_allowed(request_, public, lan) is allowed


def test_the_setting_is_on_or_off(tmp_path, monkeypatch):
    from backend.lib import db, settings

    monkeypatch.setenv("HOME", str(tmp_path))
    database = db.open_db()
    try:
        assert settings.load(database)["lan_access"] == "off"
        with pytest.raises(settings.SettingsError, match="lan_access must be one of on, off"):
            settings.save(database, {"lan_access": True})
        # A paired device may not change it.
        assert settings.needs_local(database, {"lan_access": "on"})
        assert not settings.needs_local(database, {"lan_access": "off"})
    finally:
        database.close()

