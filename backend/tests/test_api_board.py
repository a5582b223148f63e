"""PRDs, stats, settings, setup checks and the machine's repositories through the real API."""

from __future__ import annotations

import json
import os
import stat
import subprocess
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from apiclient import Server
from backend.lib import config, db, stats


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("PUBLIC_URL", raising=False)
    running = Server()
    yield running
    running.close()


def git(*args: str, cwd: Path) -> None:
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid"})


def make_repo(path: Path) -> Path:
    path.mkdir(parents=True)
    git("init", "-q", "-b", "main", cwd=path)
    (path / "README").write_text("x")
    git("add", "README", cwd=path)
    git("commit", "-q", "-m", "init", cwd=path)
    return path


# --------------------------------------------------------------------------- PRDs


def test_prd_create_get_and_missing_document(server, tmp_path):
    created = server.post("/api/prds", {"title": "Search", "body": "# Goal\n\nFind things.",
                                        "repo_path": str(tmp_path), "priority": 1})
    assert created.status == 201
    prd = created.json
    assert (prd["status"], prd["priority"], prd["body"], prd["body_missing"]) == ("draft", 1, "# Goal\n\nFind things.", False)
    assert prd["can_process"] is False and "no tickets" in prd["chain_error"]
    (config.prds_dir() / f"{prd['id']}.md").unlink()
    again = server.get(f"/api/prds/{prd['id']}").json
    assert again["body_missing"] is True and again["body"] == ""
    assert server.get("/api/prds/999").status == 404
    for incomplete in ({"body": "no title", "repo_path": "/r"}, {"title": "no repository", "body": ""},
                       {"title": "relative", "body": "", "repo_path": "code/app"}):
        assert server.post("/api/prds", incomplete).status == 422


def test_prd_process_queues_its_chain_and_follows_its_tickets(server, tmp_path):
    prd = server.post("/api/prds", {"title": "P", "body": "b", "repo_path": str(tmp_path)}).json
    first = server.ticket(prd_id=prd["id"])
    second = server.ticket(prd_id=prd["id"], depends_on=[first["id"]])
    outsider = server.ticket()
    detail = server.get(f"/api/prds/{prd['id']}").json
    assert detail["can_process"] is True and detail["chain_error"] is None
    assert [c["id"] for c in detail["children"]] == [first["id"], second["id"]]

    # A dependency outside the PRD that has not reached review stops the chain.
    server.put(f"/api/tickets/{first['id']}/dependencies", {"depends_on": [outsider["id"]]})
    blocked = server.patch(f"/api/prds/{prd['id']}", {"status": "running"})
    assert blocked.status == 409 and f"#{outsider['id']}" in blocked.detail
    server.put(f"/api/tickets/{first['id']}/dependencies", {"depends_on": []})

    running = server.patch(f"/api/prds/{prd['id']}", {"status": "running"}).json
    assert running["status"] == "running"
    assert {c["status"] for c in running["children"]} == {"ready"}
    assert server.patch(f"/api/prds/{prd['id']}", {"status": "running"}).status == 200  # unchanged: no-op

    server.force(first["id"], status="blocked")
    assert server.get(f"/api/prds/{prd['id']}").json["status"] == "paused"
    server.force(first["id"], status="in_review")
    server.patch(f"/api/prds/{prd['id']}", {"status": "running"})
    server.force(second["id"], status="in_review")
    assert server.get(f"/api/prds/{prd['id']}").json["status"] == "in_review"
    server.force(first["id"], status="done")
    server.force(second["id"], status="done")
    assert server.get(f"/api/prds/{prd['id']}").json["status"] == "done"
    assert server.patch(f"/api/prds/{prd['id']}", {"status": "draft"}).status == 409


