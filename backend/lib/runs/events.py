"""Reading a coding CLI's structured output: readable steps and the facts of a run.

Claude Code (`--output-format stream-json --verbose`) and opencode (`run --format json`)
print one JSON event per line while they work. A reader turns each event into the lines
a person reads in the run log — the assistant's text, "Edit src/app.py", "Write
docs/x.md", "Read README.md", "$ npm test → exit 1 (12 s)" — and gathers what the worker
records: the session, the number of turns, the model, the duration, the token usage and
the cost, the assistant's last text, and whether the CLI reported an error.

A tool call becomes one line when its result arrives, so the line can say how it went;
a call still open when the agent stops is written by `close()`. Lines are never raw JSON:
an event a reader does not know is left to the raw events file beside the log.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

# Long texts are cut in the readable log; the raw events keep them whole.
COMMAND_MAX = 200
DETAIL_MAX = 160
_EXIT_RE = re.compile(r"^(?:Error: )?Exit code (-?\d+)")


@dataclass
class Facts:
    session_id: str | None = None
    model: str | None = None
    num_turns: int | None = None
    duration_ms: int | None = None
    cost_usd: float | None = None
    input_tokens: int | None = None
    output_tokens: int | None = None
    last_text: str | None = None
    # Set once the CLI has said its session began (Claude Code's init event, or any
    # opencode event): a resumed session that never got this far could not be resumed.
    started: bool = False
    finished: bool = False
    is_error: bool = False
    error: str | None = None


def duration_text(seconds: float) -> str:
    """"0.4 s", "3.2 s", "12 s", "2 min 5 s"."""
    if seconds < 10:
        return f"{max(seconds, 0):.1f} s"
    if seconds < 60:
        return f"{round(seconds)} s"
    minutes, rest = divmod(round(seconds), 60)
    return f"{minutes} min {rest} s" if rest else f"{minutes} min"


def _short(text: str, limit: int) -> str:
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _first_line(text: str) -> str:
    for line in str(text).splitlines():
        if line.strip():
            return _short(line.strip(), DETAIL_MAX)
    return ""


def _iso_seconds(stamp: Any) -> float | None:
    if not isinstance(stamp, str):
        return None
    try:
        return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def _number(value: Any) -> int | None:
    return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


class Reader:
    """Base of the two readers: `feed` takes one event and returns the lines it makes."""

    def __init__(self, cwd: str | None = None) -> None:
        self.facts = Facts()
        self._cwd = Path(cwd).resolve() if cwd else None

    def path(self, value: Any) -> str:
        """A tool's path, relative to the run's directory when it lies inside it."""
        text = str(value or "")
        if self._cwd is not None and text.startswith("/"):
            try:
                return str(Path(text).relative_to(self._cwd)) or "."
            except ValueError:
                pass
        return text

    def feed_line(self, raw: bytes | str) -> list[str]:
        """The lines made by one line of output; a line that is not an event is kept as it is."""
        text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
        text = text.strip()
        if not text:
            return []
        try:
            event = json.loads(text)
        except ValueError:
            return [_short(text, 2000)]
        if not isinstance(event, dict):
            return []
        return self.feed(event)

    def feed(self, event: dict[str, Any]) -> list[str]:
        raise NotImplementedError

    def close(self) -> list[str]:
        return []

    def _text(self, text: Any) -> list[str]:
        if not isinstance(text, str) or not text.strip():
            return []
        self.facts.last_text = text.strip()
        return [line.rstrip() for line in text.strip().splitlines()]

    def describe(self, name: str, arguments: dict[str, Any]) -> str:
        """The step line of a tool call, before its outcome is known."""
        key = name.lower()
        path = (arguments.get("file_path") or arguments.get("filePath") or arguments.get("notebook_path")
                or arguments.get("path"))
        if key in ("edit", "multiedit", "notebookedit", "patch", "apply_patch"):
            return f"Edit {self.path(path)}" if path else "Edit files"
        if key == "write":
            return f"Write {self.path(path)}"
        if key == "read":
            return f"Read {self.path(path)}"
        if key in ("bash", "shell"):
            return "$ " + _short(arguments.get("command", ""), COMMAND_MAX)
        if key in ("glob", "grep", "list", "ls"):
            pattern = arguments.get("pattern") or arguments.get("query") or ""
            where = f" in {self.path(path)}" if path else ""
            return f"Search {_short(pattern, DETAIL_MAX)}{where}".rstrip()
        if key == "webfetch":
            return f"Fetch {_short(arguments.get('url', ''), DETAIL_MAX)}"
        if key == "websearch":
            return f"Search the web for {_short(arguments.get('query', ''), DETAIL_MAX)}"
        if key in ("task", "agent"):
            return f"Task: {_short(arguments.get('description') or arguments.get('prompt') or '', DETAIL_MAX)}"
        if key in ("todowrite", "taskcreate", "taskupdate"):
            return "Update the to-do list"
        return name


def _outcome(line: str, *, failed: bool, exit_code: int | None, seconds: float | None, detail: str) -> str:
    timing = f" ({duration_text(seconds)})" if seconds is not None else ""
    if line.startswith("$ "):
        if exit_code is not None:
            return f"{line} → exit {exit_code}{timing}"
        if failed:
            # Refused or never started: how long that took says nothing.
            return f"{line} → {detail or 'failed'}"
        return f"{line} → exit 0{timing}"
    if failed:
        return f"{line} — failed: {detail}" if detail else f"{line} — failed"
    return line


class ClaudeReader(Reader):
    """Claude Code's stream-json events: system/init, assistant, user, result."""

    def __init__(self, cwd: str | None = None) -> None:
        super().__init__(cwd)
        self._open: dict[str, tuple[str, float | None]] = {}
        self._said: str | None = None

    def feed(self, event: dict[str, Any]) -> list[str]:
        kind = event.get("type")
        facts = self.facts
        if isinstance(event.get("session_id"), str) and kind in ("system", "result"):
            facts.session_id = facts.session_id or event["session_id"]
        if kind == "system" and event.get("subtype") == "init":
            facts.started = True
            facts.session_id = event.get("session_id") or facts.session_id
            if isinstance(event.get("model"), str):
                facts.model = event["model"]
            return []
        if kind == "assistant":
            message = event.get("message") or {}
            if isinstance(message.get("model"), str) and not facts.model:
                facts.model = message["model"]
            lines: list[str] = []
            for block in message.get("content") or []:
                if block.get("type") == "text":
                    lines += self._text(block.get("text"))
                elif block.get("type") == "tool_use":
                    arguments = block.get("input") if isinstance(block.get("input"), dict) else {}
                    self._open[str(block.get("id"))] = (self.describe(str(block.get("name")), arguments),
                                                        _iso_seconds(event.get("timestamp")))
            return lines
        if kind == "user":
            lines = []
            message = event.get("message") or {}
            content = message.get("content")
            for block in content if isinstance(content, list) else []:
                if not isinstance(block, dict) or block.get("type") != "tool_result":
                    continue
                opened = self._open.pop(str(block.get("tool_use_id")), None)
                if opened is None:
                    continue
                line, began = opened
                ended = _iso_seconds(event.get("timestamp"))
                result = _result_text(block.get("content"))
                failed = bool(block.get("is_error"))
                found = _EXIT_RE.match(result) if failed else None
                exit_code = int(found.group(1)) if found else None
                detail = _first_line(result)
                seconds = ended - began if began is not None and ended is not None else None
                lines.append(_outcome(line, failed=failed, exit_code=exit_code,
                                      seconds=seconds if line.startswith("$ ") else None, detail=detail))
            return lines
        if kind == "result":
            facts.finished = True
            facts.num_turns = _number(event.get("num_turns"))
            facts.duration_ms = _number(event.get("duration_ms"))
            if isinstance(event.get("total_cost_usd"), (int, float)):
                facts.cost_usd = float(event["total_cost_usd"])
            usage = event.get("usage") if isinstance(event.get("usage"), dict) else {}
            if usage:
                facts.input_tokens = sum(_number(usage.get(k)) or 0 for k in (
                    "input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"))
                facts.output_tokens = _number(usage.get("output_tokens"))
            self._said = facts.last_text
            if isinstance(event.get("result"), str) and event["result"].strip():
                facts.last_text = event["result"].strip()
            if event.get("is_error") or str(event.get("subtype", "")).startswith("error"):
                facts.is_error = True
                errors = [str(e) for e in event.get("errors") or [] if str(e).strip()]
                text = event.get("result") if isinstance(event.get("result"), str) else ""
                facts.error = (text.strip() or "; ".join(errors) or str(event.get("subtype") or "error"))
                # The CLI usually said it as its last text already.
                return [] if facts.error == self._said else [f"Error: {facts.error}"]
            return []
        return []

    def close(self) -> list[str]:
        lines = [f"{line} — did not finish" for line, _ in self._open.values()]
        self._open.clear()
        return lines


