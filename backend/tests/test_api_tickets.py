"""Tickets through the real API: moves, dependencies, search, truncation, comments, delete."""

from __future__ import annotations

import pytest

from apiclient import Server
from backend.lib import config, tickets
from backend.lib.runs import worktrees

STATUSES = ["backlog", "ready", "in_progress", "in_review", "blocked", "done"]
ALLOWED = {
    ("backlog", "ready"),
    ("ready", "backlog"),
    ("in_review", "done"),
    ("in_review", "ready"),
    ("in_review", "backlog"),
    ("blocked", "ready"),
}


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    running = Server()
    yield running
    running.close()


# Every (from, to) pair of distinct statuses: the hand moves the board offers succeed,
# every other one is refused with 409 and a sentence in `detail`.
@pytest.mark.parametrize("source,target", [(a, b) for a in STATUSES for b in STATUSES if a != b])
def test_hand_moves_follow_the_board_rules(server, source, target):
    ticket = server.ticket()
    server.force(ticket["id"], status=source)
    answer = server.patch(f"/api/tickets/{ticket['id']}", {"status": target})
    if (source, target) in ALLOWED:
        assert answer.status == 200, answer
        assert answer.json["status"] == target
    else:
        assert answer.status == 409, answer
        assert answer.detail
        assert server.get(f"/api/tickets/{ticket['id']}").json["status"] == source


def test_refusals_explain_themselves(server):
    ticket = server.ticket()
    server.force(ticket["id"], status="in_progress")
    assert server.patch(f"/api/tickets/{ticket['id']}", {"status": "done"}).detail == tickets.BEING_WORKED_ON
    server.force(ticket["id"], status="done")
    assert "done" in server.patch(f"/api/tickets/{ticket['id']}", {"status": "ready"}).detail


def test_moving_to_the_same_status_is_a_harmless_no_op(server):
    ticket = server.ticket()
    answer = server.patch(f"/api/tickets/{ticket['id']}", {"status": "backlog"})
    assert answer.status == 200 and answer.json["updated_at"] == ticket["updated_at"]


def test_done_is_stamped_and_blocked_to_ready_counts_a_retry(server):
    ticket = server.ticket()
    server.force(ticket["id"], status="blocked")
    again = server.patch(f"/api/tickets/{ticket['id']}", {"status": "ready"}).json
    assert again["retry_count"] == 1
    server.force(ticket["id"], status="in_review")
    done = server.patch(f"/api/tickets/{ticket['id']}", {"status": "done"}).json
    assert done["done_at"]


@pytest.mark.parametrize(
    "dependency_status,has_run,allowed",
    [
        ("backlog", False, False),  # not started: holds the ticket back
        ("ready", False, False),  # queued is not started
        ("in_progress", False, True),
        ("in_review", False, True),
        ("done", False, True),
        ("blocked", True, True),  # it ran and failed: it did start
        ("backlog", True, True),  # cancelled after a run: it started once
    ],
)
def test_ready_only_once_every_dependency_has_started(server, dependency_status, has_run, allowed):
    dependency = server.ticket(title="first")
    server.force(dependency["id"], status=dependency_status)
    if has_run:
        server.add_run(dependency["id"], status="failed")
    ticket = server.ticket(title="second", depends_on=[dependency["id"]])
    answer = server.patch(f"/api/tickets/{ticket['id']}", {"status": "ready"})
    assert answer.status == (200 if allowed else 409), answer
    if not allowed:
        assert f"#{dependency['id']}" in answer.detail


def test_creating_straight_into_ready_obeys_dependencies(server):
    dependency = server.ticket()
    answer = server.post("/api/tickets", {"title": "t", "repo_path": "/r", "status": "ready",
                                          "depends_on": [dependency["id"]]})
    assert answer.status == 409
    # Nothing half-made is left behind by the refused create.
    assert [t["id"] for t in server.get("/api/tickets").json["tickets"]] == [dependency["id"]]


