"""The user's settings: one JSON value per key, with defaults and validation.

A write is merged into what is stored: the board sends only the values the user changed,
and a client that writes the whole object back is refused nothing it did not change. Keys
this module does not know are stored and returned unchanged, so another client's settings
survive.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from backend.lib import agents, db, lan

RUNS_AT_ONCE = "runs_at_once"
RUNS_AT_ONCE_MAX = 8
# Per repository, by its absolute path: {"/home/me/code/app": {"one_run_at_a_time": true}}.
# An object for each repository leaves room for more of them; keys it does not know are
# kept as they are.
REPOSITORIES = "repositories"
ONE_RUN = "one_run_at_a_time"
REPOSITORIES_MAX = 500
REPO_PATH_MAX = 4096

DEFAULTS: dict[str, object] = {
    "stt_engine": "whisper",
    "whisper_model": "small",
    "tts_engine": "browser",
    "piper_voice": "en_US-lessac-medium",
    "vad_engine": "energy",
    "vad_mode": "aggressive",
    "silero_threshold": "0.5",
    "voice_wake_lock": "on",
    "log_level": "info",
    "working_dir": "~/code",
    # What the agent may do (backend.lib.runs.sandbox). A new install runs commands in a
    # sandbox; an install that was in use before this setting existed keeps "edits", which
    # a database migration stores for it, until its owner picks otherwise.
    "agent_permissions": "sandbox",
    # How many tickets the worker runs at once, each in its own worktree. One is the
    # behaviour the worker always had; more is asked for in Settings.
    RUNS_AT_ONCE: 1,
    # Whether phones on this network may reach the API directly (see backend.lib.lan).
    lan.SETTING: lan.DEFAULT,
}
# Choices that change what runs, so only the local device makes them.
LOCAL_CHOICES: dict[str, tuple[str, ...]] = {
    "agent_permissions": ("edits", "sandbox", "everything"),
}

CHOICES: dict[str, tuple[str, ...]] = {
    "stt_engine": ("whisper", "openai"),
    "whisper_model": ("tiny", "base", "small", "medium", "large-v3"),
    "tts_engine": ("browser", "local"),
    "piper_voice": (
        "en_US-amy-low",
        "en_US-amy-medium",
        "en_US-lessac-medium",
        "en_GB-alan-medium",
        "en_US-ryan-high",
    ),
    "vad_engine": ("energy", "webrtc", "silero"),
    "vad_mode": ("quality", "low-bitrate", "aggressive", "very-aggressive"),
    "silero_threshold": ("0.3", "0.5", "0.7", "0.9"),
    "voice_wake_lock": ("on", "off"),
    "log_level": ("error", "warn", "info", "debug"),
}

# What a paired device may change: how it listens, speaks and logs. Every other key
# (agents and anything else naming a program or argument, the working directory, ports
# and hosts, and keys this module does not know) changes what runs on this machine, so
# only the local device changes it; a paired device may send it back unchanged.
PAIRED_KEYS = frozenset(CHOICES)
# Bounds that keep every settings read cheap however a client writes.
MAX_KEYS = 200
KEY_MAX = 100
VALUE_MAX_BYTES = 64 << 10

OPENAI_KEY = "openai_api_key"
HINT_LENGTH = 4


class SettingsError(ValueError):
    """A value was refused; the message names the key and why."""


def load(database: db.Database) -> dict:
    with database.read() as conn:
        rows = conn.execute("SELECT key, value FROM settings").fetchall()
    values = dict(DEFAULTS)
    for row in rows:
        try:
            values[row["key"]] = json.loads(row["value"])
        except ValueError:
            continue
    return values


def validate(values: dict) -> None:
    for key, allowed in {**CHOICES, **LOCAL_CHOICES}.items():
        if key in values and values[key] not in allowed:
            raise SettingsError(f"{key} must be one of {', '.join(allowed)}")
    if "working_dir" in values:
        value = values["working_dir"]
        if not isinstance(value, str) or not value.strip() or "\0" in value:
            raise SettingsError("working_dir must be a non-empty path")
        if not value.strip().startswith(("/", "~")):
            raise SettingsError("working_dir must be an absolute path (or start with ~)")
    if "api_port" in values and values["api_port"] is not None:
        port = values["api_port"]
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise SettingsError("api_port must be a number from 1 to 65535")
    if lan.SETTING in values and values[lan.SETTING] not in lan.CHOICES:
        raise SettingsError(f"{lan.SETTING} must be one of {', '.join(lan.CHOICES)}")
    for key in ("public_url", "public_host"):
        if key in values and values[key] is not None and not isinstance(values[key], str):
            raise SettingsError(f"{key} must be text")
    if RUNS_AT_ONCE in values:
        value = values[RUNS_AT_ONCE]
        if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= RUNS_AT_ONCE_MAX:
            raise SettingsError(f"{RUNS_AT_ONCE} must be a whole number from 1 to {RUNS_AT_ONCE_MAX}")
    if REPOSITORIES in values:
        _check_repositories(values[REPOSITORIES])


def _check_repositories(value: object) -> None:
    if not isinstance(value, dict):
        raise SettingsError(f"{REPOSITORIES} must be an object keyed by repository path")
    if len(value) > REPOSITORIES_MAX:
        raise SettingsError(f"{REPOSITORIES} holds at most {REPOSITORIES_MAX} repositories")
    for path, options in value.items():
        if not path.startswith(("/", "~")) or "\0" in path or len(path) > REPO_PATH_MAX:
            raise SettingsError(f"{REPOSITORIES}: {path[:200]!r} is not an absolute path")
        if not isinstance(options, dict):
            raise SettingsError(f"{REPOSITORIES}: the options of {path} must be an object")
        if ONE_RUN in options and not isinstance(options[ONE_RUN], bool):
            raise SettingsError(f"{REPOSITORIES}: {ONE_RUN} of {path} must be true or false")


def runs_at_once(values: dict) -> int:
    """How many runs the worker may have in flight; 1 for anything unreadable."""
    value = values.get(RUNS_AT_ONCE, 1)
    if isinstance(value, bool) or not isinstance(value, int):
        return 1
    return min(max(value, 1), RUNS_AT_ONCE_MAX)


def repo_key(path: str) -> str:
    """A repository's path as settings and the worker compare it: absolute, ``~`` expanded,
    links resolved, so that one repository written two ways is one repository."""
    return os.path.realpath(os.path.expanduser(path.strip())) if path.strip() else ""


def one_run_repos(values: dict) -> frozenset[str]:
    """The repositories (as ``repo_key``) that run at most one ticket at a time."""
    listed = values.get(REPOSITORIES)
    if not isinstance(listed, dict):
        return frozenset()
    return frozenset(repo_key(path) for path, options in listed.items()
                     if isinstance(path, str) and isinstance(options, dict) and options.get(ONE_RUN) is True)


def save(database: db.Database, values: dict) -> dict:
    """Merge ``values`` into the stored settings; returns the whole object afterwards."""
    if not isinstance(values, dict):
        raise SettingsError("settings must be a JSON object")
    if OPENAI_KEY in values:
        raise SettingsError("the OpenAI key is set through /api/settings/openai-key")
    validate(values)
    if "agents" in values:
        _check_agents(database, values["agents"])
    if isinstance(values.get("working_dir"), str):
        values = {**values, "working_dir": values["working_dir"].strip()}
    encoded = {}
    for key, value in values.items():
        if not key or len(key) > KEY_MAX or "\0" in key:
            raise SettingsError(f"setting names must be non-empty text of at most {KEY_MAX} characters")
        encoded[key] = json.dumps(value)
        if len(encoded[key]) > VALUE_MAX_BYTES:
            raise SettingsError(f"{key} is larger than {VALUE_MAX_BYTES} bytes")
    with database.write() as conn:
        stored = {row[0] for row in conn.execute("SELECT key FROM settings")}
        if len(stored | set(encoded)) > MAX_KEYS:
            raise SettingsError(f"at most {MAX_KEYS} settings are kept")
        for key, value in encoded.items():
            conn.execute(
                "INSERT INTO settings (key, value) VALUES (?, ?)"
                " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                (key, value),
            )
    return load(database)


def _check_agents(database: db.Database, specs: object) -> None:
    # Only a changed list is checked: a board writing the whole object back must not be
    # refused for definitions stored before these rules, which it did not touch.
    if specs == load(database).get("agents"):
        return
    problems = agents.check_definitions(specs)
    if problems:
        index, _, text = problems[0]
        if index is None:
            raise SettingsError(text)
        spec = specs[index] if isinstance(specs, list) else None
        name = spec.get("name") if isinstance(spec, dict) else None
        which = name if isinstance(name, str) and name else f"number {index + 1}"
        raise SettingsError(f"Agent {which}: {text}")


def needs_local(database: db.Database, values: object) -> bool:
    """Whether writing ``values`` changes a setting only the local device may change."""
    if not isinstance(values, dict):
        return False  # refused as malformed anyway
    current = load(database)
    return any(key not in PAIRED_KEYS and (key not in current or current[key] != value)
               for key, value in values.items())


def save_stored(values: dict) -> dict:
    """``save`` on the stored database, for a process that holds no database of its own
    (tenant registration runs before the API has ever started)."""
    database = db.open_db()
    try:
        return save(database, values)
    finally:
        database.close()


def working_dir(values: dict) -> Path | None:
    """The working directory as an absolute path (``~`` expanded), or None when unset."""
    raw = values.get("working_dir")
    if not isinstance(raw, str) or not raw.strip():
        return None
    return Path(os.path.expanduser(raw.strip())).absolute()


def openai_key_status(database: db.Database) -> dict:
    key = get_secret(database, OPENAI_KEY)
    if not key:
        return {"stored": False, "hint": ""}
    # Only a few trailing characters are shown, and only for keys long enough that they
    # give nothing useful away.
    hint = key[-HINT_LENGTH:] if len(key) >= 4 * HINT_LENGTH else ""
    return {"stored": True, "hint": hint}


def set_openai_key(database: db.Database, key: str) -> dict:
    if not isinstance(key, str):
        raise SettingsError("api_key must be text")
    key = key.strip()
    if any(ch.isspace() for ch in key) or len(key) > 512:
        raise SettingsError("that does not look like an API key")
    with database.write() as conn:
        if key:
            conn.execute(
                "INSERT INTO secrets (name, value, updated_at) VALUES (?, ?, ?)"
                " ON CONFLICT(name) DO UPDATE SET value = excluded.value,"
                " updated_at = excluded.updated_at",
                (OPENAI_KEY, key, db.now()),
            )
        else:
            conn.execute("DELETE FROM secrets WHERE name = ?", (OPENAI_KEY,))
    return openai_key_status(database)


def get_secret(database: db.Database, name: str) -> str:
    with database.read() as conn:
        row = conn.execute("SELECT value FROM secrets WHERE name = ?", (name,)).fetchone()
    return row["value"] if row else ""
