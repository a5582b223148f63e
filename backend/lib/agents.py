"""The agents catalogue: which coding agents this machine can run, and how to run them.

Two kinds of agent exist. The coding CLIs that Brindle knows (Claude Code and opencode)
are listed when their program is found on PATH. Command agents are defined by the user in
the settings object, under "agents", as a list of objects:

    {"name": "aider", "label": "Aider", "command": ["aider", "--model", "{model}",
     "--message", "{instructions}"], "models": ["gpt-4o"], "efforts": [],
     "input": "argument", "timeout_s": 1800}

A command is always an argument list that is executed directly, never through a shell,
so nothing in a ticket's instructions can change which program runs or how its
arguments split. The placeholders {instructions}, {model}, {effort}, {ticket_id} and
{title} are replaced inside each argument. With "input": "stdin" the instructions are
written to the agent's standard input instead; with "argument" (the default) and no
{instructions} placeholder they are appended as the last argument. Text from a ticket
never becomes an option of the agent's program: where it would begin with "-" as a whole
argument (and no "--" comes before it) it is passed with a leading space; model and
effort must be plain names.
"""

from __future__ import annotations

import json
import os
import re
import shutil
from dataclasses import dataclass, field, replace
from typing import Any

PLACEHOLDERS = ("instructions", "model", "effort", "ticket_id", "title")
INPUT_MODES = ("argument", "stdin")
DEFAULT_TIMEOUT_S = 3600
_NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$")
_PLAIN_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.:/@+=-]{0,199}$")

# Bounds of a definition written through the API. The board's Agents card checks the
# same rules with the same sentences (apps/desktop/ui/src/screens/settings/agentRules.ts);
# the case table in backend/tests/fixtures/agent_definitions.json keeps the two equal.
MAX_AGENTS = 50
LABEL_MAX = 100
MAX_ARGS = 100
ARG_MAX = 4096
MAX_MODELS = 50
# A week: a longer limit is no limit, and a run that long is stuck.
TIMEOUT_MAX_S = 7 * 24 * 3600


@dataclass(frozen=True)
class Agent:
    name: str
    label: str
    command: tuple[str, ...]
    models: tuple[str, ...]
    default_model: str | None
    efforts: tuple[str, ...] = ()
    default_effort: str | None = None
    input: str = "argument"
    timeout_s: int = DEFAULT_TIMEOUT_S
    kind: str = "command"
    program: str | None = None
    extra_env: dict[str, str] = field(default_factory=dict)
    # "text" for a command agent; a coding CLI names the structured events it prints
    # ("claude", "opencode"), which the worker reads for the run's steps and facts.
    output: str = "text"
    # How a person installs a coding CLI that is missing, as one command to copy.
    install: str = ""
    # What to do once, after installing, before Brindle can drive it.
    sign_in: str = ""

    @property
    def available(self) -> bool:
        return self.program is not None

    def entry(self) -> dict[str, Any]:
        """The catalogue entry the board reads."""
        return {
            "name": self.name,
            "label": self.label,
            "models": list(self.models),
            "default_model": self.default_model,
            "efforts": list(self.efforts),
            "default_effort": self.default_effort if self.efforts else None,
            "kind": self.kind,
            "available": self.available,
        }

    def invocation(
        self,
        instructions: str,
        model: str | None = None,
        effort: str | None = None,
        ticket_id: int | None = None,
        title: str = "",
        *,
        mode: str = "edits",
        session: str | None = None,
        resume: bool = False,
    ) -> tuple[list[str], bytes | None]:
        """(argv, stdin bytes or None) for one run of this agent.

        For a coding CLI, `mode` is what the agent may do (see backend.lib.runs.sandbox)
        and `session` the session to start under that id, or to continue when `resume`.
        A command agent takes neither: what wraps it is the worker's business.

        Raises LookupError when the agent's program is not installed.
        """
        if self.program is None:
            raise LookupError(f"{self.command[0]} was not found on PATH")
        for label, value in (("model", model), ("effort", effort), ("session", session)):
            if value and not plain_value(value):
                raise LookupError(f"The {label} {value!r} is not a plain name")
        if self.output == "opencode" and mode == "sandbox":
            # opencode has no option for a system prompt of its own: the sandbox is said
            # at the head of the message instead.
            instructions = f"{SANDBOX_PROMPT}\n\n{instructions}"
        values = {
            "instructions": instructions,
            "model": model or self.default_model or "",
            "effort": effort or (self.default_effort if self.efforts else None) or "",
            "ticket_id": "" if ticket_id is None else str(ticket_id),
            "title": title,
        }
        argv = [self.program]
        for template in self.command[1:]:
            argv.append(_not_an_option(_substitute(template, values), template, argv))
        options = cli_options(self.output, mode, session, resume)
        if options:
            # Before a "--" that ends the options, or at the end.
            at = argv.index("--") if "--" in argv else len(argv)
            argv[at:at] = options
        if self.input == "stdin":
            return argv, instructions.encode("utf-8")
        if not any("{instructions}" in arg for arg in self.command[1:]):
            argv.append(_not_an_option(instructions, "{instructions}", argv))
        return argv, None