def test_dependencies_refuse_cycles_self_and_unknown_tickets(server):
    a, b, c = (server.ticket(title=name)["id"] for name in "abc")
    assert server.put(f"/api/tickets/{b}/dependencies", {"depends_on": [a]}).status == 200
    assert server.put(f"/api/tickets/{c}/dependencies", {"depends_on": [b]}).status == 200
    cycle = server.put(f"/api/tickets/{a}/dependencies", {"depends_on": [c]})
    assert cycle.status == 409
    assert cycle.detail == f"That would make a dependency cycle: #{a} → #{c} → #{b} → #{a}"
    assert server.put(f"/api/tickets/{a}/dependencies", {"depends_on": [a]}).status == 422
    assert server.put(f"/api/tickets/{a}/dependencies", {"depends_on": [999]}).status == 422
    assert server.put(f"/api/tickets/{a}/dependencies", {"depends_on": "x"}).status == 422
    # Replacing a dependency set that would have closed the loop is fine once it doesn't.
    assert server.put(f"/api/tickets/{c}/dependencies", {"depends_on": []}).status == 200
    assert server.put(f"/api/tickets/{a}/dependencies", {"depends_on": [c]}).status == 200


def test_detail_lists_links_blocked_by_and_runs(server):
    a = server.ticket(title="base")
    b = server.ticket(title="top", depends_on=[a["id"]])
    run_id = server.add_run(b["id"], status="failed", exit_code=1, num_turns=4, kind="work")
    detail = server.get(f"/api/tickets/{b['id']}").json
    assert detail["depends_on"] == [{"id": a["id"], "title": "base", "status": "backlog"}]
    assert detail["blocked_by"] == [a["id"]]
    assert detail["runs"][0]["id"] == run_id and detail["runs"][0]["num_turns"] == 4
    assert server.get(f"/api/tickets/{a['id']}").json["blocks"][0]["id"] == b["id"]
    server.force(a["id"], status="in_review")
    assert server.get(f"/api/tickets/{b['id']}").json["blocked_by"] == []


@pytest.mark.parametrize(
    "body,field",
    [
        ({"repo_path": "/r"}, "title"),  # title is required
        ({"title": "   ", "repo_path": "/r"}, "title"),
        ({"title": "t"}, "repo_path"),
        ({"title": "t", "repo_path": "relative/path"}, "repo_path"),
        ({"title": "t", "repo_path": "/r", "priority": 7}, "priority"),
        ({"title": "t", "repo_path": "/r", "priority": True}, "priority"),
        ({"title": "t", "repo_path": "/r", "type": "epic"}, "type"),
        ({"title": "t", "repo_path": "/r", "status": "done"}, "backlog or ready"),
        ({"title": "t", "repo_path": "/r", "tags": "a,b"}, "tags"),
        ({"title": "t", "repo_path": "/r", "prd_id": 42}, "PRD"),
        ({"title": "t", "repo_path": "/r", "colour": "red"}, "colour"),  # unknown fields are refused
    ],
)
def test_create_refuses_bad_values_with_422(server, body, field):
    answer = server.post("/api/tickets", body)
    assert answer.status == 422, answer
    assert field in answer.detail


def test_create_keeps_fields_and_normalises_tags(server):
    ticket = server.ticket(title="  Fix   the login ", instructions="# Steps", priority=1, type="bug",
                           tags=["auth", " Auth ", "ui", ""], agent="claude",
                           params={"model": "opus", "effort": "high"})
    assert ticket["title"] == "Fix the login"
    assert ticket["tags"] == ["auth", "ui"]
    assert ticket["params"] == {"model": "opus", "effort": "high"}
    assert (ticket["priority"], ticket["type"], ticket["agent"]) == (1, "bug", "claude")
    assert ticket["instructions"] == "# Steps"


