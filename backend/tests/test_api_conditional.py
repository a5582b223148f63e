"""Conditional answers: ETags, 304s and answers kept while the database stands still."""

from __future__ import annotations

import socket

import pytest

from apiclient import TOKEN, Server
from backend.lib import conditional, db


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    running = Server()
    yield running
    running.close()


def _polled(server) -> list[str]:
    ticket = server.ticket(title="Polled", tags=["api"])
    prd = server.post("/api/prds", {"title": "A plan", "repo_path": "/tmp/repo"})
    assert prd.status == 201, prd
    return ["/api/tickets", f"/api/tickets/{ticket['id']}", "/api/tickets/search?q=poll&tags=api",
            "/api/tickets/search?status=backlog", "/api/prds", f"/api/prds/{prd.json['id']}", "/api/stats"]


def test_each_polled_answer_is_revalidated_and_unchanged_ones_are_304(server):
    for path in _polled(server):
        first = server.get(path)
        assert first.status == 200, (path, first)
        tag = first.headers["etag"]
        assert tag.startswith('"') and first.headers["cache-control"] == "no-cache", path
        again = server.get(path, headers={"If-None-Match": tag, "Origin": "brindle://localhost"})
        assert again.status == 304 and again.raw == b"", (path, again)
        assert again.headers["etag"] == tag and again.headers["cache-control"] == "no-cache"
        # The board's origin may read a 304 as it read the 200.
        assert again.headers["access-control-allow-origin"] == "brindle://localhost"
        assert server.get(path, headers={"If-None-Match": '"other"'}).status == 200


@pytest.mark.parametrize("header,matches", [
    ("{tag}", True),
    ("W/{tag}", True),  # If-None-Match compares weakly
    ('"a", {tag}', True),
    ("*", True),
    ('"a", "b"', False),
    ("", False),
])
def test_if_none_match_forms(header, matches):
    tag = conditional.etag(b"{}")
    assert conditional.not_modified(header.format(tag=tag), tag) is matches


# Changes made by the API itself, by another writer as the worker makes them, and to each
# table an answer is built from, all make the next poll a full answer.
CHANGES = {
    "title through the API": lambda s, i: s.patch(f"/api/tickets/{i}", {"title": "Renamed"}),
    "status by another writer": lambda s, i: _elsewhere(
        "UPDATE tickets SET status = 'blocked' WHERE id = ?", (i,)),
    "a tag": lambda s, i: _elsewhere("INSERT INTO ticket_tags (ticket_id, tag) VALUES (?, 'new')", (i,)),
    "a dependency's status": lambda s, i: _elsewhere("UPDATE tickets SET status = 'done' WHERE id = ?", (i + 1,)),
    "a comment": lambda s, i: s.post(f"/api/tickets/{i}/comments", {"body": "hello"}),
    "a run": lambda s, i: s.add_run(i),
}


def _elsewhere(statement: str, params: tuple) -> None:
    other = db.open_db()
    try:
        with other.write() as conn:
            conn.execute(statement, params)
    finally:
        other.close()


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_anywhere_gives_a_fresh_answer(server, change):
    ticket = server.ticket(title="Watched", depends_on=[server.ticket(title="Dependency")["id"]])
    paths = [f"/api/tickets/{ticket['id']}"]
    if change not in ("a comment", "a run"):  # the list shows neither
        paths.append("/api/tickets")
    dependency = ticket["id"] - 1
    before = {path: server.get(path) for path in paths}
    CHANGES[change](server, ticket["id"] if "dependency" not in change else dependency)
    for path in paths:
        after = server.get(path, headers={"If-None-Match": before[path].headers["etag"]})
        assert after.status == 200, (change, path)
        assert after.headers["etag"] != before[path].headers["etag"]
        assert after.json != before[path].json


def test_a_quiet_poll_moves_a_few_hundred_bytes(server):
    for index in range(150):
        server.ticket(title=f"Ticket {index}", instructions="x" * 200, tags=["api", "ui"])
    full = server.get("/api/tickets")
    assert len(full.raw) > 30_000
    request = (f"GET /api/tickets HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nAuthorization: Bearer {TOKEN}\r\n"
               f"If-None-Match: {full.headers['etag']}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 304 ") or answer.startswith(b"HTTP/1.0 304 "), answer[:100]
    assert answer.endswith(b"\r\n\r\n")
    assert len(request) + len(answer) < 1024, (len(request), len(answer))


def test_errors_and_writes_are_never_kept(server):
    missing = server.get("/api/tickets/999")
    assert missing.status == 404 and "etag" not in missing.headers
    created = server.post("/api/tickets", {"title": "New", "repo_path": "/tmp/repo"})
    assert created.status == 201 and created.headers["cache-control"] == "no-store"
