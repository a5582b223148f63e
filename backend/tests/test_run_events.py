"""Readable steps and recorded facts from the coding CLIs' events.

The events are shaped as the pinned CLIs print them (test_worker_cli.py drives the real
ones); these cases pin the lines a person reads for each kind of step.
"""

from __future__ import annotations

import json

import pytest

from backend.lib.runs import events

CWD = "/work/app"


def assistant(*blocks, at="2026-01-01T10:00:00.000Z"):
    return {"type": "assistant", "timestamp": at, "message": {"model": "claude-sonnet", "content": list(blocks)}}


def tool(name, id="t1", **arguments):
    return {"type": "tool_use", "id": id, "name": name, "input": arguments}


def result(content, id="t1", error=False, at="2026-01-01T10:00:12.400Z"):
    block = {"type": "tool_result", "tool_use_id": id, "content": content}
    if error:
        block["is_error"] = True
    return {"type": "user", "timestamp": at, "message": {"content": [block]}}


@pytest.mark.parametrize("call, answer, line", [
    # A command that fails says its exit status and how long it took.
    (tool("Bash", command="npm test"), result("Exit code 1\nnpm ERR! 3 failing", error=True),
     "$ npm test → exit 1 (12 s)"),
    (tool("Bash", command="make"), result("built", at="2026-01-01T10:00:00.400Z"), "$ make → exit 0 (0.4 s)"),
    # A command nobody approved (edit-only runs) says why it did not run.
    (tool("Bash", command="make test"), result("This command requires approval", error=True),
     "$ make test → This command requires approval"),
    # Paths inside the run's directory are shown relative to it; others in full.
    (tool("Edit", file_path=f"{CWD}/src/app.py", old_string="a", new_string="b"), result("updated"),
     "Edit src/app.py"),
    (tool("Write", file_path=f"{CWD}/docs/x.md", content="x"), result("created"), "Write docs/x.md"),
    (tool("Write", file_path="/etc/elsewhere", content="x"), result("created"), "Write /etc/elsewhere"),
    (tool("Read", file_path=f"{CWD}/README.md"), result([{"type": "text", "text": "1\tapp"}]), "Read README.md"),
    (tool("Edit", file_path=f"{CWD}/a.py", old_string="x", new_string="y"),
     result("<tool_use_error>String to replace not found in file.</tool_use_error>", error=True),
     "Edit a.py — failed: <tool_use_error>String to replace not found in file.</tool_use_error>"),
    (tool("Grep", pattern="TODO", path=f"{CWD}/src"), result("3 matches"), "Search TODO in src"),
    (tool("SomethingNew", x=1), result("fine"), "SomethingNew"),
])
def test_claude_tool_calls_become_one_line_each_when_their_result_arrives(call, answer, line):
    reader = events.ClaudeReader(CWD)
    assert reader.feed(assistant(call)) == []
    assert reader.feed(answer) == [line]


def test_claude_facts_text_and_what_is_never_shown():
    reader = events.ClaudeReader(CWD)
    lines = []
    for event in [
        {"type": "system", "subtype": "init", "session_id": "s-1", "model": "claude-sonnet-5-5", "tools": ["Bash"]},
        assistant({"type": "text", "text": "First I look.\nThen I change."}, tool("Bash", command="sleep 999")),
        {"type": "system", "subtype": "api_retry"},
        {"type": "result", "subtype": "success", "is_error": False, "num_turns": 4, "duration_ms": 61000,
         "total_cost_usd": 0.0123, "result": "All done.", "session_id": "s-1",
         "usage": {"input_tokens": 10, "cache_creation_input_tokens": 5, "cache_read_input_tokens": 100,
                   "output_tokens": 42}},
    ]:
        lines += reader.feed_line(json.dumps(event).encode())
    lines += reader.feed_line(b"not an event, but said\n") + reader.feed_line(b"[1, 2]") + reader.close()
    assert lines == ["First I look.", "Then I change.", "not an event, but said", "$ sleep 999 — did not finish"]
    f = reader.facts
    assert (f.session_id, f.model, f.num_turns, f.duration_ms, f.cost_usd) == ("s-1", "claude-sonnet-5-5", 4, 61000,
                                                                              0.0123)
    assert (f.input_tokens, f.output_tokens, f.last_text, f.started, f.is_error) == (115, 42, "All done.", True,
                                                                                    False)


@pytest.mark.parametrize("final, error, lines", [
    # The CLI's own last words already say it: not repeated.
    ({"is_error": True, "subtype": "success", "result": "API Error: 400 refused"}, "API Error: 400 refused", []),
    # A session that could not be resumed, reported before it began.
    ({"is_error": True, "subtype": "error_during_execution", "num_turns": 0,
      "errors": ["No conversation found with session ID: x"]}, "No conversation found with session ID: x",
     ["Error: No conversation found with session ID: x"]),
])
def test_claude_errors_are_facts(final, error, lines):
    reader = events.ClaudeReader(CWD)
    reader.feed(assistant({"type": "text", "text": "API Error: 400 refused"}))
    assert reader.feed({"type": "result", **final}) == lines
    assert reader.facts.is_error and reader.facts.error == error


def test_opencode_events():
    reader = events.OpencodeReader(CWD)
    stream = [
        {"type": "step_start", "sessionID": "ses_1", "part": {"type": "step-start"}},
        {"type": "tool_use", "sessionID": "ses_1", "part": {"tool": "write", "state": {
            "status": "completed", "input": {"filePath": f"{CWD}/o.txt", "content": "x"}}}},
        {"type": "tool_use", "sessionID": "ses_1", "part": {"tool": "bash", "state": {
            "status": "completed", "input": {"command": "npm test"}, "metadata": {"exit": 2},
            "time": {"start": 1000, "end": 13500}}}},
        {"type": "step_finish", "sessionID": "ses_1", "part": {"reason": "tool-calls", "cost": 0.25, "tokens": {
            "input": 100, "output": 20, "cache": {"read": 50, "write": 0}}}},
        # A tool the agent may not use (its shell, with edits only) is refused by opencode itself.
        {"type": "tool_use", "sessionID": "ses_1", "part": {"tool": "invalid", "state": {
            "status": "completed", "input": {"tool": "bash", "error": "Model tried to call unavailable tool 'bash'."},
            "output": "The arguments provided to the tool are invalid: Model tried to call unavailable tool 'bash'."}}},
        {"type": "text", "sessionID": "ses_1", "part": {"text": "Finished."}},
        {"type": "step_finish", "sessionID": "ses_1", "part": {"reason": "stop", "cost": 0.5, "tokens": {
            "input": 10, "output": 2}}},
    ]
    lines = [line for event in stream for line in reader.feed(event)]
    assert lines == ["Write o.txt", "$ npm test → exit 2 (12 s)",
                     "bash — failed: Model tried to call unavailable tool 'bash'.", "Finished."]
    f = reader.facts
    assert (f.session_id, f.num_turns, f.cost_usd, f.input_tokens, f.output_tokens) == ("ses_1", 2, 0.75, 160, 22)
    assert f.finished and not f.is_error
    assert reader.feed({"type": "error", "error": {"name": "APIError", "data": {"message": "refused"}}}) == [
        "Error: refused"]
    assert reader.facts.is_error and reader.facts.error == "refused"


@pytest.mark.parametrize("seconds, text", [(0.04, "0.0 s"), (3.25, "3.2 s"), (12.4, "12 s"), (125, "2 min 5 s"),
                                           (120, "2 min")])
def test_durations(seconds, text):
    assert events.duration_text(seconds) == text
