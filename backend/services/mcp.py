"""A small MCP server: the board's ticket tools for coding and chat agents.

`python -m backend.services.mcp` serves the Model Context Protocol's streamable HTTP
transport in its plain-JSON form: every JSON-RPC message is POSTed to /mcp on the
loopback interface and answered in the response body (no event streams). It offers
four tools that go through the same store functions as the API, so the same rules hold
(moves, dependencies, validation): list_tickets, create_ticket, update_ticket and
create_prd.

Every request needs `Authorization: Bearer <device token>` (the local device's or a
paired device's); the Host header must name the loopback interface, and a browser's
Origin, when sent, must be a loopback one, so that a web page cannot reach the tools
through DNS rebinding.
"""

from __future__ import annotations

import json
import logging
import signal
import sys
import threading
from typing import Any, Callable

import backend
from backend.lib import config, db, errors, prds, tickets
from backend.lib.safe_event import SafeEvent
from backend.lib.devices import store as devices
from backend.services import edge

log = logging.getLogger("brindle.mcp")

PATH = config.MCP_PATH
PROTOCOL_VERSIONS = ("2025-06-18", "2025-03-26", "2024-11-05")

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, INTERNAL_ERROR = (
    -32700, -32600, -32601, -32602, -32603)


_STATUS = {"type": "string", "enum": ["backlog", "ready", "in_progress", "in_review", "blocked", "done"]}
_TICKET_FIELDS = {
    "title": {"type": "string", "description": "Short imperative summary"},
    "instructions": {"type": "string", "description": "Self-contained Markdown instructions for the worker,"
                     " with acceptance criteria and how to test"},
    "repo_path": {"type": "string", "description": "Absolute path of the repository"},
    "priority": {"type": "integer", "enum": [1, 2, 3], "description": "1 high, 2 normal, 3 low"},
    "type": {"type": "string", "enum": ["feature", "bug", "chore"]},
    "tags": {"type": "array", "items": {"type": "string"}},
    "agent": {"type": "string", "description": "Agent name from the catalogue"},
    "model": {"type": "string"},
    "effort": {"type": "string"},
    "prd_id": {"type": "integer", "description": "The PRD this ticket belongs to"},
}

TOOLS: list[dict[str, Any]] = [
    {
        "name": "list_tickets",
        "description": "List or search tickets on the Brindle board.",
        "inputSchema": {"type": "object", "properties": {
            "q": {"type": "string", "description": "Words to find in titles, instructions or tags"},
            "status": _STATUS,
            "tags": {"type": "array", "items": {"type": "string"}},
            "repo_path": {"type": "string"},
            "prd_id": {"type": "integer"},
            "limit": {"type": "integer", "minimum": 1, "maximum": 200},
        }},
    },
    {
        "name": "create_ticket",
        "description": "Create a ticket. It starts in the backlog, or in ready to queue it for the worker.",
        "inputSchema": {"type": "object", "required": ["title", "repo_path"], "properties": {
            **_TICKET_FIELDS,
            "status": {"type": "string", "enum": ["backlog", "ready"]},
            "depends_on": {"type": "array", "items": {"type": "integer"}},
        }},
    },
    {
        "name": "update_ticket",
        "description": "Change fields of a ticket, including moving it between statuses as a user may.",
        "inputSchema": {"type": "object", "required": ["id"], "properties": {
            "id": {"type": "integer"}, **_TICKET_FIELDS, "status": _STATUS,
        }},
    },
    {
        "name": "create_prd",
        "description": "Record a product requirements document; attach tickets to it with prd_id.",
        "inputSchema": {"type": "object", "required": ["title", "body"], "properties": {
            "title": {"type": "string"},
            "body": {"type": "string", "description": "The document, in Markdown"},
            "repo_path": {"type": "string"},
            "priority": {"type": "integer", "enum": [1, 2, 3]},
        }},
    },
]


class ToolError(Exception):
    pass


def _list_tickets(database: db.Database, args: dict[str, Any]) -> Any:
    unknown = set(args) - {"q", "status", "tags", "repo_path", "prd_id", "limit"}
    if unknown:
        raise ToolError(f"Unknown argument: {', '.join(sorted(unknown))}")
    limit = args.get("limit", 50)
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= 200:
        raise ToolError("limit must be from 1 to 200")
    if args.get("prd_id") is not None:
        if not isinstance(args["prd_id"], int) or isinstance(args["prd_id"], bool):
            raise ToolError("prd_id must be a number")
        return tickets.list_tickets(database, prd_id=args["prd_id"])
    tags = args.get("tags") or []
    if not isinstance(tags, list) or not all(isinstance(t, str) for t in tags):
        raise ToolError("tags must be a list of strings")
    for key in ("q", "status", "repo_path"):
        if args.get(key) is not None and not isinstance(args[key], str):
            raise ToolError(f"{key} must be text")
    result = tickets.search(database, q=args.get("q") or "", tags=tags, status=args.get("status"),
                            repo_path=args.get("repo_path"), limit=limit)
    return {"tickets": result["tickets"], "total": result["total"]}


def _create_ticket(database: db.Database, args: dict[str, Any]) -> Any:
    return tickets.create_ticket(database, dict(args))


def _update_ticket(database: db.Database, args: dict[str, Any]) -> Any:
    fields = dict(args)
    ticket_id = fields.pop("id", None)
    if isinstance(ticket_id, bool) or not isinstance(ticket_id, int):
        raise ToolError("id must be a ticket number")
    return tickets.patch_ticket(database, ticket_id, fields)