def test_agent_cannot_change_while_a_session_is_held(server):
    ticket = server.ticket(agent="claude")
    server.force(ticket["id"], session_id="abc")
    answer = server.patch(f"/api/tickets/{ticket['id']}", {"agent": "opencode"})
    assert answer.status == 409 and "session" in answer.detail
    assert server.patch(f"/api/tickets/{ticket['id']}", {"params": {"model": "opus"}}).status == 200


def test_list_truncates_each_status_and_reports_full_counts(server):
    limit = tickets.LIST_LIMIT_PER_STATUS
    with server.database.write() as conn:
        conn.executemany(
            "INSERT INTO tickets (title, status, priority, repo_path, created_at, updated_at, done_at)"
            " VALUES (?, ?, ?, '/r', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
            [(f"done {i}", "done", 2, f"2026-01-01 00:{i // 60:02d}:{i % 60:02d}") for i in range(limit + 7)]
            + [(f"ready {i}", "ready", 3 - i % 3, None) for i in range(5)],
        )
    answer = server.get("/api/tickets").json
    assert answer["truncated"] == {"done": limit + 7}
    shown = [t for t in answer["tickets"] if t["status"] == "done"]
    assert len(shown) == limit
    # The most recently finished ones are the ones shown.
    assert {t["title"] for t in shown} == {f"done {i}" for i in range(7, limit + 7)}
    assert sum(t["status"] == "ready" for t in answer["tickets"]) == 5


def test_list_by_prd(server):
    prd = server.post("/api/prds", {"title": "P", "body": "b", "repo_path": "/r"}).json
    inside = server.ticket(prd_id=prd["id"])
    server.ticket()
    answer = server.get(f"/api/tickets?prd_id={prd['id']}").json
    assert [t["id"] for t in answer["tickets"]] == [inside["id"]]
    assert server.get("/api/tickets?prd_id=abc").status == 400


@pytest.fixture()
def catalogue(server):
    rows = [
        ("Login form validation", "Check the email field", "backlog", 1, "/code/web", ["auth", "ui"]),
        ("Auth token refresh", "Refresh before expiry", "ready", 2, "/code/api", ["auth"]),
        ("Dark mode", "Mentions authentication in passing", "backlog", 3, "/code/web", ["ui"]),
        ("100% coverage_report", "literal percent", "done", 2, "/code/api", []),
        ("Unrelated", "nothing here", "backlog", 2, "/code/cli", ["cli"]),
    ]
    ids = []
    for title, instructions, status, priority, repo, tags in rows:
        ticket = server.ticket(title=title, instructions=instructions, priority=priority, repo_path=repo, tags=tags)
        server.force(ticket["id"], status=status)
        ids.append(ticket["id"])
    return ids


def _search(server, query: str) -> dict:
    answer = server.get(f"/api/tickets/search?{query}")
    assert answer.status == 200, answer
    return answer.json


@pytest.mark.parametrize(
    "query,expected",
    [
        ("", [5, 4, 3, 2, 1]),  # no query: newest first
        ("q=auth", [2, 1, 3]),  # title hits before a tag-only hit before an instructions hit
        ("q=AUTH+refresh", [2]),  # every term must match, case-insensitively
        ("q=%2313", []),  # "#13" is an id lookup, not a text match
        ("q=%233", [3]),
        ("q=100%25", [4]),  # a literal percent sign is not a wildcard
        ("q=_", [4]),  # nor is an underscore
        ("tags=auth&tags=ui", [1]),  # all tags must be present
        ("status=backlog", [5, 3, 1]),
        ("repo_path=/code/api", [4, 2]),
        ("order=priority", [1, 5, 4, 2, 3]),
        ("order=priority&desc=true", [3, 5, 4, 2, 1]),
        ("order=id", [1, 2, 3, 4, 5]),
        ("order=created&desc=true", [5, 4, 3, 2, 1]),
        ("order=id&limit=2&offset=1", [2, 3]),
    ],
)
def test_search_filters_and_orders(server, catalogue, query, expected):
    result = _search(server, query)
    assert [t["id"] for t in result["tickets"]] == [catalogue[i - 1] for i in expected]


