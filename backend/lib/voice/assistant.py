"""The voice assistant: it answers questions about the board and files tickets.

It cannot edit code. With Claude Code installed it runs that agent non-interactively
with only the MCP server's ticket tools (every built-in tool of the CLI is turned off,
so one that a later version adds is off too), from an empty temporary directory of
its own, with the conversation so far. Without it, a small
built-in assistant answers the common questions — what is in review, blocked or being
worked on, what a ticket is about — and files tickets, so voice works out of the box.

Replies are Markdown and may offer choices; `pending` is what the built-in assistant
will do with the choice taken.
"""

from __future__ import annotations

import json
import os
import re
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from backend.lib import agents, config, db, settings, tickets, workspace
from backend.lib.devices import store as device_store
from backend.lib.errors import ApiError
from backend.lib.voice import engines

AGENT_TIMEOUT_S = 170.0
CONTEXT_TURNS = 20
LIST_MAX = 8
ABOUT_CHARS = 400
MCP_TOOLS = ("list_tickets", "create_ticket", "update_ticket", "create_prd")
CHOICES_PREFIX = "CHOICES:"

HELP = ("I can tell you what is **in review**, **blocked** or **being worked on**, what a ticket is "
        'about ("what is ticket 12 about?"), and file tickets ("file a ticket \u201cFix the login '
        'page\u201d in app"). I cannot edit code.')


@dataclass
class Reply:
    text: str
    options: list[str] = field(default_factory=list)
    pending: dict | None = None
    kind: str | None = None


class AssistantError(Exception):
    """The assistant could not answer; the message is for the user."""


# ------------------------------------------------------------------ built-in

_STATUS_WORDS = (
    ("in_review", re.compile(r"\breview")),
    ("blocked", re.compile(r"\bblock")),
    ("in_progress", re.compile(r"\b(being worked|worked on|working on|in progress|running|busy)\b")),
    ("ready", re.compile(r"\b(ready|queued|queue)\b")),
    ("backlog", re.compile(r"\bbacklog\b")),
)
_STATUS_PHRASES = {
    "in_review": ("waiting for your review", "Nothing is waiting for your review."),
    "blocked": ("blocked", "Nothing is blocked."),
    "in_progress": ("being worked on", "Nothing is being worked on right now."),
    "ready": ("ready for the worker", "Nothing is queued for the worker."),
    "backlog": ("in the backlog", "The backlog is empty."),
}
_FILE = re.compile(
    r"\b(?:file|create|add|make|open|new)\b(?:\s+(?:a|an|the|new))*\s+(?:ticket|issue|task)\b"
    r"(?:\s+(?:called|titled|named|saying|to|for|about))?\s*:?\s*(?P<rest>.*)$",
    re.IGNORECASE | re.DOTALL)
_QUOTED = re.compile(r"[\"\u201c\u201d'\u2018\u2019](?P<title>[^\"\u201c\u201d]{1,300}?)[\"\u201c\u201d'\u2018\u2019]")
_IN_REPO = re.compile(r"\s+(?:in|for|on|to)\s+(?:the\s+)?(?P<repo>[\w./-]+?)(?:\s+(?:repo|repository|project))?\s*[.?!]*$",
                      re.IGNORECASE)
_TICKET_REF = re.compile(r"(?:\bticket\s*(?:number\s*)?#?|#)\s*(?P<id>\d{1,9})\b", re.IGNORECASE)


def _listing(database: db.Database, status: str) -> str:
    found = [t for t in tickets.list_tickets(database)["tickets"] if t.get("status") == status]
    phrase, empty = _STATUS_PHRASES[status]
    if not found:
        return empty
    head = f"{len(found)} ticket{'s' if len(found) != 1 else ''} {'is' if len(found) == 1 else 'are'} {phrase}:"
    lines = [f"- #{t['id']} {t['title']}" for t in found[:LIST_MAX]]
    if len(found) > LIST_MAX:
        lines.append(f"- and {len(found) - LIST_MAX} more")
    return "\n".join([head, "", *lines])


def _repos(database: db.Database) -> list[str]:
    return workspace.repositories(settings.working_dir(settings.load(database)))


def _repo_named(repos: list[str], name: str) -> list[str]:
    wanted = name.strip().strip(".").lower()
    exact = [r for r in repos if Path(r).name.lower() == wanted]
    return exact or [r for r in repos if wanted and wanted in Path(r).name.lower()]


def _file(database: db.Database, title: str, repo: str) -> Reply:
    try:
        ticket = tickets.create_ticket(database, {"title": title, "repo_path": repo})
    except ApiError as error:
        return Reply(f"I could not file that: {error.detail}")
    return Reply(f"Filed **#{ticket['id']} {ticket['title']}** in the backlog of {Path(repo).name}.")


def _file_request(database: db.Database, rest: str) -> Reply:
    rest = rest.strip()
    repo_name = None
    quoted = _QUOTED.search(rest)
    if quoted:
        title = quoted.group("title").strip()
        after = rest[quoted.end():]
        where = _IN_REPO.match(after) or _IN_REPO.search(after)
        repo_name = where.group("repo") if where else None
    else:
        where = _IN_REPO.search(rest)
        if where:
            repo_name = where.group("repo")
            rest = rest[:where.start()]
        title = rest.strip().strip(".?!").strip()
    if not title:
        return Reply('What should the ticket say? For example: file a ticket "Fix the login page" in app.')
    title = title[0].upper() + title[1:]
    repos = _repos(database)
    if not repos:
        return Reply("I found no repositories in your working directory, so I cannot file it yet — set the"
                     " working directory in Settings.")
    matches = _repo_named(repos, repo_name) if repo_name else []
    if len(matches) == 1:
        return _file(database, title, matches[0])
    if len(repos) == 1 and not repo_name:
        return _file(database, title, repos[0])
    candidates = matches or repos
    names = [Path(r).name for r in candidates][:6]
    lead = f"I did not find a repository called {repo_name}. " if repo_name and not matches else ""
    return Reply(f"{lead}Which repository should **{title}** go to?", options=names,
                 pending={"action": "file", "title": title, "repos": candidates[:6]})