def _create_prd(database: db.Database, args: dict[str, Any]) -> Any:
    return prds.create_prd(database, dict(args))


HANDLERS: dict[str, Callable[[db.Database, dict[str, Any]], Any]] = {
    "list_tickets": _list_tickets,
    "create_ticket": _create_ticket,
    "update_ticket": _update_ticket,
    "create_prd": _create_prd,
}


def _result(msg_id: Any, result: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": msg_id, "result": result}


def _error(msg_id: Any, code: int, message: str) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}


def handle_message(database: db.Database, message: Any) -> dict[str, Any] | None:
    """One JSON-RPC message in, its response out (None for a notification)."""
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or not isinstance(message.get("method"), str):
        return _error(message.get("id") if isinstance(message, dict) else None, INVALID_REQUEST, "Invalid request")
    method = message["method"]
    is_notification = "id" not in message
    msg_id = message.get("id")
    params = message.get("params") or {}
    if is_notification:
        return None
    if not isinstance(params, dict):
        return _error(msg_id, INVALID_PARAMS, "params must be an object")
    if method == "initialize":
        asked = params.get("protocolVersion")
        version = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        return _result(msg_id, {
            "protocolVersion": version,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "brindle", "version": getattr(backend, "__version__", "0")},
            "instructions": "Tools for Brindle's ticket board: list, create and update tickets, record PRDs.",
        })
    if method == "ping":
        return _result(msg_id, {})
    if method == "tools/list":
        return _result(msg_id, {"tools": TOOLS})
    if method == "tools/call":
        name = params.get("name")
        arguments = params.get("arguments") or {}
        handler = HANDLERS.get(name) if isinstance(name, str) else None
        if handler is None:
            return _error(msg_id, INVALID_PARAMS, f"Unknown tool: {name}")
        if not isinstance(arguments, dict):
            return _error(msg_id, INVALID_PARAMS, "arguments must be an object")
        try:
            value = handler(database, arguments)
        except (ToolError, errors.ApiError) as error:
            text = getattr(error, "detail", None) or str(error)
            return _result(msg_id, {"content": [{"type": "text", "text": text}], "isError": True})
        structured = value if isinstance(value, dict) else {"result": value}
        return _result(msg_id, {
            "content": [{"type": "text", "text": json.dumps(value, ensure_ascii=False)}],
            "structuredContent": structured,
            "isError": False,
        })
    return _error(msg_id, METHOD_NOT_FOUND, f"Method not found: {method}")


def _json(status: int, payload: Any = None, headers: dict[str, str] | None = None) -> edge.Response:
    body = b"" if payload is None else json.dumps(payload, ensure_ascii=False).encode("utf-8")
    return edge.Response(status, body, "application/json", headers or {})


class McpServer(edge.EdgeServer):
    """The MCP endpoint on the shared HTTP edge, with the API's Host and token rules
    (loopback names only: the MCP server is never reached through the tunnel)."""

    def __init__(self, port: int, database: db.Database, limits: edge.Limits | None = None):
        self.database = database
        super().__init__(("127.0.0.1", port), self.handle, limits, name="mcp")

    def handle(self, request: edge.Request) -> edge.Response:
        if not edge.host_allowed(request):
            return _json(403, {"detail": "This host name is not allowed"})
        origin = request.header("origin")
        if origin and not edge.origin_is_loopback(origin):
            return _json(403, {"detail": "This origin is not allowed"})
        if request.path != PATH:
            return _json(404, {"detail": "Not found"})
        token = edge.bearer(request)
        if not token or devices.authenticate(self.database, token) is None:
            log.info("refused %s %s: 401", request.method, edge.loggable(request.path))
            return _json(401, {"detail": "A valid device token is required"},
                         {"WWW-Authenticate": 'Bearer realm="brindle"'})
        if request.method == "GET":
            # No server-initiated stream is offered.
            return _json(405, {"detail": "Use POST"}, {"Allow": "POST"})
        if request.method != "POST":
            return _json(405, {"detail": "Sessions are not used"}, {"Allow": "POST"})
        try:
            payload = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            return _json(400, _error(None, PARSE_ERROR, "Parse error"))
        try:
            if isinstance(payload, list):
                if not payload:
                    return _json(400, _error(None, INVALID_REQUEST, "Empty batch"))
                answers = [a for a in (handle_message(self.database, m) for m in payload) if a is not None]
                return _json(200, answers) if answers else _json(202)
            answer = handle_message(self.database, payload)
        except Exception:
            log.exception("MCP request failed")
            msg_id = payload.get("id") if isinstance(payload, dict) else None
            return _json(500, _error(msg_id, INTERNAL_ERROR, "Internal error"))
        return _json(202) if answer is None else _json(200, answer)


def main() -> int:
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s",
                        stream=sys.stderr)
    database = db.open_db()
    server = McpServer(config.mcp_port(), database)
    log.info("MCP server on http://127.0.0.1:%d%s", server.server_address[1], PATH)

    # The handler only sets this; starting a thread from it could wait for itself when
    # signals come in a burst.
    stopping = SafeEvent()

    def on_signal(signum: int, frame: object) -> None:
        stopping.set()

    threading.Thread(target=lambda: (stopping.wait(), server.shutdown()), daemon=True).start()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        database.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