def test_search_total_is_the_unpaged_count(server, catalogue):
    result = _search(server, "order=id&limit=2")
    assert result["total"] == 5 and len(result["tickets"]) == 2


def test_facets_ignore_their_own_filter(server, catalogue):
    facets = _search(server, "status=backlog&repo_path=/code/web")["facets"]
    # Status counts within /code/web regardless of the status filter.
    assert facets["status"] == [{"value": "backlog", "count": 2}]
    # Repository counts among backlog tickets regardless of the repository filter.
    assert {e["value"]: e["count"] for e in facets["repo_path"]} == {"/code/web": 2, "/code/cli": 1}
    # Tags count inside the full result.
    assert {e["value"]: e["count"] for e in facets["tags"]} == {"ui": 2, "auth": 1}


@pytest.mark.parametrize("query", ["status=nope", "order=random", "limit=0", "limit=5000", "offset=-1",
                                   "limit=abc"])
def test_search_refuses_bad_parameters(server, query):
    assert server.get(f"/api/tickets/search?{query}").status in (400, 422)


def test_tags_are_counted(server, catalogue):
    assert server.get("/api/tags").json[:2] == [{"tag": "auth", "count": 2}, {"tag": "ui", "count": 2}]


def test_comments_are_kept_in_order_and_empty_ones_refused(server):
    ticket = server.ticket()
    first = server.post(f"/api/tickets/{ticket['id']}/comments", {"body": "one", "author": "user"})
    assert first.status == 201 and first.json["author"] == "user"
    server.post(f"/api/tickets/{ticket['id']}/comments", {"body": "two", "author": "claude"})
    assert server.post(f"/api/tickets/{ticket['id']}/comments", {"body": "  "}).status == 422
    assert server.post("/api/tickets/999/comments", {"body": "x"}).status == 404
    comments = server.get(f"/api/tickets/{ticket['id']}").json["comments"]
    assert [(c["author"], c["body"]) for c in comments] == [("user", "one"), ("claude", "two")]


def test_delete_refuses_a_ticket_being_worked_on(server):
    ticket = server.ticket()
    server.force(ticket["id"], status="in_progress")
    answer = server.delete(f"/api/tickets/{ticket['id']}")
    assert answer.status == 409 and answer.detail == "Being worked on — cancel it first"
    # A run still recorded as running counts too, whatever the status says.
    server.force(ticket["id"], status="blocked")
    server.add_run(ticket["id"], status="running")
    assert server.delete(f"/api/tickets/{ticket['id']}").status == 409


def test_delete_removes_comments_runs_and_logs(server):
    ticket = server.ticket()
    server.post(f"/api/tickets/{ticket['id']}/comments", {"body": "c"})
    log = config.runs_dir() / "77.log"
    log.write_text("output")
    run_id = server.add_run(ticket["id"], log_path=str(log), ended_at="2026-01-01 00:00:00")
    assert server.delete(f"/api/tickets/{ticket['id']}").status == 204
    assert server.get(f"/api/tickets/{ticket['id']}").status == 404
    assert server.get(f"/api/runs/{run_id}/log").status == 404
    assert not log.exists()
    with server.database.read() as conn:
        assert conn.execute("SELECT COUNT(*) FROM comments").fetchone()[0] == 0


@pytest.mark.parametrize("status,allowed", [(s, s in ("backlog", "in_progress", "in_review", "blocked"))
                                            for s in STATUSES])
