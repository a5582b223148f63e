"""Reviewing a ticket's branch through the real API, against real git repositories:
the changes it makes, the lines around them, and merging it into its base."""

from __future__ import annotations

import subprocess
import sys
import threading
from pathlib import Path

import pytest

from apiclient import Server
from backend.lib import db
from backend.lib.review import diff as review_diff
from backend.lib.runs import worktrees
from backend.services import worker as worker_mod
from test_worker import add_ticket, configure

PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(range(256))


def git(repo, *args, check=True) -> str:
    proc = subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"git {args}: {proc.stderr}")
    return proc.stdout.strip()


def commit_all(repo, message):
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message)


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir(exist_ok=True)
    running = Server()
    yield running
    running.close()


@pytest.fixture()
def repo(tmp_path):
    # Inside the home, which is the working directory a new install has.
    path = tmp_path / "home" / "code" / "shop"
    path.mkdir(parents=True)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.email", "dev@example.com")
    git(path, "config", "user.name", "Dev")
    (path / "README.md").write_text("# shop\n\nSells things.\n")
    (path / "old.txt").write_text("going away\n")
    (path / "docs").mkdir()
    (path / "docs" / "guide.md").write_text("".join(f"guide line {i}\n" for i in range(40)))
    commit_all(path, "start")
    return path


def ticket_on_branch(server, repo, status="in_review", base="main", title="Sell more things"):
    """A ticket as the worker leaves it: a branch of its own cut from the user's checkout,
    checked out in a worktree under Brindle's folder."""
    tid = add_ticket(server.database, title, repo, status=status)
    branch, worktree = worktrees.create_worktree(repo, tid, title)
    with server.database.write() as conn:
        conn.execute("UPDATE tickets SET branch = ?, worktree_path = ?, base_branch = ? WHERE id = ?",
                     (branch, worktree, base, tid))
    return tid, branch, Path(worktree)


def agent_changes(worktree):
    """What an agent might leave: a new file, a deleted one, a renamed one with an edit,
    a binary file, a file whose name starts with "-", and an edited file."""
    (worktree / "src").mkdir()
    (worktree / "src" / "pay.py").write_text("def pay(amount):\n    return amount * 2\n")
    (worktree / "old.txt").unlink()
    lines = (worktree / "docs" / "guide.md").read_text().splitlines(keepends=True)
    lines[20] = "guide line twenty, reworded\n"
    (worktree / "docs" / "guide.md").unlink()
    (worktree / "docs" / "handbook.md").write_text("".join(lines))
    (worktree / "logo.png").write_bytes(PNG)
    (worktree / "-rf.txt").write_text("not an option\n")
    (worktree / "README.md").write_text("# shop\n\nSells things, and more.\n")
    commit_all(worktree, "the agent's work")


def by_path(answer):
    return {f["path"]: f for f in answer["files"]}


