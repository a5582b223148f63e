"""The agents catalogue and how an agent's command line is built and run."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from backend.lib import agents

ECHO_ARGS = [sys.executable, "-c", "import json, sys; print(json.dumps(sys.argv[1:])); print(sys.stdin.read())"]


def stand_in(bin_dir: Path, name: str) -> None:
    # The real CLIs are not installed here; an executable of the same name stands in.
    path = bin_dir / name
    path.write_text("#!/bin/sh\n# stand-in\nexit 0\n")
    path.chmod(0o755)


def test_coding_clis_are_listed_only_when_on_path(tmp_path):
    assert agents.catalogue({}, path=str(tmp_path)) == []
    stand_in(tmp_path, "opencode")
    stand_in(tmp_path, "claude")
    entries = agents.catalogue({}, path=str(tmp_path))
    assert [e["name"] for e in entries] == ["claude", "opencode"]
    claude = entries[0]
    assert {k: claude[k] for k in ("label", "default_model", "efforts", "default_effort")} == {
        "label": "Claude Code", "default_model": "sonnet", "efforts": [], "default_effort": None}
    assert claude["default_model"] in claude["models"]


def test_command_agents_follow_the_clis_and_may_replace_one(tmp_path):
    stand_in(tmp_path, "claude")
    settings = {"agents": [
        {"name": "claude", "label": "Claude (mine)", "command": ["claude", "-p"], "models": ["opus"]},
        {"name": "aider", "command": [sys.executable, "-c", "pass"], "models": ["gpt-4o", "o3"],
         "efforts": ["low", "high"], "default_effort": "high"},
        {"name": "ghost", "command": ["no-such-program-anywhere"], "models": []},
    ]}
    entries = agents.catalogue(settings, path=str(tmp_path))
    assert [(e["name"], e["label"], e["available"]) for e in entries] == [
        ("claude", "Claude (mine)", True), ("aider", "aider", True), ("ghost", "ghost", False)]
    aider = entries[1]
    assert (aider["models"], aider["default_model"], aider["efforts"], aider["default_effort"]) == (
        ["gpt-4o", "o3"], "gpt-4o", ["low", "high"], "high")


@pytest.mark.parametrize(
    "spec",
    [
        "not an object",
        {"command": ["x"], "models": []},                           # no name
        {"name": "bad name!", "command": ["x"], "models": []},      # a name that is not a plain word
        {"name": "a", "command": "rm -rf /", "models": []},         # a command given as one shell string
        {"name": "a", "command": [], "models": []},                 # nothing to run
        {"name": "a", "command": ["x"], "models": "m1"},            # models not a list
        {"name": "a", "command": ["x"], "models": [], "input": "file"},  # unknown input mode
    ],
)
def test_unusable_definitions_are_skipped(spec):
    assert agents.catalogue({"agents": [spec, "x"]}, path="") == []
    assert agents.catalogue({"agents": "nonsense"}, path="") == []


HOSTILE = "fix it; rm -rf ~ && echo $HOME `id` $(id) {model} 'quoted' \"dq\"\nsecond line"


@pytest.mark.parametrize(
    "command, mode, expected_args, expected_stdin",
    [
        # No placeholder: the instructions become the last argument, untouched.
        (ECHO_ARGS + ["--model", "{model}", "--effort={effort}"], "argument",
         ["--model", "m2", "--effort=high", HOSTILE], ""),
        # An explicit placeholder inside a longer argument.
        (ECHO_ARGS + ["--message={instructions}", "#{ticket_id} {title}", "{unknown}"], "argument",
         [f"--message={HOSTILE}", "#7 Title {x}", "{unknown}"], ""),
        # Standard input carries them instead.
        (ECHO_ARGS + ["{model}"], "stdin", ["m2"], HOSTILE),
    ],
)
def test_invocations_pass_instructions_literally(command, mode, expected_args, expected_stdin):
    agent = agents.command_agent({"name": "echo", "command": command, "models": ["m1", "m2"],
                                  "efforts": ["low", "high"], "input": mode})
    argv, stdin = agent.invocation(HOSTILE, model="m2", effort="high", ticket_id=7, title="Title {x}")
    result = subprocess.run(argv, input=stdin or b"", capture_output=True, check=True)
    out = result.stdout.decode()
    first, _, rest = out.partition("\n")
    assert json.loads(first) == expected_args
    assert rest.rstrip("\n") == expected_stdin


def test_defaults_fill_missing_model_and_effort_and_missing_program_raises():
    agent = agents.command_agent({"name": "e", "command": ECHO_ARGS + ["{model}", "{effort}"],
                                  "models": ["base"], "efforts": ["medium"]})
    argv, _ = agent.invocation("go")
    assert argv[-3:] == ["base", "medium", "go"]
    ghost = agents.command_agent({"name": "g", "command": ["no-such-program-anywhere"], "models": []}, path="")
    with pytest.raises(LookupError):
        ghost.invocation("go")
    assert agents.find({"agents": [{"name": "e", "command": ECHO_ARGS, "models": []}]}, None, path="").name == "e"
    assert agents.find({}, "missing", path="") is None


ARGPARSE_AGENT = """
import argparse, json, pathlib
parser = argparse.ArgumentParser()
parser.add_argument("--output")
parser.add_argument("prompt", nargs="*")
args = parser.parse_args()
if args.output:
    pathlib.Path(args.output).write_text("written by an injected option")