def test_cancel_only_from_the_statuses_that_allow_it(server, status, allowed):
    ticket = server.ticket()
    server.force(ticket["id"], status=status, branch="brindle/1", pr_url="https://example.invalid/pr/1",
                 session_id="s")
    answer = server.post(f"/api/tickets/{ticket['id']}/cancel")
    if allowed:
        assert answer.status == 200, answer
        body = answer.json
        assert (body["status"], body["branch"], body["pr_url"], body["session_id"]) == ("backlog", None, None, None)
    else:
        assert answer.status == 409 and answer.detail


def test_cancel_keeps_comments(server):
    ticket = server.ticket()
    server.post(f"/api/tickets/{ticket['id']}/comments", {"body": "keep me"})
    server.force(ticket["id"], status="blocked")
    assert server.post(f"/api/tickets/{ticket['id']}/cancel").json["comments"][0]["body"] == "keep me"


def test_run_log_text_missing_and_archived(server):
    ticket = server.ticket()
    log = config.runs_dir() / "1.log"
    log.write_text("line one\nline two\n")
    live = server.add_run(ticket["id"], status="running", log_path=str(log))
    answer = server.get(f"/api/runs/{live}/log")
    assert answer.status == 200 and answer.text == "line one\nline two\n"
    assert answer.headers["content-type"].startswith("text/plain")
    archived = server.add_run(ticket["id"], archived=1, ended_at="2026-01-01 00:00:00")
    gone = server.get(f"/api/runs/{archived}/log")
    assert gone.status == 410 and "archived" in gone.detail
    assert server.get("/api/runs/12345/log").status == 404


def test_unknown_ticket_and_bad_json(server):
    assert server.get("/api/tickets/999").status == 404
    assert server.patch("/api/tickets/999", {"title": "x"}).status == 404
    ticket = server.ticket()
    bad = server.request("PATCH", f"/api/tickets/{ticket['id']}", raw=b"{not json")
    assert bad.status == 400 and bad.detail
    assert server.patch(f"/api/tickets/{ticket['id']}", [1, 2]).status == 400
    assert server.get("/api/tickets/99999999999999999999999").status == 404


def test_list_order_is_the_order_the_worker_takes_tickets_in(server):
    low = server.ticket(title="low", priority=3)
    high = server.ticket(title="high", priority=1)
    normal = server.ticket(title="normal", priority=2)
    older_high = server.ticket(title="another high", priority=1)
    for ticket in (low, high, normal, older_high):
        server.force(ticket["id"], status="ready")
    finished = [server.ticket(title=f"done {i}") for i in range(2)]
    server.force(finished[0]["id"], status="done", done_at="2026-01-02 00:00:00")
    server.force(finished[1]["id"], status="done", done_at="2026-01-01 00:00:00")
    titles = [t["title"] for t in server.get("/api/tickets").json["tickets"]]
    assert titles == ["high", "another high", "normal", "low", "done 0", "done 1"]


def test_delete_removes_the_worktree_only_once_the_ticket_is_gone(server, monkeypatch):
    # The worker claims tickets under the database's write lock. Removing the worktree
    # before the row is deleted would let the worker pick the ticket up in between and
    # lose its work when the delete is then refused; the row must go first.
    ticket = server.ticket()
    server.force(ticket["id"], status="in_review", worktree_path="/tmp/brindle-wt", branch="b")
    seen = []

    def spy(repo_path, worktree):
        with server.database.read() as conn:
            row = conn.execute("SELECT 1 FROM tickets WHERE id = ?", (ticket["id"],)).fetchone()
        seen.append((worktree, row is None))

    monkeypatch.setattr(worktrees, "remove_worktree", spy)
    refused = server.ticket()
    server.force(refused["id"], status="in_progress", worktree_path="/tmp/brindle-busy")
    assert server.delete(f"/api/tickets/{refused['id']}").status == 409
    assert server.delete(f"/api/tickets/{ticket['id']}").status == 204
    # A refused delete never touches the worktree; an accepted one removes it after the row.
    assert seen == [("/tmp/brindle-wt", True)]
