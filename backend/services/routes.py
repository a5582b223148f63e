"""The API's route table: one handler per request the board (and the MCP tools) make.

Handlers take a ``Request`` and return JSON-ready data or a ``Response``; they raise the
errors of ``backend.lib.errors`` and the server turns those into ``{"detail": ...}``.
Paths and fields are listed for the board in backend/API.md.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Callable

from backend.lib import agents, conditional, prds, preflight, settings, stats, tickets, workspace
from backend.lib.devices import store as devices
from backend.lib.runs import store as run_store
from backend.lib.errors import BadRequest, Conflict, Invalid
from backend.lib.review import branches
from backend.lib.review import diff as review_diff
from backend.lib.review import merge as review_merge
from backend.services import agent_run, edge
from backend.services.edge import Response


# More tag filters than a person picks would only make one slow query.
SEARCH_TAGS_MAX = 50

Handler = Callable[..., object]  # takes the server's Request

# Who may call a route: "open" (no token: a phone redeeming its pairing code has none),
# "device" (any device's token), or "local" (only the desktop's own token). A callable
# decides per request: True when this request needs the local device.
Rights = str | Callable[..., bool]


class Route:
    def __init__(self, method: str, pattern: re.Pattern[str], handler: Handler, rights: Rights) -> None:
        self.method = method
        self.pattern = pattern
        self.handler = handler
        self.rights = rights if isinstance(rights, str) else "device"
        self._rule = rights

    def needs_local(self, request) -> bool:
        if callable(self._rule):
            return bool(self._rule(request))
        return self._rule == "local"


_ROUTES: list[Route] = []


def route(method: str, pattern: str, rights: Rights = "device") -> Callable[[Handler], Handler]:
    compiled = re.compile("^" + re.sub(r"\{(\w+)\}", r"(?P<\1>[0-9]+)", pattern) + "$")

    def register(fn: Handler) -> Handler:
        _ROUTES.append(Route(method, compiled, fn, rights))
        return fn

    return register


def match(method: str, path: str) -> tuple[Route, dict[str, str]] | None:
    lookup = "GET" if method == "HEAD" else method
    for entry in _ROUTES:
        if entry.method == lookup:
            found = entry.pattern.match(path)
            if found:
                return entry, found.groupdict()
    return None


def path_known(path: str) -> bool:
    return any(entry.pattern.match(path) for entry in _ROUTES)


def _response(status: int, body: bytes, content_type: str) -> Response:
    return Response(status, body, content_type)


def _object(request) -> dict:
    # Known before parsing: a large array or string is refused without building it.
    if request.body().lstrip()[:1] not in (b"{", b""):
        raise BadRequest("The body must be a JSON object")
    body = request.json()
    if not isinstance(body, dict):
        raise BadRequest("The body must be a JSON object")
    return body


def _bool_arg(request, name: str) -> bool:
    return (request.arg(name) or "").lower() in ("1", "true", "yes")


# ------------------------------------------------------------------------- tickets


@route("GET", "/api/tickets")
@conditional.versioned
def list_tickets(request):
    prd = request.arg("prd_id")
    if prd is not None and prd != "":
        if not prd.isascii() or not prd.isdigit() or len(prd) > 15:
            raise BadRequest("prd_id must be a number")
        return tickets.list_tickets(request.app.database, int(prd))
    return tickets.list_tickets(request.app.database)


@route("GET", "/api/tickets/search")
@conditional.versioned
def search_tickets(request):
    if len(request.args("tags")) > SEARCH_TAGS_MAX:
        raise BadRequest(f"Filter by at most {SEARCH_TAGS_MAX} tags")
    status = request.arg("status") or None
    repo_path = request.arg("repo_path") or None
    order = request.arg("order") or None
    return tickets.search(
        request.app.database,
        q=(request.arg("q") or "").strip(),
        tags=request.args("tags"),
        status=status,
        repo_path=repo_path,
        limit=request.int_arg("limit", tickets.SEARCH_DEFAULT_LIMIT),
        offset=request.int_arg("offset", 0),
        order=order,
        desc=_bool_arg(request, "desc"),
    )


@route("GET", "/api/tickets/{id}")
@conditional.versioned
def get_ticket(request):
    return tickets.get_ticket(request.app.database, request.id())


@route("POST", "/api/tickets")
def create_ticket(request):
    ticket = tickets.create_ticket(request.app.database, _object(request))
    return _json(201, ticket)


@route("PATCH", "/api/tickets/{id}")
def patch_ticket(request):
    return tickets.patch_ticket(request.app.database, request.id(), _object(request))


@route("DELETE", "/api/tickets/{id}")
def delete_ticket(request):
    tickets.delete_ticket(request.app.database, request.id())
    return _response(204, b"", "text/plain")


@route("POST", "/api/tickets/{id}/cancel")
def cancel_ticket(request):
    return tickets.cancel_ticket(request.app.database, request.id())


@route("PUT", "/api/tickets/{id}/dependencies")
def set_dependencies(request):
    return tickets.set_dependencies(request.app.database, request.id(), _object(request))


@route("POST", "/api/tickets/{id}/comments")
def add_comment(request):
    return _json(201, tickets.add_comment(request.app.database, request.id(), _object(request)))


# ---------------------------------------------------------------------- review

# Merging writes the user's own repository, and when its base is checked out, the files
# of their working tree: that is for the desktop, not for a paired phone's token.
MERGE_NOT_LOCAL = ("Only the desktop running Brindle may merge into your repository — a paired device may"
                   " review, comment and keep the branch")


def _review_place(request) -> tuple[dict, branches.Place]:
    ticket = tickets.get_ticket(request.app.database, request.id())
    problem = agent_run.check_repo(ticket["repo_path"] or "", _settings(request))
    if problem:
        raise Conflict(problem)
    repo = str(Path(ticket["repo_path"]).expanduser().resolve())
    with request.app.database.read() as conn:
        recorded = conn.execute("SELECT base_branch FROM tickets WHERE id = ?", (ticket["id"],)).fetchone()
    return ticket, branches.locate(repo, ticket["branch"], ticket["worktree_path"],
                                   recorded["base_branch"] if recorded else None)


def _merge_refusal(ticket: dict) -> str | None:
    if ticket["pr_url"]:
        return f"This ticket has a pull request: merge it there ({ticket['pr_url']})"
    if ticket["status"] != "in_review":
        return "Only a ticket in review is merged when it moves to done"
    return None


@route("GET", "/api/tickets/{id}/diff")
def ticket_diff(request):
    _, place = _review_place(request)
    return review_diff.changes(place)


@route("GET", "/api/tickets/{id}/diff/source")
def ticket_diff_source(request):
    _, place = _review_place(request)
    data = review_diff.source(place, request.arg("blob") or "")
    return _response(200, data, "text/plain; charset=utf-8")


@route("GET", "/api/tickets/{id}/merge")
def merge_preview(request):
    ticket, place = _review_place(request)
    preview = review_merge.plan(place).preview()
    refusal = _merge_refusal(ticket) or (None if request.local else MERGE_NOT_LOCAL)
    if refusal:
        preview.update(can_merge=False, reason=refusal)
    return preview


@route("POST", "/api/tickets/{id}/merge", rights="local")
def merge_ticket(request):
    ticket, place = _review_place(request)
    refusal = _merge_refusal(ticket)
    if refusal:
        raise Conflict(refusal)
    merged = review_merge.merge(place, ticket["id"], ticket["title"])
    try:
        done = tickets.patch_ticket(request.app.database, ticket["id"], {"status": "done"})
    except Conflict as error:
        # The branch is on its base now, whatever happened to the ticket meanwhile.
        raise Conflict(f"{place.branch} was merged into {place.base}, but the ticket could not move to"
                       f" done: {error.detail}") from None
    return {"ticket": done, "merge": merged}


@route("GET", "/api/runs/{id}/log")
def run_log(request):
    text = run_store.read_log(request.id(), request.app.database)
    return _response(200, text.encode("utf-8"), "text/plain; charset=utf-8")


@route("GET", "/api/tags")
def tags(request):
    return tickets.tag_counts(request.app.database)


@route("GET", "/api/features")
def features(request):
    return {"prds": True, "voice": True}


def _json(status: int, payload: object):
    return _response(status, json.dumps(payload, ensure_ascii=False).encode("utf-8"),
                     "application/json; charset=utf-8")


# ---------------------------------------------------------------------------- PRDs


@route("GET", "/api/prds")
@conditional.revalidated
def list_prds(request):
    status = request.arg("status") or None
    repo = request.arg("repo_path") or request.arg("repo") or None
    return prds.list_prds(
        request.app.database,
        sort=request.arg("sort") or "updated_at",
        status=None if status == "all" else status,
        repo_path=None if repo == "all" else repo,
        limit=request.int_arg("limit", 20),
        offset=request.int_arg("offset", 0),
    )


@route("GET", "/api/prds/{id}")
@conditional.revalidated
def get_prd(request):
    return prds.get_prd(request.app.database, request.id())


@route("POST", "/api/prds")
def create_prd(request):
    return _json(201, prds.create_prd(request.app.database, _object(request)))


@route("PATCH", "/api/prds/{id}")
def patch_prd(request):
    return prds.patch_prd(request.app.database, request.id(), _object(request))


# ----------------------------------------------------------- repos, agents, stats


def _settings(request) -> dict:
    return settings.load(request.app.database)


@route("GET", "/api/repos")
def repos(request):
    return workspace.repositories(settings.working_dir(_settings(request)))


@route("GET", "/api/agents")
def list_agents(request):
    return agents.catalogue(_settings(request))


@route("GET", "/api/stats")
@conditional.revalidated
def get_stats(request):
    return stats.compute(request.app.database)


# ------------------------------------------------------------------------ settings


@route("GET", "/api/settings")
def get_settings(request):
    return _settings(request)


@route("PUT", "/api/settings", rights=lambda request: settings.needs_local(request.app.database, _object(request)))
def put_settings(request):
    saved = settings.save(request.app.database, _object(request))
    request.app.forget_public()
    request.app.sync_lan()
    return saved


@route("GET", "/api/settings/openai-key")
def get_openai_key(request):
    return settings.openai_key_status(request.app.database)


@route("PUT", "/api/settings/openai-key")
def put_openai_key(request):
    return settings.set_openai_key(request.app.database, _object(request).get("api_key", ""))


# -------------------------------------------------------------- pairing, devices


def _pair_base(request) -> str:
    return request.app.public_url()


@route("POST", "/api/pair/start", rights="local")
def pair_start(request):
    offer = devices.new_pair_code(request.app.database)
    public_url = _pair_base(request)
    # The tunnel reaches a phone anywhere; the local network only one beside this machine.
    lan_url = request.app.sync_lan().url
    base = public_url or lan_url
    offer["public_url"] = public_url
    offer["lan_url"] = lan_url
    offer["pair_url"] = f"{base}/pair?code={offer['code']}" if base else ""
    return offer


@route("POST", "/api/pair/redeem", rights="open")
def pair_redeem(request):
    body = _object(request)
    code = body.get("code")
    name = body.get("device_name", "")
    if not isinstance(code, str) or not isinstance(name, (str, type(None))):
        raise Invalid("code and device_name must be text")
    return devices.redeem(request.app.database, code, name or "", caller=edge.caller(request.raw))


@route("GET", "/api/pair/tunnel")
def tunnel_status(request):
    status = workspace.tunnel_status(request.app.public_url())
    state = request.app.sync_lan()
    status["lan_access"] = "on" if state.enabled else "off"
    status["lan_url"] = state.url
    status["lan_problem"] = state.problem
    return status


@route("GET", "/api/device")
def this_device(request):
    """Who is asking: the local device may change what runs; a paired one may not."""
    return {"local": request.local, "name": request.device.get("name") if request.device else None}


@route("GET", "/api/devices")
def list_devices(request):
    return devices.list_devices(request.app.database)


@route("DELETE", "/api/devices/{id}", rights="local")
def revoke_device(request):
    return devices.revoke(request.app.database, request.id())


@route("POST", "/api/devices/{id}/dismiss", rights="local")
def dismiss_device(request):
    return devices.dismiss(request.app.database, request.id())


# ------------------------------------------------------------ preflight, onboarding


@route("GET", "/api/preflight")
def get_preflight(request):
    return preflight.report(request.app.database)


@route("GET", "/api/preflight/network")
def get_preflight_network(request):
    return preflight.network_report(request.app.database)


@route("POST", "/api/preflight/claude-mcp", rights="local")
def register_claude_mcp(request):
    preflight.register_claude_mcp(request.app.database)
    return preflight.report(request.app.database)


@route("GET", "/api/onboarding")
def get_onboarding(request):
    return preflight.onboarding(request.app.database)


@route("POST", "/api/onboarding/complete")
def complete_onboarding(request):
    return preflight.complete_onboarding(request.app.database)
