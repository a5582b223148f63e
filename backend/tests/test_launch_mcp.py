"""The MCP server the launcher supervises, over real HTTP on the loopback interface."""

from __future__ import annotations

import http.client
import json
import threading

import pytest

from backend.lib import db
from backend.lib.devices import store as devices
from backend.services import mcp

TOKEN = "mcp-test-token"


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    devices.ensure_local_token(TOKEN)
    database = db.open_db()
    instance = mcp.McpServer(0, database)
    thread = threading.Thread(target=instance.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    yield instance
    instance.shutdown()
    instance.server_close()
    database.close()


def post(server, payload, token=TOKEN, headers=None, raw=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
    all_headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if token is not None:
        all_headers["Authorization"] = f"Bearer {token}"
    all_headers.update(headers or {})
    conn.request("POST", "/mcp", body=raw if raw is not None else json.dumps(payload), headers=all_headers)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, (json.loads(body) if body else None)


def call(server, name, arguments, msg_id=1):
    status, body = post(server, {"jsonrpc": "2.0", "id": msg_id, "method": "tools/call",
                                 "params": {"name": name, "arguments": arguments}})
    assert status == 200
    return body["result"]


def test_handshake_and_tool_list(server):
    status, body = post(server, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                 "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                            "clientInfo": {"name": "test", "version": "1"}}})
    assert status == 200
    assert body["result"]["protocolVersion"] == "2025-03-26"
    assert body["result"]["capabilities"] == {"tools": {"listChanged": False}}
    assert post(server, {"jsonrpc": "2.0", "method": "notifications/initialized"}) == (202, None)
    status, body = post(server, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    assert [t["name"] for t in body["result"]["tools"]] == ["list_tickets", "create_ticket", "update_ticket", "create_prd"]
    assert post(server, {"jsonrpc": "2.0", "id": 3, "method": "nope"})[1]["error"]["code"] == -32601


def test_tools_create_list_update_and_refuse_like_the_api(server, tmp_path):
    repo = str(tmp_path / "repo")
    created = call(server, "create_ticket", {"title": "Add login", "repo_path": repo, "tags": ["auth"]})
    assert not created["isError"]
    ticket = created["structuredContent"]
    assert (ticket["title"], ticket["status"]) == ("Add login", "backlog")
    listed = call(server, "list_tickets", {"q": "login"})["structuredContent"]
    assert [t["id"] for t in listed["tickets"]] == [ticket["id"]] and listed["total"] == 1
    moved = call(server, "update_ticket", {"id": ticket["id"], "status": "ready"})
    assert moved["structuredContent"]["status"] == "ready"
    # A move no user could make is refused with the API's own explanation.
    refused = call(server, "update_ticket", {"id": ticket["id"], "status": "done"})
    assert refused["isError"] and refused["content"][0]["text"]
    missing = call(server, "create_ticket", {"title": "No repo"})
    assert missing["isError"]
    prd = call(server, "create_prd", {"title": "Accounts", "body": "# Accounts\n\nLogins.", "repo_path": repo})
    assert not prd["isError"] and prd["structuredContent"]["status"] == "draft"
    attached = call(server, "create_ticket", {"title": "Part of it", "repo_path": repo,
                                              "prd_id": prd["structuredContent"]["id"]})
    assert not attached["isError"]
    by_prd = call(server, "list_tickets", {"prd_id": prd["structuredContent"]["id"]})["structuredContent"]
    assert [t["title"] for t in by_prd["tickets"]] == ["Part of it"]
    assert call(server, "list_tickets", {"limit": 0})["isError"]


@pytest.mark.parametrize(
    "token, headers, status",
    [
        (None, {}, 401),                                    # no token at all
        ("wrong", {}, 401),                                 # a token nobody holds
        (TOKEN, {"Host": "evil.example.com"}, 403),         # DNS rebinding through a foreign name
        (TOKEN, {"Origin": "https://evil.example.com"}, 403),  # a web page's request
        (TOKEN, {"Origin": "http://localhost:5173"}, 200),  # a local page is fine
        (TOKEN, {"Host": "localhost:1234"}, 200),
    ],
)
def test_requests_are_checked_before_anything_runs(server, token, headers, status):
    got, _ = post(server, {"jsonrpc": "2.0", "id": 1, "method": "ping"}, token=token, headers=headers)
    assert got == status


def test_malformed_messages(server):
    assert post(server, None, raw="{not json")[1]["error"]["code"] == -32700
    assert post(server, {"id": 1, "method": "ping"})[1]["error"]["code"] == -32600
    status, body = post(server, [{"jsonrpc": "2.0", "id": 1, "method": "ping"},
                                 {"jsonrpc": "2.0", "method": "notifications/initialized"}])
    assert status == 200 and body == [{"jsonrpc": "2.0", "id": 1, "result": {}}]
    result = post(server, {"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "rm_rf"}})[1]
    assert result["error"]["code"] == -32602
