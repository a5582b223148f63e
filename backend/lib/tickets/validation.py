"""What a ticket request may carry: field names, types, limits and normal forms.

Every check raises ``Invalid`` with the text the board shows beside the field; values
come back in the form the store keeps (titles on one line, tags de-duplicated and
sorted, repository paths absolute and normalised).
"""

from __future__ import annotations

import os.path
from pathlib import Path

from backend.lib import agents
from backend.lib.errors import Invalid

TYPES = ("feature", "bug", "chore")
PRIORITIES = (1, 2, 3)
TITLE_MAX = 300
INSTRUCTIONS_MAX = 200_000
COMMENT_MAX = 100_000
AUTHOR_MAX = 100
TAG_MAX = 40
TAGS_PER_TICKET_MAX = 30
# No row's id is larger; SQLite cannot even hold integers from 2**63 on.
MAX_ID = 2**62

CREATE_FIELDS = frozenset(
    {"title", "instructions", "repo_path", "status", "priority", "type", "tags", "agent", "params",
     "model", "effort", "prd_id", "depends_on"}
)
PATCH_FIELDS = frozenset(
    {"title", "instructions", "repo_path", "status", "priority", "type", "tags", "agent", "params",
     "model", "effort", "prd_id"}
)


def refuse_unknown(data: dict, allowed: frozenset[str]) -> None:
    if not isinstance(data, dict):
        raise Invalid("the body must be a JSON object")
    unknown = sorted(set(data) - allowed)
    if unknown:
        raise Invalid(f"Unknown field: {', '.join(unknown)}")


def text(data: dict, key: str, *, limit: int, required: bool = False) -> str | None:
    if key not in data:
        if required:
            raise Invalid(f"{key} is required")
        return None
    value = data[key]
    if not isinstance(value, str):
        raise Invalid(f"{key} must be text")
    if "\0" in value:
        raise Invalid(f"{key} must not contain NUL characters")
    if len(value) > limit:
        raise Invalid(f"{key} is longer than {limit} characters")
    return value


def title(data: dict, *, required: bool) -> str | None:
    title = text(data, "title", limit=TITLE_MAX, required=required)
    if title is None:
        return None
    title = " ".join(title.split())
    if not title:
        raise Invalid("title must not be empty")
    return title


def repo_path(data: dict, *, required: bool) -> str | None:
    raw = text(data, "repo_path", limit=4096, required=required)
    if raw is None:
        return None
    raw = raw.strip()
    if not raw:
        raise Invalid("repo_path must not be empty")
    # An unknown "~user" is left as it stands (and is then not absolute) rather than
    # failing the way Path.expanduser does.
    path = Path(os.path.expanduser(raw))
    if not path.is_absolute():
        raise Invalid("repo_path must be an absolute path")
    # Normalise without following links, so that the path the user gave stays recognisable.
    return os.path.normpath(str(path))


def priority(data: dict) -> int | None:
    if "priority" not in data:
        return None
    value = data["priority"]
    if isinstance(value, bool) or value not in PRIORITIES:
        raise Invalid("priority must be 1, 2 or 3")
    return int(value)


def kind(data: dict) -> str | None:
    if "type" not in data:
        return None
    if data["type"] not in TYPES:
        raise Invalid(f"type must be one of {', '.join(TYPES)}")
    return data["type"]


def normalise_tags(value: object) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(t, str) for t in value):
        raise Invalid("tags must be a list of text")
    seen: dict[str, str] = {}
    for raw in value:
        tag = " ".join(raw.split())
        if not tag:
            continue
        if "\0" in tag:
            raise Invalid("tags must not contain NUL characters")
        if len(tag) > TAG_MAX:
            raise Invalid(f"a tag is longer than {TAG_MAX} characters")
        seen.setdefault(tag.lower(), tag)
    if len(seen) > TAGS_PER_TICKET_MAX:
        raise Invalid(f"a ticket holds at most {TAGS_PER_TICKET_MAX} tags")
    return sorted(seen.values(), key=str.lower)


def agent_params(data: dict) -> dict[str, object]:
    """Agent, model and effort from ``agent``, ``params`` and top-level ``model``/``effort``."""
    out: dict[str, object] = {}
    if "agent" in data:
        agent = data["agent"]
        if agent is not None and (not isinstance(agent, str) or len(agent) > 100):
            raise Invalid("agent must be a name")
        out["agent"] = agent or None
    sources = [data]
    if "params" in data:
        if not isinstance(data["params"], dict):
            raise Invalid("params must be an object")
        sources.append(data["params"])
    for source in sources:
        for key in ("model", "effort"):
            if key in source:
                value = source[key]
                if value is not None and (not isinstance(value, str) or len(value) > 200):
                    raise Invalid(f"{key} must be text")
                if value and not agents.plain_value(value):
                    raise Invalid(f"{key} must be a plain name such as sonnet, without spaces or a leading -")
                out[key] = value or None
    if "params" in data:
        # A whole params object replaces both values.
        out.setdefault("model", None)
        out.setdefault("effort", None)
    return out


def prd_id(conn, data: dict) -> tuple[bool, int | None]:
    if "prd_id" not in data:
        return False, None
    value = data["prd_id"]
    if value is None:
        return True, None
    if isinstance(value, bool) or not isinstance(value, int):
        raise Invalid("prd_id must be a number")
    if not 0 < value <= MAX_ID:
        raise Invalid(f"PRD {value} does not exist")
    if conn.execute("SELECT 1 FROM prds WHERE id = ?", (value,)).fetchone() is None:
        raise Invalid(f"PRD {value} does not exist")
    return True, value


def dependency_ids(value: object) -> list[int]:
    if not isinstance(value, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in value):
        raise Invalid("depends_on must be a list of ticket numbers")
    beyond = sorted({i for i in value if not 0 < i <= MAX_ID})
    if beyond:
        raise Invalid(f"No such ticket: #{beyond[0]}")
    return sorted(set(value))



def comment(data: object) -> tuple[str, str]:
    """(author, body) of a comment request."""
    if not isinstance(data, dict):
        raise Invalid("the body must be a JSON object")
    body = text(data, "body", limit=COMMENT_MAX, required=True) or ""
    if not body.strip():
        raise Invalid("A comment needs some text")
    author = data.get("author", "user")
    if not isinstance(author, str) or not author.strip() or len(author) > AUTHOR_MAX:
        raise Invalid("author must be a short name")
    return author.strip(), body
