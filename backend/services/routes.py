"""The API's route table: one handler per request the board (and the MCP tools) make.

Handlers take a ``Request`` and return JSON-ready data or a ``Response``; they raise the
errors of ``backend.lib.errors`` and the server turns those into ``{"detail": ...}``.
Paths and fields are listed for the board in backend/API.md.
"""

from __future__ import annotations

import json
import re
import time
from typing import Callable

from backend.lib import agents, config, prds, preflight, settings, stats, tickets, workspace
from backend.lib.devices import store as devices
from backend.lib.runs import store as run_store
from backend.lib.errors import BadRequest, Conflict, Gone, Invalid, NotFound

CLIENT_LOG_MAX_BYTES = 5 << 20
CLIENT_RECORD_MAX = 16 << 10
CLIENT_LEVELS = ("error", "warn", "info", "debug")

Handler = Callable[..., object]  # takes the server's Request
_ROUTES: list[tuple[str, re.Pattern[str], Handler]] = []


def route(method: str, pattern: str) -> Callable[[Handler], Handler]:
    compiled = re.compile("^" + re.sub(r"\{(\w+)\}", r"(?P<\1>[0-9]+)", pattern) + "$")

    def register(fn: Handler) -> Handler:
        _ROUTES.append((method, compiled, fn))
        return fn

    return register


def match(method: str, path: str) -> tuple[Handler, dict[str, str]] | None:
    lookup = "GET" if method == "HEAD" else method
    for route_method, pattern, fn in _ROUTES:
        if route_method == lookup:
            found = pattern.match(path)
            if found:
                return fn, found.groupdict()
    return None


def path_known(path: str) -> bool:
    return any(pattern.match(path) for _, pattern, _ in _ROUTES)


class Response:
    """A non-JSON or non-200 answer from a route."""

    def __init__(self, status: int, body: bytes = b"", content_type: str = "application/json",
                 headers: dict[str, str] | None = None) -> None:
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}


def _response(status: int, body: bytes, content_type: str) -> Response:
    return Response(status, body, content_type)


def _object(request) -> dict:
    body = request.json()
    if not isinstance(body, dict):
        raise BadRequest("The body must be a JSON object")
    return body


def _bool_arg(request, name: str) -> bool:
    return (request.arg(name) or "").lower() in ("1", "true", "yes")


# ------------------------------------------------------------------------- tickets


@route("GET", "/api/tickets")
def list_tickets(request):
    prd = request.arg("prd_id")
    if prd is not None and prd != "":
        if not prd.isdigit():
            raise BadRequest("prd_id must be a number")
        return tickets.list_tickets(request.app.database, int(prd))
    return tickets.list_tickets(request.app.database)


@route("GET", "/api/tickets/search")
def search_tickets(request):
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


@route("GET", "/api/runs/{id}/log")
def run_log(request):
    run_id = request.id()
    try:
        text = run_store.read_log(run_id, request.app.database)
    except run_store.RunNotFound:
        raise NotFound(f"Run {run_id} not found") from None
    except run_store.LogArchived as error:
        raise Gone(str(error)) from None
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
def get_stats(request):
    return stats.compute(request.app.database)


# ------------------------------------------------------------------------ settings


@route("GET", "/api/settings")
def get_settings(request):
    return _settings(request)


@route("PUT", "/api/settings")
def put_settings(request):
    try:
        saved = settings.save(request.app.database, _object(request))
    except settings.SettingsError as error:
        raise Invalid(str(error)) from None
    request.app.forget_public()
    return saved


@route("GET", "/api/settings/openai-key")
def get_openai_key(request):
    return settings.openai_key_status(request.app.database)


@route("PUT", "/api/settings/openai-key")
def put_openai_key(request):
    body = _object(request)
    try:
        return settings.set_openai_key(request.app.database, body.get("api_key", ""))
    except settings.SettingsError as error:
        raise Invalid(str(error)) from None


# -------------------------------------------------------------- pairing, devices


def _pair_base(request) -> str:
    return request.app.public_url()


@route("POST", "/api/pair/start")
def pair_start(request):
    offer = devices.new_pair_code(request.app.database)
    public_url = _pair_base(request)
    offer["public_url"] = public_url
    offer["pair_url"] = f"{public_url}/pair?code={offer['code']}" if public_url else ""
    return offer


@route("POST", "/api/pair/redeem")
def pair_redeem(request):
    body = _object(request)
    code = body.get("code")
    name = body.get("device_name", "")
    if not isinstance(code, str) or not isinstance(name, (str, type(None))):
        raise Invalid("code and device_name must be text")
    try:
        result = devices.redeem(request.app.database, code, name or "")
    except devices.PairingError as error:
        raise Conflict(str(error)) from None
    return result


@route("GET", "/api/pair/tunnel")
def tunnel_status(request):
    return workspace.tunnel_status(request.app.public_url())


@route("GET", "/api/devices")
def list_devices(request):
    return devices.list_devices(request.app.database)


@route("DELETE", "/api/devices/{id}")
def revoke_device(request):
    try:
        return devices.revoke(request.app.database, request.id())
    except devices.DeviceNotFound as error:
        raise NotFound(str(error)) from None


@route("POST", "/api/devices/{id}/dismiss")
def dismiss_device(request):
    try:
        return devices.dismiss(request.app.database, request.id())
    except devices.DeviceNotFound as error:
        raise NotFound(str(error)) from None
    except devices.DeviceStateError as error:
        raise Conflict(str(error)) from None


# ------------------------------------------------------------ preflight, onboarding


@route("GET", "/api/preflight")
def get_preflight(request):
    return preflight.report(request.app.database)


@route("GET", "/api/preflight/network")
def get_preflight_network(request):
    return preflight.network_report(request.app.database)


@route("POST", "/api/preflight/claude-mcp")
def register_claude_mcp(request):
    preflight.register_claude_mcp(request.app.database)
    return preflight.report(request.app.database)


@route("GET", "/api/onboarding")
def get_onboarding(request):
    return preflight.onboarding(request.app.database)


@route("POST", "/api/onboarding/complete")
def complete_onboarding(request):
    return preflight.complete_onboarding(request.app.database)


# ------------------------------------------------------------------- client log


def append_client_log(app, text: str, token: str, device: dict) -> None:
    """Append one of the board's log records to the client log, one JSON object a line.

    Records are reduced to their known fields and size-limited; the connection's own
    token is masked should a record ever carry it.
    """
    try:
        record = json.loads(text)
    except ValueError:
        record = {"message": text}
    if not isinstance(record, dict):
        record = {"message": str(record)}
    level = record.get("level")
    entry = {
        "received_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "device": device.get("name") or "unknown",
        "at": record.get("at") if isinstance(record.get("at"), (int, float)) else None,
        "level": level if level in CLIENT_LEVELS else "info",
        "source": str(record.get("source", ""))[:64],
        "message": str(record.get("message", ""))[:4096],
    }
    if "data" in record:
        entry["data"] = record["data"]
    line = json.dumps(entry, ensure_ascii=False, default=str)
    if len(line) > CLIENT_RECORD_MAX:
        entry.pop("data", None)
        entry["data_truncated"] = True
        line = json.dumps(entry, ensure_ascii=False, default=str)
    if token and token in line:
        line = line.replace(token, "[token]")
    path = config.client_log_path()
    with app.client_log_lock:
        try:
            if path.exists() and path.stat().st_size > CLIENT_LOG_MAX_BYTES:
                path.replace(path.with_name(path.name + ".1"))
            with path.open("a", encoding="utf-8") as handle:
                handle.write(line + "\n")
        except OSError:
            pass