def test_prd_list_counts_filters_and_sorts(server, tmp_path):
    ids = {}
    for title, repo, priority in [("a", "/code/one", 3), ("b", "/code/one", 1), ("c", "/code/two", 2)]:
        ids[title] = server.post("/api/prds", {"title": title, "body": "", "repo_path": repo,
                                               "priority": priority}).json["id"]
    done = server.ticket(prd_id=ids["c"])
    server.ticket(prd_id=ids["c"])
    server.force(done["id"], status="done")
    server.ticket(prd_id=ids["a"])

    listing = server.get("/api/prds?sort=priority&limit=20&offset=0").json
    assert [p["title"] for p in listing["prds"]] == ["b", "c", "a"]
    assert listing["total"] == 3 and listing["repos"] == ["/code/one", "/code/two"]
    assert listing["status_counts"] == {"draft": 3, "running": 0, "paused": 0, "in_review": 0, "done": 0, "all": 3}
    assert [p["title"] for p in server.get("/api/prds?sort=progress").json["prds"]][0] == "c"
    assert [p["title"] for p in server.get("/api/prds?sort=newest").json["prds"]] == ["c", "b", "a"]
    one = server.get("/api/prds?repo_path=/code/one&status=all").json
    assert one["total"] == 2 and one["status_counts"]["all"] == 2
    assert server.get("/api/prds?status=running").json["prds"] == []
    paged = server.get("/api/prds?sort=newest&limit=1&offset=1").json
    assert [p["title"] for p in paged["prds"]] == ["b"] and paged["total"] == 3
    assert server.get("/api/prds?sort=nope").status == 422
    assert server.patch(f"/api/prds/{ids['a']}", {"priority": 1}).json["priority"] == 1
    assert server.patch(f"/api/prds/{ids['a']}", {"priority": 9}).status == 422


# -------------------------------------------------------------------------- stats