def plain_value(value: str) -> bool:
    """A model or effort name: a word such as "sonnet" or "anthropic/claude-sonnet-4-5",
    never something a program could read as an option or split into two arguments."""
    return bool(_PLAIN_RE.fullmatch(value))


def _not_an_option(value: str, template: str, before: list[str]) -> str:
    """``value`` as an argument that no program reads as an option.

    Text from a ticket (instructions, title) that would begin with "-" where the
    command's own argument did not gets a leading space: every option parser looks at
    the first character, and an agent reading a prompt does not mind the space. After a
    "--" nothing is an option, so the text is passed as it stands.
    """
    if value.startswith("-") and not template.startswith("-") and "--" not in before[1:]:
        return " " + value
    return value


def _substitute(arg: str, values: dict[str, str]) -> str:
    # Plain replacement of the known names only: braces meaning anything else in an
    # argument are left alone, and a value is never re-scanned for placeholders.
    out = []
    i = 0
    while i < len(arg):
        if arg[i] == "{":
            end = arg.find("}", i)
            key = arg[i + 1 : end] if end != -1 else ""
            if key in values:
                out.append(values[key])
                i = end + 1
                continue
        out.append(arg[i])
        i += 1
    return "".join(out)


def _which(program: str, path: str | None) -> str | None:
    if "/" in program:
        candidate = os.path.expanduser(program)
        return candidate if os.path.isfile(candidate) and os.access(candidate, os.X_OK) else None
    return shutil.which(program, path=path)


# What a coding CLI is told when it runs inside the sandbox, where it may run commands.
SANDBOX_PROMPT = (
    "You are working unattended inside a sandbox: you may run any command (builds, tests,"
    " package installs, git) without asking, and nothing outside this worktree, its git"
    " directory and your own caches can be changed. Check your work by running the project's"
    " tests before you finish."
)


def cli_options(output: str, mode: str, session: str | None, resume: bool) -> list[str]:
    """The options a coding CLI gets for what it may do and which session it is in."""
    if output == "claude":
        options = ["--permission-mode", "acceptEdits" if mode == "edits" else "bypassPermissions"]
        if mode == "sandbox":
            options += ["--append-system-prompt", SANDBOX_PROMPT]
        if session:
            options += ["--resume" if resume else "--session-id", session]
        return options
    if output == "opencode":
        options = [] if mode == "edits" else ["--auto"]
        if session and resume:
            options += ["--session", session]
        return options
    return []


def cli_env(output: str, mode: str, env: dict[str, str]) -> dict[str, str]:
    """What a coding CLI's environment adds for what it may do.

    opencode allows its shell tool unless its configuration says otherwise, so "edits"
    denies it there, on top of any permissions the user's own environment sets.
    """
    if output != "opencode" or mode != "edits":
        return {}
    try:
        permission = json.loads(env.get("OPENCODE_PERMISSION") or "{}")
    except ValueError:
        permission = {}
    if not isinstance(permission, dict):
        permission = {}
    return {"OPENCODE_PERMISSION": json.dumps({**permission, "bash": "deny"})}