def _about(database: db.Database, ticket_id: int) -> Reply:
    try:
        ticket = tickets.get_ticket(database, ticket_id)
    except ApiError:
        return Reply(f"There is no ticket #{ticket_id}.")
    status = tickets.STATUS_LABELS.get(ticket["status"], ticket["status"]).lower()
    text = f"**#{ticket['id']} {ticket['title']}** is {status}"
    if ticket.get("repo_path"):
        text += f", in {Path(ticket['repo_path']).name}"
    text += "."
    instructions = (ticket.get("instructions") or "").strip()
    if instructions:
        summary = instructions[:ABOUT_CHARS].rstrip()
        if len(instructions) > ABOUT_CHARS:
            summary += "…"
        text += "\n\n" + summary
    return Reply(text)


def builtin(database: db.Database, text: str) -> Reply:
    said = " ".join(text.split())
    lowered = said.lower()
    filing = _FILE.search(said)
    if filing:
        return _file_request(database, filing.group("rest"))
    ref = _TICKET_REF.search(said)
    if ref:
        return _about(database, int(ref.group("id")))
    for status, pattern in _STATUS_WORDS:
        if pattern.search(lowered):
            return Reply(_listing(database, status))
    if re.search(r"\b(hello|hi|hey)\b", lowered):
        return Reply("Hello! " + HELP)
    return Reply(HELP)


def answer_choice(database: db.Database, choice: str, pending: dict | None) -> Reply | None:
    """What the built-in assistant does with a choice it offered; None when it has nothing
    pending (the choice is then answered like anything said)."""
    if not pending or pending.get("action") != "file":
        return None
    repos = [r for r in pending.get("repos", []) if isinstance(r, str)]
    chosen = next((r for r in repos if Path(r).name == choice), None)
    if chosen is None or not isinstance(pending.get("title"), str):
        return Reply("That repository is not one I offered — ask me again.")
    return _file(database, pending["title"], chosen)


# ------------------------------------------------------------------ coding agent


def voice_agent(database: db.Database) -> agents.Agent | None:
    """Claude Code when installed: the one agent whose tools can be limited to the MCP
    server's, which is what keeps the assistant from touching code."""
    found = agents.find(settings.load(database), "claude")
    return found if found is not None and found.kind == "cli" and found.available else None


def _prompt(history: list[dict], text: str) -> str:
    lines = [
        "You are Brindle's voice assistant. You answer questions about the user's Brindle board and"
        " file or update tickets and PRDs, using only the brindle MCP tools. You cannot edit code or run"
        " commands; say so when asked. Answer briefly in Markdown: your reply is also read aloud.",
        f"When you want the user to pick from a few answers, end with one line '{CHOICES_PREFIX} a | b | c'.",
        "",
        "The conversation so far:",
    ]
    for turn in history[-CONTEXT_TURNS:]:
        lines.append(f"{'User' if turn['who'] == 'you' else 'Assistant'}: {turn['text']}")
    lines += ["", f"User: {text}", "Assistant:"]
    return "\n".join(lines)


def split_choices(out: str) -> Reply:
    lines = out.strip().splitlines()
    options: list[str] = []
    if lines and lines[-1].strip().upper().startswith(CHOICES_PREFIX):
        options = [o.strip() for o in lines.pop().strip()[len(CHOICES_PREFIX):].split("|") if o.strip()][:6]
    return Reply("\n".join(lines).strip() or "I have no answer to that.", options=options)


def run_agent(database: db.Database, agent: agents.Agent, history: list[dict], text: str,
              timeout: float = AGENT_TIMEOUT_S) -> Reply:
    token = device_store.local_token()
    mcp_config = {"mcpServers": {"brindle": {
        "type": "http", "url": f"http://127.0.0.1:{config.mcp_port()}{config.MCP_PATH}",
        "headers": {"Authorization": f"Bearer {token}"}}}}
    allowed = ",".join(f"mcp__brindle__{name}" for name in MCP_TOOLS)
    with tempfile.TemporaryDirectory(prefix="brindle-voice-") as scratch:
        # The agent runs in an empty directory of its own rather than in the API's working
        # directory (the data directory, beside the device token and the database), and
        # apart from the configuration below, which carries the token.
        work = Path(scratch) / "work"
        work.mkdir(mode=0o700)
        # The configuration carries the device token, so it goes in a file only this
        # user can read rather than on a command line every process can see.
        config_path = Path(scratch) / "mcp.json"
        fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as handle:
            json.dump(mcp_config, handle)
        # `--tools ""` turns every built-in tool off; the MCP tools are the only ones left,
        # and `--allowedTools` lets them run without a prompt nobody could answer.
        argv = [agent.program or "claude", "-p", "--output-format", "text",
                "--mcp-config", str(config_path), "--strict-mcp-config",
                "--tools", "", "--allowedTools", allowed]
        try:
            out = engines.run(argv, stdin=_prompt(history, text).encode("utf-8"), timeout=timeout,
                              slow="the assistant took too long — try again", cwd=str(work))
        except engines.SpeechError as error:
            raise AssistantError(str(error)) from None
    return split_choices(out.decode("utf-8", "replace"))


def respond(database: db.Database, history: list[dict], text: str) -> Reply:
    agent = voice_agent(database)
    if agent is None:
        return builtin(database, text)
    return run_agent(database, agent, history, text)