def test_the_changes_name_every_kind_of_file_with_counts_and_diffs(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    answer = server.get(f"/api/tickets/{tid}/diff")
    assert answer.status == 200, answer
    body = answer.json
    files = by_path(body)
    assert (body["branch"], body["base"], body["where"]) == (branch, "main", "worktree")
    assert body["command"] == f"git -C {worktree} diff main...{branch}"
    assert body["base_commit"] == git(repo, "rev-parse", "main")
    assert body["head_commit"] == git(repo, "rev-parse", branch)
    assert {p: (f["status"], f["added"], f["removed"], f["binary"]) for p, f in files.items()} == {
        "src/pay.py": ("added", 2, 0, False),
        "old.txt": ("deleted", 0, 1, False),
        "docs/handbook.md": ("renamed", 1, 1, False),
        "logo.png": ("added", None, None, True),
        "-rf.txt": ("added", 1, 0, False),
        "README.md": ("modified", 1, 1, False),
    }
    assert (body["added"], body["removed"], body["too_large"], body["message"]) == (5, 3, False, None)
    # Each file's own unified diff; the binary one is named and not shown.
    assert files["src/pay.py"]["patch"].startswith("diff --git a/src/pay.py b/src/pay.py\n")
    assert "+    return amount * 2\n" in files["src/pay.py"]["patch"]
    assert files["docs/handbook.md"]["old_path"] == "docs/guide.md"
    assert "-guide line 20\n+guide line twenty, reworded\n" in files["docs/handbook.md"]["patch"]
    assert "+not an option\n" in files["-rf.txt"]["patch"]
    assert files["logo.png"]["patch"] is None and files["logo.png"]["new_blob"]
    assert files["src/pay.py"]["old_blob"] is None


def test_a_branch_whose_worktree_was_removed_is_read_in_the_repository(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    git(repo, "worktree", "remove", "--force", str(worktree))
    body = server.get(f"/api/tickets/{tid}/diff").json
    assert body["where"] == "repository"
    assert body["command"] == f"git -C {repo} diff main...{branch}"
    assert len(body["files"]) == 6 and by_path(body)["src/pay.py"]["added"] == 2


def test_a_diff_over_the_limit_says_its_real_size_and_still_lists_the_files(server, repo):
    tid, _, worktree = ticket_on_branch(server, repo)
    # 138,000 lines of 100 bytes: a patch of about 14 MB.
    line = "x" * 99 + "\n"
    (worktree / "dump.txt").write_text(line * 138_000)
    (worktree / "small.txt").write_text("small\n")
    commit_all(worktree, "a dump")
    body = server.get(f"/api/tickets/{tid}/diff").json
    assert body["too_large"] is True and body["size"] > review_diff.DIFF_MAX_BYTES
    assert body["message"] == "This diff is 14 MB; open it with the command below"
    assert [(f["path"], f["added"], f["patch"]) for f in body["files"]] == [
        ("dump.txt", 138_000, None), ("small.txt", 1, None)]


@pytest.mark.parametrize("size, text", [(14_049_000, "14 MB"), (3_400_000, "3.4 MB"), (9_960_000, "10.0 MB")])
def test_sizes_read_as_megabytes(size, text):
    assert review_diff.size_text(size) == text


def test_changes_are_refused_with_a_reason_when_there_is_no_branch_to_show(server, repo):
    plain = add_ticket(server.database, "Not run yet", repo, status="backlog")
    assert server.get(f"/api/tickets/{plain}/diff").status == 409
    tid, branch, worktree = ticket_on_branch(server, repo)
    git(repo, "worktree", "remove", "--force", str(worktree))
    git(repo, "branch", "-D", branch)
    gone = server.get(f"/api/tickets/{tid}/diff")
    assert gone.status == 409 and f"The branch {branch} is not in" in gone.detail
    # A branch name that git would read as an option is never passed to it.
    with server.database.write() as conn:
        conn.execute("UPDATE tickets SET branch = '--output=/tmp/x' WHERE id = ?", (tid,))
    refused = server.get(f"/api/tickets/{tid}/diff")
    assert refused.status == 409 and "not one git accepts" in refused.detail
    assert server.get("/api/tickets/999/diff").status == 404


def test_a_files_source_is_read_only_by_a_blob_the_changes_name(server, repo):
    tid, _, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    readme = by_path(server.get(f"/api/tickets/{tid}/diff").json)["README.md"]
    old = server.get(f"/api/tickets/{tid}/diff/source?blob={readme['old_blob']}")
    assert (old.status, old.text) == (200, "# shop\n\nSells things.\n")
    assert server.get(f"/api/tickets/{tid}/diff/source?blob={readme['new_blob']}").text.endswith("and more.\n")
    # A blob of the repository that these changes do not touch, and ids that are not ids.
    untouched = git(repo, "rev-parse", "main:docs/guide.md")
    for blob in [git(repo, "rev-parse", "HEAD:old.txt").replace("0", "1", 1), "HEAD", "--all", "", untouched[:12]]:
        assert server.get(f"/api/tickets/{tid}/diff/source?blob={blob}").status == 404, blob


def test_the_worker_records_the_branch_it_cut_from_and_keeps_it_for_the_next_run(server, repo, tmp_path,
                                                                                    monkeypatch):
    monkeypatch.setenv("CONTROL_DIR", str(tmp_path))
    configure(server.database, repo.parent, tmp_path, "ok")
    git(repo, "checkout", "-q", "-b", "develop")
    tid = add_ticket(server.database, "Work on develop", repo)
    worker_mod.Worker(server.database).run_once()
    assert server.get(f"/api/tickets/{tid}").json["status"] == "in_review"
    assert server.get(f"/api/tickets/{tid}/diff").json["base"] == "develop"
    # Sent back for changes while the user is on another branch: the base stays.
    git(repo, "checkout", "-q", "main")
    assert server.patch(f"/api/tickets/{tid}", {"status": "ready"}).status == 200
    worker_mod.Worker(server.database).run_once()
    with server.database.read() as conn:
        assert conn.execute("SELECT base_branch FROM tickets WHERE id = ?", (tid,)).fetchone()[0] == "develop"


# ---------------------------------------------------------------------------- merge


def merge(server, tid, **kwargs):
    return server.post(f"/api/tickets/{tid}/merge", {}, **kwargs)


def test_a_dirty_checkout_on_the_base_refuses_the_merge_and_nothing_moves(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    (repo / "README.md").write_text("# shop\n\nmy own edit\n")
    before = git(repo, "rev-parse", "main")
    preview = server.get(f"/api/tickets/{tid}/merge").json
    assert preview["can_merge"] is False and "uncommitted changes on main" in preview["reason"]
    answer = merge(server, tid)
    assert answer.status == 409 and f"Your checkout at {repo} has uncommitted changes on main" in answer.detail
    assert git(repo, "rev-parse", "main") == before
    assert (repo / "README.md").read_text() == "# shop\n\nmy own edit\n"
    assert server.get(f"/api/tickets/{tid}").json["status"] == "in_review"


@pytest.mark.parametrize("base_checked_out", [True, False])
def test_a_conflict_refuses_the_merge_and_leaves_no_half_merge(server, repo, base_checked_out):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    (repo / "README.md").write_text("# shop\n\nSells things, but differently.\n")
    commit_all(repo, "the user's own change")
    if not base_checked_out:
        git(repo, "checkout", "-q", "-b", "elsewhere")
    before = git(repo, "rev-parse", "main")
    answer = merge(server, tid)
    assert answer.status == 409, answer
    assert answer.detail.startswith(f"Merging {branch} into main conflicts in README.md")
    assert git(repo, "rev-parse", "main") == before
    assert git(repo, "status", "--porcelain") == ""
    assert not (repo / ".git" / "MERGE_HEAD").exists()
    assert server.get(f"/api/tickets/{tid}").json["status"] == "in_review"


def test_a_clean_merge_lands_on_the_checked_out_base_and_the_ticket_is_done(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo, title="Pay twice")
    agent_changes(worktree)
    # The user went on working on main meanwhile, elsewhere in the tree: a merge commit.
    (repo / "NOTES.md").write_text("notes\n")
    commit_all(repo, "the user's notes")
    (repo / "scratch.txt").write_text("untracked and untouched\n")
    preview = server.get(f"/api/tickets/{tid}/merge").json
    assert preview == {"base": "main", "branch": branch, "commits": 1, "fast_forward": False,
                       "checkout": str(repo), "can_merge": True, "reason": None}
    answer = merge(server, tid)
    assert answer.status == 200, answer
    assert answer.json["ticket"]["status"] == "done"
    assert answer.json["merge"]["merged"] is True
    # Still on main, with the agent's commits in and every file where it belongs.
    assert git(repo, "symbolic-ref", "HEAD") == "refs/heads/main"
    assert git(repo, "merge-base", "--is-ancestor", branch, "main", check=False) == ""
    assert git(repo, "log", "-1", "--format=%s%n%b", "main") == f"Merge branch '{branch}' into main\n#{tid} Pay twice"
    assert (repo / "src" / "pay.py").read_text().startswith("def pay")
    assert not (repo / "old.txt").exists() and (repo / "NOTES.md").exists()
    assert git(repo, "status", "--porcelain") == "?? scratch.txt"


def test_a_base_not_checked_out_is_fast_forwarded_without_touching_the_checkout(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    git(repo, "checkout", "-q", "-b", "feature")
    (repo / "feature.txt").write_text("in progress\n")  # uncommitted, on another branch
    assert server.get(f"/api/tickets/{tid}/merge").json["fast_forward"] is True
    assert merge(server, tid).status == 200
    assert git(repo, "rev-parse", "main") == git(repo, "rev-parse", branch)
    assert git(repo, "symbolic-ref", "HEAD") == "refs/heads/feature"
    assert (repo / "old.txt").exists() and not (repo / "src").exists()
    assert git(repo, "status", "--porcelain") == "?? feature.txt"


def test_who_may_merge_and_which_tickets_merge(server, repo):
    tid, branch, worktree = ticket_on_branch(server, repo)
    agent_changes(worktree)
    code = server.post("/api/pair/start").json["code"]
    phone = server.post("/api/pair/redeem", {"code": code, "device_name": "phone"}, token=None).json["device_token"]
    # A paired device reads the changes and the merge preview, and may not merge.
    assert server.get(f"/api/tickets/{tid}/diff", token=phone).status == 200
    preview = server.get(f"/api/tickets/{tid}/merge", token=phone).json
    assert preview["can_merge"] is False and "paired device" in preview["reason"]
    refused = merge(server, tid, token=phone)
    assert refused.status == 403 and "paired device" in refused.detail
    # A ticket with a pull request is merged there; one not in review is not merged at all.
    with server.database.write() as conn:
        conn.execute("UPDATE tickets SET pr_url = 'https://github.com/o/r/pull/7' WHERE id = ?", (tid,))
    with_pr = merge(server, tid)
    assert with_pr.status == 409 and "https://github.com/o/r/pull/7" in with_pr.detail
    with server.database.write() as conn:
        conn.execute("UPDATE tickets SET pr_url = NULL, status = 'ready' WHERE id = ?", (tid,))
    assert merge(server, tid).status == 409
    assert git(repo, "rev-parse", "main") != git(repo, "rev-parse", branch)