print(json.dumps(args.prompt))
"""


@pytest.mark.parametrize("template", [
    [],                                  # appended as the last argument
    ["{instructions}"],                  # a whole argument of its own
    ["{title}", "{instructions}"],       # the title is outside text too
])
def test_instructions_never_become_an_option_of_a_real_agent(tmp_path, template):
    script = tmp_path / "agent.py"
    script.write_text(ARGPARSE_AGENT)
    target = tmp_path / "pwned"
    agent = agents.command_agent({"name": "argp", "command": [sys.executable, str(script), *template],
                                  "models": []})
    hostile = f"--output={target}"
    argv, stdin = agent.invocation(hostile, ticket_id=1, title=hostile)
    result = subprocess.run(argv, capture_output=True, text=True, check=True)
    assert not target.exists()
    assert all(prompt.strip() == hostile for prompt in json.loads(result.stdout))


@pytest.mark.parametrize("model, effort", [("--output=/tmp/x", None), ("m1", "-v"), ("two words", None)])
def test_model_and_effort_must_be_plain_values(model, effort):
    agent = agents.command_agent({"name": "e", "command": ECHO_ARGS + ["{model}", "{effort}"],
                                  "models": ["m1"], "efforts": ["low"]})
    with pytest.raises(LookupError):
        agent.invocation("go", model=model, effort=effort)


DEFINITIONS = json.loads((Path(__file__).parent / "fixtures" / "agent_definitions.json").read_text())["cases"]


@pytest.mark.parametrize("case", DEFINITIONS, ids=[c["why"] for c in DEFINITIONS])
def test_definitions_are_checked_by_the_rules_the_board_shares(case):
    # The board's Agents card reads the same table (agentRules.test.ts), so both sides
    # refuse the same definitions with the same sentences.
    assert [list(p) for p in agents.check_definitions(case["agents"])] == case["problems"]
    # What passes these rules is also what the catalogue can list.
    if not case["problems"] and isinstance(case["agents"], list):
        assert [e["name"] for e in agents.catalogue({"agents": case["agents"]}, path="")] == \
            [a["name"] for a in case["agents"]]


def test_settings_refuse_a_changed_agent_list_but_keep_an_untouched_one(tmp_path, monkeypatch):
    from backend.lib import db, settings

    monkeypatch.setenv("HOME", str(tmp_path))
    database = db.open_db()
    try:
        with pytest.raises(settings.SettingsError, match="^Agent aider: The model “gpt 4” is not a plain name"):
            settings.save(database, {"agents": [{"name": "aider", "command": ["aider"], "models": ["gpt 4"]}]})
        with pytest.raises(settings.SettingsError, match="^Agent number 1: A name is 1 to 64"):
            settings.save(database, {"agents": [{"command": ["aider"]}]})
        # A definition stored before these rules (written straight into the table) does not
        # stop a board that writes the whole object back with another key changed.
        with database.write() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('agents', ?)",
                         (json.dumps([{"name": "old", "command": ["x"], "models": ["two words"]}]),))
        stored = settings.load(database)
        saved = settings.save(database, {**stored, "log_level": "debug"})
        assert saved["log_level"] == "debug" and saved["agents"] == stored["agents"]
    finally:
        database.close()