# The coding CLIs Brindle drives out of the box. Claude Code reads its prompt from stdin
# in print mode; opencode takes it as the message after "--" so that instructions that
# begin with a dash are never read as options.
BUILTIN = (
    Agent(
        name="claude",
        label="Claude Code",
        command=("claude", "-p", "--model", "{model}", "--output-format", "stream-json", "--verbose"),
        models=("sonnet", "opus", "haiku"),
        default_model="sonnet",
        input="stdin",
        kind="cli",
        output="claude",
        install="npm install -g @anthropic-ai/claude-code",
        sign_in="claude",
    ),
    Agent(
        name="opencode",
        label="opencode",
        command=("opencode", "run", "--format", "json", "--model", "{model}", "--", "{instructions}"),
        models=("anthropic/claude-sonnet-4-5", "anthropic/claude-opus-4-1", "openai/gpt-5"),
        default_model="anthropic/claude-sonnet-4-5",
        kind="cli",
        output="opencode",
        install="npm install -g opencode-ai",
        sign_in="opencode auth login",
    ),
)


def _str_list(value: Any) -> tuple[str, ...] | None:
    if value is None:
        return ()
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        return None
    return tuple(value)


def command_agent(spec: Any, path: str | None = None) -> Agent | None:
    """An agent from one settings definition, or None when the definition is unusable."""
    if not isinstance(spec, dict):
        return None
    name = spec.get("name")
    command = _str_list(spec.get("command"))
    models = _str_list(spec.get("models"))
    efforts = _str_list(spec.get("efforts"))
    if not isinstance(name, str) or not _NAME_RE.fullmatch(name):
        return None
    if not command or models is None or efforts is None or not command[0]:
        return None
    mode = spec.get("input", "argument")
    if mode not in INPUT_MODES:
        return None
    label = spec.get("label") if isinstance(spec.get("label"), str) else name
    default_model = spec.get("default_model")
    if not isinstance(default_model, str) or not default_model:
        default_model = models[0] if models else None
    default_effort = spec.get("default_effort")
    if not isinstance(default_effort, str) or not default_effort:
        default_effort = efforts[0] if efforts else None
    timeout = spec.get("timeout_s", DEFAULT_TIMEOUT_S)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
        timeout = DEFAULT_TIMEOUT_S
    return Agent(
        name=name,
        label=label,
        command=command,
        models=models,
        default_model=default_model,
        efforts=efforts,
        default_effort=default_effort,
        input=mode,
        timeout_s=int(timeout) if timeout >= 1 else 1,
        kind="command",
        program=_which(command[0], path),
    )