def _result_text(content: Any) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(str(b.get("text", "")) for b in content if isinstance(b, dict))
    return ""


class OpencodeReader(Reader):
    """opencode's JSON events: step_start, text, tool_use, step_finish, error."""

    def feed(self, event: dict[str, Any]) -> list[str]:
        facts = self.facts
        if isinstance(event.get("sessionID"), str):
            facts.session_id = facts.session_id or event["sessionID"]
            facts.started = True
        kind = event.get("type")
        part = event.get("part") if isinstance(event.get("part"), dict) else {}
        if kind == "text":
            return self._text(part.get("text"))
        if kind == "tool_use":
            state = part.get("state") if isinstance(part.get("state"), dict) else {}
            arguments = state.get("input") if isinstance(state.get("input"), dict) else {}
            if part.get("tool") == "invalid":
                # A call of a tool the agent does not have (its shell, with edits only).
                name = _short(arguments.get("tool") or "a tool", DETAIL_MAX)
                return [f"{name} — failed: {_first_line(arguments.get('error') or state.get('output') or '')}"]
            line = self.describe(str(part.get("tool") or "tool"), arguments)
            metadata = state.get("metadata") if isinstance(state.get("metadata"), dict) else {}
            timing = state.get("time") if isinstance(state.get("time"), dict) else {}
            start, end = _number(timing.get("start")), _number(timing.get("end"))
            seconds = (end - start) / 1000 if start is not None and end is not None else None
            failed = state.get("status") == "error"
            detail = _first_line(state.get("error") or state.get("output") or "")
            return [_outcome(line, failed=failed, exit_code=_number(metadata.get("exit")),
                             seconds=seconds if line.startswith("$ ") else None, detail=detail)]
        if kind == "step_finish":
            facts.num_turns = (facts.num_turns or 0) + 1
            if isinstance(part.get("cost"), (int, float)):
                facts.cost_usd = (facts.cost_usd or 0.0) + float(part["cost"])
            tokens = part.get("tokens") if isinstance(part.get("tokens"), dict) else {}
            cache = tokens.get("cache") if isinstance(tokens.get("cache"), dict) else {}
            if tokens:
                facts.input_tokens = (facts.input_tokens or 0) + (_number(tokens.get("input")) or 0) + sum(
                    _number(v) or 0 for v in cache.values())
                facts.output_tokens = (facts.output_tokens or 0) + (_number(tokens.get("output")) or 0)
            if part.get("reason") == "stop":
                facts.finished = True
            return []
        if kind == "error":
            error = event.get("error")
            if isinstance(error, dict):
                data = error.get("data") if isinstance(error.get("data"), dict) else {}
                text = data.get("message") or error.get("message") or error.get("name") or "error"
            else:
                text = str(error or "error")
            facts.is_error = True
            facts.error = _short(str(text), 2000)
            return [f"Error: {facts.error}"]
        return []


READERS = {"claude": ClaudeReader, "opencode": OpencodeReader}


def reader_for(output: str, cwd: str | None = None) -> Reader | None:
    """The reader of an agent's output format; None for plain text."""
    cls = READERS.get(output)
    return cls(cwd) if cls else None