def _at(base: datetime, seconds: float) -> str:
    return (base + timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")


def test_stats_figures(server):
    now = datetime(2026, 3, 2, tzinfo=timezone.utc)
    t0 = now - timedelta(days=1)
    rows = [
        # title, status, repo, retry_count, done after (s)
        ("one", "done", "/code/a", 0, 4800),
        ("two", "done", "/code/a", 0, 2520),
        ("three", "done", "/code/a", 0, 3000),
        ("four", "blocked", "/code/b", 0, None),
        ("five", "backlog", "/code/b", 1, None),
        ("six", "in_progress", "/code/b", 0, None),
    ]
    ids = []
    for title, status, repo, retries, done_after in rows:
        ticket = server.ticket(title=title, repo_path=repo)
        server.force(ticket["id"], status=status, retry_count=retries, created_at=_at(t0, 0),
                     done_at=_at(t0, done_after) if done_after else None)
        ids.append(ticket["id"])
    one, two, _, four, five, six = ids
    run = server.add_run
    run(one, status="succeeded", started_at=_at(t0, 600), ended_at=_at(t0, 1200), num_turns=5,
        agent="claude", model="sonnet")
    run(two, status="failed", started_at=_at(t0, 300), ended_at=_at(t0, 360), num_turns=1,
        agent="claude", model="sonnet")
    run(two, status="succeeded", started_at=_at(t0, 1800), ended_at=_at(t0, 2400), num_turns=3,
        agent="claude", model="sonnet")
    run(four, status="failed", started_at=_at(t0, 3600), ended_at=_at(t0, 5400), agent="opencode",
        model="gpt", effort="high")
    run(five, status="interrupted", started_at=_at(t0, 0), ended_at=_at(t0, 600), agent="claude", model="sonnet")
    server.force(six, created_at=_at(now, -200))
    live = run(six, status="running", started_at=_at(now, -100), agent="claude", model="sonnet")

    figures = stats.compute(server.database, now=now)
    in_flight = {"kind": "work", "run_id": live, "elapsed_s": 100, "ticket_id": six, "ticket_title": "six",
                 "agent": "claude"}
    assert figures["now"] == {"total": 6, "blocked": 1, "worker": in_flight, "runs_in_flight": [in_flight]}
    assert figures["throughput"]["window_days"] == 14
    assert len(figures["throughput"]["done_at"]) == 3 and len(figures["throughput"]["run_started_at"]) == 6
    assert figures["throughput"]["done_at"][0].endswith("Z")
    quality = figures["quality"]
    assert quality["first_pass"] == {"rate": 0.5, "single_run": 1, "multi_run": 1, "no_runs": 1}
    assert quality["block_rate"] == {"rate": 0.4, "ever_blocked": 2, "started_tickets": 5}
    assert quality["run_outcomes"] == {"succeeded": 2, "failed": 2, "timeout": 0, "interrupted": 1, "running": 1,
                                       "cancelled": 0}
    time_ = figures["time"]
    assert time_["queue_wait"] == {"median_s": 300, "p90_s": 3600, "n": 5}
    assert time_["worker_time"] == {"median_s": 600, "p90_s": 1800, "n": 5, "median_turns": 3}
    assert time_["review_wait"] == {"median_s": 1860, "p90_s": 3600, "n": 2}
    by_repo = {row["repo_path"]: row for row in figures["by_repo"]}
    assert by_repo["/code/a"] == {"repo": "a", "repo_path": "/code/a", "tickets": 3, "done": 3, "runs": 3,
                                  "median_worker_s": 600}
    assert by_repo["/code/b"]["runs"] == 3 and by_repo["/code/b"]["median_worker_s"] == 1200
    opencode = [row for row in figures["by_model"] if row["agent"] == "opencode"]
    assert opencode == [{"agent": "opencode", "model": "gpt", "effort": "high", "runs": 1, "median_turns": None,
                         "median_worker_s": 1800}]
    # The endpoint answers the same shape.
    assert set(server.get("/api/stats").json) == {"now", "throughput", "quality", "time", "by_repo", "by_model"}


def test_run_outcomes_count_every_run_recorded(server):
    # A run the user cancelled is one of the runs started: "Runs recorded" adds up to them.
    ticket = server.ticket(title="stopped", repo_path="/code/a")
    for status in ("succeeded", "cancelled", "failed"):
        server.add_run(ticket["id"], status=status, started_at=db.now(), ended_at=db.now())
    figures = server.get("/api/stats").json
    outcomes = figures["quality"]["run_outcomes"]
    assert outcomes["cancelled"] == 1
    assert sum(outcomes.values()) == len(figures["throughput"]["run_started_at"]) == 3


def test_stats_of_an_empty_board(server):
    figures = server.get("/api/stats").json
    assert figures["now"] == {"total": 0, "blocked": 0, "worker": None, "runs_in_flight": []}
    assert figures["quality"]["first_pass"]["rate"] is None
    assert figures["time"]["review_wait"] == {"median_s": None, "p90_s": None, "n": 0}


# ----------------------------------------------------------------------- settings


def test_settings_round_trip_keeps_unknown_keys(server):
    settings = server.get("/api/settings").json
    assert settings["log_level"] == "info" and settings["working_dir"] == "~/code"
    assert settings["runs_at_once"] == 1 and "repositories" not in settings
    repositories = {"~/code/app": {"one_run_at_a_time": True, "later": "kept"}}
    assert server.put("/api/settings", {"runs_at_once": 8, "repositories": repositories}).json["repositories"] == (
        repositories)
    settings = server.get("/api/settings").json
    settings.update(log_level="debug", vad_engine="silero", future_option={"nested": [1, 2]})
    saved = server.put("/api/settings", settings).json
    assert saved["future_option"] == {"nested": [1, 2]} and saved["log_level"] == "debug"
    assert server.get("/api/settings").json == saved


@pytest.mark.parametrize(
    "change",
    [{"log_level": "loud"}, {"stt_engine": "cloud"}, {"silero_threshold": 0.5}, {"working_dir": ""},
     {"working_dir": 3}, {"api_port": 70000},
     # Runs at once: a whole number from 1 to 8.
     {"runs_at_once": 0}, {"runs_at_once": 9}, {"runs_at_once": 2.5}, {"runs_at_once": "2"},
     {"runs_at_once": True},
     # Per repository, by absolute path, with a true or false.
     {"repositories": []}, {"repositories": {"code/app": {}}}, {"repositories": {"/code/app": True}},
     {"repositories": {"/code/app": {"one_run_at_a_time": "yes"}}}],
)
def test_settings_refuse_values_outside_their_choices(server, change):
    before = server.get("/api/settings").json
    answer = server.put("/api/settings", {**before, **change})
    assert answer.status == 422 and answer.detail
    assert server.get("/api/settings").json == before
    assert server.put("/api/settings", [1]).status == 400


# ------------------------------------------------------------ setup and machine


@pytest.fixture()
def workdir(tmp_path):
    root = tmp_path / "code"
    make_repo(root / "app")
    make_repo(root / "group" / "lib")
    (root / "notes").mkdir()
    outside = make_repo(tmp_path / "elsewhere")
    (root / "link").symlink_to(outside)  # leads out of the working directory: not listed
    return root


def test_repos_are_found_under_the_working_directory_only(server, workdir):
    server.put("/api/settings", {"working_dir": "~/code"})
    assert server.get("/api/repos").json == [str(workdir / "app"), str(workdir / "group" / "lib")]


def test_preflight_and_onboarding(server, workdir, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    git_path = subprocess.run(["which", "git"], capture_output=True, text=True).stdout.strip()
    (bin_dir / "git").symlink_to(git_path)
    monkeypatch.setenv("PATH", str(bin_dir))
    server.put("/api/settings", {"working_dir": "~/missing"})

    missing = server.get("/api/preflight").json
    states = {c["id"]: c["state"] for c in missing["checks"]}
    assert states == {"working_dir": "fail", "coding_agent": "fail", "git": "ok"}
    assert missing["working_dir_input"] == "~/missing"
    assert missing["working_dir"] == str(tmp_path / "missing")
    blockers = server.get("/api/onboarding").json["blockers"]
    assert [b["id"] for b in blockers] == ["working_dir", "coding_agent"]
    # With no agent at all, the check says how to install each one Brindle knows.
    agent_check = next(c for c in missing["checks"] if c["id"] == "coding_agent")
    installable = [c for c in agent_check["children"] if c["id"].startswith("agent_")]
    assert [(c["id"], c["state"], c["install"]) for c in installable] == [
        ("agent_claude", "fail", "npm install -g @anthropic-ai/claude-code"),
        ("agent_opencode", "fail", "npm install -g opencode-ai"),
    ]

    # A command agent from the settings counts as an operational agent; it is described
    # as what it is, and the install hints give way.
    agent = {"name": "echoer", "label": "Echo", "command": [git_path, "--version"], "models": ["m"]}
    server.put("/api/settings", {"working_dir": str(workdir), "agents": [agent]})
    report = server.get("/api/preflight").json
    assert {c["id"]: c["state"] for c in report["checks"]} == {"working_dir": "ok", "coding_agent": "ok", "git": "ok"}
    agent_check = next(c for c in report["checks"] if c["id"] == "coding_agent")
    assert [(c["id"], c["detail"], c["approximate"]) for c in agent_check["children"] if c["id"].startswith("agent_")] == [
        ("agent_echoer", f"A command agent that runs {git_path}.", False)]
    assert report["repos"] == [str(workdir / "app"), str(workdir / "group" / "lib")]
    assert [a["name"] for a in server.get("/api/agents").json] == ["echoer"]
    onboarding = server.get("/api/onboarding").json
    assert onboarding == {"blockers": [], "completed_at": None}
    completed = server.post("/api/onboarding/complete").json
    assert completed["completed_at"] and completed["blockers"] == []


@pytest.mark.parametrize("runs, state, detail", [
    (1, "ok", "One run at a time, on 2 cores."),
    (2, "ok", "Up to 2 runs at once, on 2 cores."),
    # More runs than cores: said, as a warning that blocks nothing.
    (3, "warn", "Up to 3 runs at once, on 2 cores: runs will slow each other's builds and tests down."
                " Pick 2 or fewer under “Runs at once” in Settings."),
])
def test_setup_says_when_the_cores_are_fewer_than_the_runs_allowed(server, workdir, monkeypatch, runs, state,
                                                                  detail):
    from backend.lib import preflight

    monkeypatch.setattr(preflight, "cores", lambda: 2)
    server.put("/api/settings", {"working_dir": str(workdir), "runs_at_once": runs})
    agent_check = next(c for c in server.get("/api/preflight").json["checks"] if c["id"] == "coding_agent")
    row = next(c for c in agent_check["children"] if c["id"] == "runs_at_once")
    assert (row["title"], row["state"], row["kind"], row["detail"]) == ("Runs at once", state, "should", detail)


def test_network_checks_use_git_and_gh(server, workdir, tmp_path, monkeypatch):
    bare = tmp_path / "origin.git"
    git("init", "-q", "--bare", str(bare), cwd=tmp_path)
    git("remote", "add", "origin", str(bare), cwd=workdir / "app")
    git("push", "-q", "origin", "main", cwd=workdir / "app")
    server.put("/api/settings", {"working_dir": str(workdir)})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").symlink_to(subprocess.run(["which", "git"], capture_output=True, text=True).stdout.strip())
    monkeypatch.setenv("PATH", str(bin_dir))  # no gh on this PATH
    checks = {c["id"]: c for c in server.get("/api/preflight/network").json["checks"]}
    assert checks["gh"]["state"] == "fail" and checks["gh"]["kind"] == "should"
    assert (checks["gh"]["install"], checks["gh"]["link"]) == ("sudo apt install gh", "https://cli.github.com")
    assert checks["git_remote"]["state"] == "ok", checks["git_remote"]["detail"]


def test_claude_mcp_registration(server, tmp_path, monkeypatch):
    # A stand-in for Claude Code, which records what the real one keeps to itself: its
    # arguments and what it read on standard input. It writes the user configuration the
    # way `claude mcp add-json --scope user <name> -` does (the real CLI's test is below).
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_claude = bin_dir / "claude"
    fake_claude.write_text(
        "#!/usr/bin/env python3\n"
        "import json, os, sys\n"
        "home = os.environ['HOME']\n"
        "given = sys.stdin.read() if sys.argv[-1] == '-' else sys.argv[-1]\n"
        "open(os.path.join(home, 'claude-args.json'), 'w').write(json.dumps(sys.argv[1:]))\n"
        "open(os.path.join(home, 'claude-stdin.json'), 'w').write(given)\n"
        "json.dump({'mcpServers': {sys.argv[-2]: json.loads(given)}},"
        " open(os.path.join(home, '.claude.json'), 'w'))\n"
    )
    fake_claude.chmod(fake_claude.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.delenv("BRINDLE_MCP_PORT", raising=False)

    def mcp_state(report):
        agent = next(c for c in report["checks"] if c["id"] == "coding_agent")
        return next(c for c in agent["children"] if c["id"] == "claude_mcp")["state"]

    assert mcp_state(server.get("/api/preflight").json) == "warn"
    # A code shown for a phone a moment earlier keeps working: registering makes Claude
    # Code's device directly instead of minting (and so retiring) a code of its own.
    shown = server.post("/api/pair/start").json["code"]
    report = server.post("/api/preflight/claude-mcp").json
    assert mcp_state(report) == "ok"
    assert server.post("/api/pair/redeem", {"code": shown, "device_name": "phone"}, token=None).status == 200

    args = json.loads((tmp_path / "claude-args.json").read_text())
    assert args == ["mcp", "add-json", "--scope", "user", "brindle", "-"]
    # The token travels on standard input, never on a command line other processes can read.
    given = json.loads((tmp_path / "claude-stdin.json").read_text())
    assert given["type"] == "http" and given["url"] == "http://127.0.0.1:8711/mcp"
    token = given["headers"]["Authorization"].removeprefix("Bearer ")
    assert token and not any(token in arg for arg in args)
    # Claude Code holds a device token of its own, which the API (and so the MCP server)
    # accepts and which shows in the devices list.
    assert token != "local-test-token"
    assert server.request("GET", "/api/tickets", token=token).status == 200
    assert sorted(d["name"] for d in server.get("/api/devices").json) == ["Claude Code", "phone"]


def test_claude_mcp_registration_with_the_real_claude_code(server, tmp_path, monkeypatch):
    # The Claude Code pinned for the worker's tests, which reads `add-json … -` from
    # standard input itself: what it stores is what its sessions will send the MCP server.
    claude = Path(__file__).resolve().parent / "agents" / "node_modules" / ".bin" / "claude"
    assert claude.exists(), "Claude Code is missing: scripts/setup installs it into backend/tests/agents"
    monkeypatch.setenv("PATH", f"{claude.parent}:{os.environ['PATH']}")
    for quiet in ("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY"):
        monkeypatch.setenv(quiet, "1")
    monkeypatch.delenv("BRINDLE_MCP_PORT", raising=False)

    answer = server.post("/api/preflight/claude-mcp")
    assert answer.status == 200, answer.detail
    agent = next(c for c in answer.json["checks"] if c["id"] == "coding_agent")
    assert next(c for c in agent["children"] if c["id"] == "claude_mcp")["state"] == "ok"
    stored = json.loads((tmp_path / ".claude.json").read_text())["mcpServers"]["brindle"]
    assert stored["type"] == "http" and stored["url"] == "http://127.0.0.1:8711/mcp"
    token = stored["headers"]["Authorization"].removeprefix("Bearer ")
    assert server.request("GET", "/api/tickets", token=token).status == 200


def test_a_failed_claude_mcp_registration_revokes_its_device_and_hides_the_token(server, tmp_path, monkeypatch):
    # A stand-in Claude Code that fails, echoing what it was given as some tools do.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_claude = bin_dir / "claude"
    fake_claude.write_text("#!/bin/sh\necho \"Invalid configuration: $(cat)\" >&2\nexit 1\n")
    fake_claude.chmod(fake_claude.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")

    answer = server.post("/api/preflight/claude-mcp")
    assert answer.status == 409 and answer.detail.startswith("claude mcp add-json failed: Invalid configuration")
    assert "Bearer" in answer.detail and "Bearer …" in answer.detail  # the token itself is cut out
    [device] = server.get("/api/devices").json
    assert device["name"] == "Claude Code" and device["revoked_at"]


def test_tunnel_status_follows_the_registration_file(server):
    assert server.get("/api/pair/tunnel").json == {"registered": False, "public_url": "", "host_mismatch": None,
                                                   "refusal": None, "lan_access": "off", "lan_url": "",
                                                   "lan_problem": None}
    (config.data_dir() / "frpc-tunnel.toml").write_text("")
    assert server.get("/api/pair/tunnel").json["registered"] is True


def test_features(server):
    assert server.get("/api/features").json["prds"] is True