def definition_problems(spec: Any, taken: set[str] | frozenset[str] = frozenset()) -> list[tuple[str, str]]:
    """What is wrong with one command agent's definition, as (field, sentence) pairs.

    These are the rules a definition must pass to be written through the API: stricter
    than ``command_agent``, which only skips what it cannot run, so that a mistake is
    said when it is made rather than found later as an agent missing from the list.
    ``taken`` holds the names of the other agents in the same list.
    """
    if not isinstance(spec, dict):
        return [("agent", "Each agent must be an object")]
    problems: list[tuple[str, str]] = []
    name = spec.get("name")
    if not isinstance(name, str) or not _NAME_RE.fullmatch(name):
        problems.append(("name", "A name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit"))
    elif name in taken:
        problems.append(("name", f"Another agent is already called {name}"))
    label = spec.get("label")
    if label is not None and (not isinstance(label, str) or len(label) > LABEL_MAX):
        problems.append(("label", f"A label is text of at most {LABEL_MAX} characters"))
    command = spec.get("command")
    if not isinstance(command, list) or not command or not all(isinstance(a, str) for a in command):
        problems.append(("command", "The command is a list of arguments, the program first"))
    elif len(command) > MAX_ARGS:
        problems.append(("command", f"A command has at most {MAX_ARGS} arguments"))
    elif any(len(a) > ARG_MAX or "\0" in a for a in command):
        problems.append(("command", f"An argument is at most {ARG_MAX} characters, without NUL"))
    elif not command[0].strip() or command[0] != command[0].strip():
        problems.append(("command", "The program is a name on PATH or a path, without surrounding spaces"))
    elif "{" in command[0]:
        problems.append(("command", "The program is a name on PATH or a path, not a placeholder"))
    for key, what in (("models", "model"), ("efforts", "effort")):
        values = spec.get(key, [])
        if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
            problems.append((key, f"The {key} are a list of names"))
        elif len(values) > MAX_MODELS:
            problems.append((key, f"At most {MAX_MODELS} {key}"))
        elif any(not plain_value(v) for v in values):
            bad = next(v for v in values if not plain_value(v))
            problems.append((key, f"The {what} “{bad}” is not a plain name: letters, digits and . _ : / @ + = -"))
        elif len(set(values)) != len(values):
            problems.append((key, f"A {what} is listed twice"))
        else:
            default = spec.get(f"default_{what}")
            if default is not None and default != "" and default not in values:
                problems.append((f"default_{what}", f"The default {what} must be one of the {key}"))
    mode = spec.get("input", "argument")
    if mode not in INPUT_MODES:
        problems.append(("input", "The input is either argument or stdin"))
    timeout = spec.get("timeout_s", DEFAULT_TIMEOUT_S)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 1 <= timeout <= TIMEOUT_MAX_S:
        problems.append(("timeout_s", f"The time limit is from 1 second to {TIMEOUT_MAX_S // 86400} days"))
    return problems


def check_definitions(specs: Any) -> list[tuple[int | None, str, str]]:
    """Every problem of a whole ``agents`` setting as (index or None, field, sentence)."""
    if not isinstance(specs, list):
        return [(None, "agents", "agents must be a list")]
    if len(specs) > MAX_AGENTS:
        return [(None, "agents", f"At most {MAX_AGENTS} agents")]
    found: list[tuple[int | None, str, str]] = []
    names: set[str] = set()
    for index, spec in enumerate(specs):
        found.extend((index, field, text) for field, text in definition_problems(spec, names))
        if isinstance(spec, dict) and isinstance(spec.get("name"), str):
            names.add(spec["name"])
    return found


def agents(settings: dict[str, Any] | None, path: str | None = None) -> list[Agent]:
    """Every agent in catalogue order: installed coding CLIs, then command agents.

    A command agent whose name matches a built-in one replaces it, so a user can adjust
    the model list of Claude Code without losing it. `path` defaults to this process's PATH.
    """
    settings = settings or {}
    path = path if path is not None else os.environ.get("PATH", os.defpath)
    custom = []
    seen = set()
    specs = settings.get("agents")
    for spec in specs if isinstance(specs, list) else []:
        agent = command_agent(spec, path)
        if agent is not None and agent.name not in seen:
            seen.add(agent.name)
            custom.append(agent)
    result = []
    for builtin in BUILTIN:
        if builtin.name in seen:
            continue
        program = _which(builtin.command[0], path)
        if program is not None:
            result.append(replace(builtin, program=program))
    return result + custom


def catalogue(settings: dict[str, Any] | None, path: str | None = None) -> list[dict[str, Any]]:
    """The catalogue entries the board shows, in order."""
    return [agent.entry() for agent in agents(settings, path)]


def find(settings: dict[str, Any] | None, name: str | None, path: str | None = None) -> Agent | None:
    """The agent called `name`, or the first one in the catalogue when name is empty."""
    listed = agents(settings, path)
    if not name:
        return listed[0] if listed else None
    for agent in listed:
        if agent.name == name:
            return agent
    return None
