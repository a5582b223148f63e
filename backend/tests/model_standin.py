"""A stand-in of the model API for the tests that drive the real coding CLIs.

No model is reachable from the machines these tests run on, so the CLIs (Claude Code,
opencode) are pointed at this small local server instead. It speaks the Messages API
as those CLIs use it: POST /v1/messages with `"stream": true` answered as server-sent
events (message_start, content_block_start/delta/stop, message_delta, message_stop), and
the same replies as one JSON body when a request does not ask to stream.

A test scripts the conversation: `script()` queues the replies the agent's main
conversation gets, one per request, each a list of text and tool calls; or `respond()`
answers each request by what its conversation holds, for agents that run at once. A reply can wait
on a `Gate` the test opens when it likes, so that a run can be watched while it is still
going. Requests that are not the agent's main conversation (the CLI asks for a title or
a summary with a request that offers no tools) get a short text answer and do not consume
the script. Every request is recorded, so that a test can check what the agent sent
(the earlier turns of a resumed session, the results of its commands).

Run alone (`python3 backend/tests/model_standin.py --script replies.json`) it serves a
scripted conversation until stopped; the board's browser tests drive it that way.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

# Environment variables that point a CLI at the stand-in. They belong to the CLIs, not to
# Brindle: the test hands them to the worker's environment, which passes them on.
STANDIN_API_KEY = "sk-standin-not-a-real-key"
# What the stand-in charges, in tokens per reply; the CLIs turn tokens into a cost.
INPUT_TOKENS = 120
OUTPUT_TOKENS = 30
# A held reply waits at most this long, so a test that forgets to open a gate still ends.
GATE_TIMEOUT_S = 120.0


class Gate:
    """Holds a scripted reply until the test opens it."""

    def __init__(self) -> None:
        self._event = threading.Event()
        self.reached = threading.Event()

    def open(self) -> None:
        self._event.set()

    def wait(self) -> None:
        self.reached.set()
        self._event.wait(GATE_TIMEOUT_S)


@dataclass
class Reply:
    """One answer of the model: text and tool calls, in order, optionally held by a gate."""

    blocks: list[dict[str, Any]] = field(default_factory=list)
    gate: Gate | None = None
    stop_reason: str | None = None
    # An error answer instead of a message: (HTTP status, error type, message).
    error: tuple[int, str, str] | None = None
    # How many requests this reply answers before the next one is used: the CLIs retry a
    # refused request, and an error that should stick must answer the retries too.
    times: int = 1

    def text(self, value: str) -> "Reply":
        self.blocks.append({"type": "text", "text": value})
        return self

    def tool(self, name: str, **arguments: Any) -> "Reply":
        self.blocks.append({"type": "tool_use", "id": f"toolu_standin_{id(arguments):x}_{len(self.blocks)}",
                            "name": name, "input": arguments})
        return self

    def held_by(self, gate: Gate) -> "Reply":
        self.gate = gate
        return self


def fail(status: int, message: str, kind: str = "invalid_request_error", times: int = 1) -> Reply:
    """An error answer, as the API gives one for a request it refuses, `times` times in a row."""
    return Reply(error=(status, kind, message), times=times)


def say(text: str) -> Reply:
    return Reply().text(text)


def call(name: str, **arguments: Any) -> Reply:
    return Reply().tool(name, **arguments)


class ModelStandIn:
    """The server; use it as a context manager or call start() and stop()."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._script: list[Reply] = []
        # Answers the main conversation by what it holds instead of the script's order,
        # for agents that talk to the stand-in at the same time.
        self._responder: Callable[[dict[str, Any]], Reply] | None = None
        self.requests: list[dict[str, Any]] = []
        self.main_requests: list[dict[str, Any]] = []
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- scripting ---------------------------------------------------------------------

    def script(self, *replies: Reply | str) -> None:
        with self._lock:
            self._script.extend(say(r) if isinstance(r, str) else r for r in replies)

    def respond(self, responder: Callable[[dict[str, Any]], Reply]) -> None:
        """Answer each request of a main conversation with ``responder(request)``."""
        with self._lock:
            self._responder = responder

    def remaining(self) -> int:
        with self._lock:
            return len(self._script)

    def _next_reply(self, request: dict[str, Any]) -> Reply:
        with self._lock:
            self.requests.append(request)
            if not request.get("tools"):
                return say("Brindle stand-in")
            self.main_requests.append(request)
            if self._responder is not None:
                return self._responder(request)
            if self._script:
                reply = self._script[0]
                reply.times -= 1
                if reply.times <= 0:
                    self._script.pop(0)
                return reply
        # An agent that asks for more than the test scripted is told to stop there.
        return say("The stand-in has nothing more scripted.")

    # -- what the agent sent -------------------------------------------------------------

    @staticmethod
    def texts(request: dict[str, Any]) -> list[str]:
        """Every text and tool result the request carries, in order, as plain strings."""
        out: list[str] = []
        for message in request.get("messages") or []:
            content = message.get("content")
            if isinstance(content, str):
                out.append(content)
                continue
            for block in content or []:
                if block.get("type") == "text":
                    out.append(block.get("text", ""))
                elif block.get("type") == "tool_result":
                    inner = block.get("content")
                    if isinstance(inner, str):
                        out.append(inner)
                    else:
                        out.extend(b.get("text", "") for b in inner or [] if isinstance(b, dict))
        return out

    # -- the server ------------------------------------------------------------------------

    @property
    def url(self) -> str:
        assert self._server is not None
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def claude_env(self) -> dict[str, str]:
        """What Claude Code needs to talk to the stand-in and to nothing else."""
        return {
            "ANTHROPIC_BASE_URL": self.url,
            "ANTHROPIC_API_KEY": STANDIN_API_KEY,
            # No update checks, error reports or usage data: none could reach their host
            # from here, and waiting for them would only slow the tests.
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1",
            "DISABLE_ERROR_REPORTING": "1",
        }

    def opencode_env(self) -> dict[str, str]:
        """What opencode needs to talk to the stand-in as its Anthropic provider."""
        config = {"provider": {"anthropic": {"options": {"baseURL": f"{self.url}/v1", "apiKey": STANDIN_API_KEY}}},
                  "autoupdate": False, "share": "disabled"}
        return {
            "OPENCODE_CONFIG_CONTENT": json.dumps(config),
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
            # Its catalogue of models would be fetched from the network, which is not there.
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
        }

    def start(self) -> "ModelStandIn":
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def _send_json(self, status: int, payload: Any) -> None:
                body = json.dumps(payload).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self) -> None:  # noqa: N802 - the server's naming
                self._send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                                  "message": "the stand-in serves messages only"}})

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    request = json.loads(raw or b"{}")
                except ValueError:
                    request = {}
                path = self.path.split("?", 1)[0]
                if path.endswith("/count_tokens"):
                    self._send_json(200, {"input_tokens": INPUT_TOKENS})
                    return
                if not path.endswith("/v1/messages"):
                    self._send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": path}})
                    return
                reply = standin._next_reply(request)
                if reply.gate is not None:
                    reply.gate.wait()
                if reply.error is not None:
                    status, kind, message = reply.error
                    self._send_json(status, {"type": "error", "error": {"type": kind, "message": message}})
                    return
                model = request.get("model") or "standin"
                if request.get("stream"):
                    self._stream(reply, model)
                else:
                    self._send_json(200, _message(reply, model))

            def _stream(self, reply: Reply, model: str) -> None:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                for name, data in _events(reply, model):
                    self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode("utf-8"))
                    self.wfile.flush()

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "ModelStandIn":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()


def _stop_reason(reply: Reply) -> str:
    if reply.stop_reason:
        return reply.stop_reason
    return "tool_use" if any(b["type"] == "tool_use" for b in reply.blocks) else "end_turn"


def _message(reply: Reply, model: str) -> dict[str, Any]:
    return {
        "id": "msg_standin", "type": "message", "role": "assistant", "model": model,
        "content": reply.blocks, "stop_reason": _stop_reason(reply), "stop_sequence": None,
        "usage": {"input_tokens": INPUT_TOKENS, "output_tokens": OUTPUT_TOKENS},
    }


def _events(reply: Reply, model: str):
    """The server-sent events of one streamed reply, as the Messages API sends them."""
    start = _message(Reply(), model)
    start["stop_reason"] = None
    start["usage"] = {"input_tokens": INPUT_TOKENS, "output_tokens": 1}
    yield "message_start", {"type": "message_start", "message": start}
    for index, block in enumerate(reply.blocks):
        if block["type"] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "text_delta", "text": block["text"]}}
        else:
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {**block, "input": {}}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "input_json_delta",
                                                    "partial_json": json.dumps(block["input"])}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": _stop_reason(reply), "stop_sequence": None},
                            "usage": {"output_tokens": OUTPUT_TOKENS}}
    yield "message_stop", {"type": "message_stop"}


class FileGate(Gate):
    """A gate opened by a file appearing: for a test that drives the stand-in from another process."""

    def __init__(self, path: str) -> None:
        super().__init__()
        self.path = path

    def wait(self) -> None:
        import os
        import time

        self.reached.set()
        deadline = time.monotonic() + GATE_TIMEOUT_S
        while not os.path.exists(self.path) and time.monotonic() < deadline:
            time.sleep(0.05)


def replies_from_json(items: list[dict[str, Any]]) -> list[Reply]:
    """Replies from a script file: [{"text": …, "tools": [{"name": …, "input": {…}}], "hold_until": path}]."""
    replies = []
    for item in items:
        reply = Reply()
        if item.get("text"):
            reply.text(item["text"])
        for tool in item.get("tools") or []:
            reply.tool(tool["name"], **tool.get("input", {}))
        if item.get("hold_until"):
            reply.held_by(FileGate(item["hold_until"]))
        replies.append(reply)
    return replies


def main(argv: list[str]) -> int:
    """`python3 backend/tests/model_standin.py [--script FILE]`: serve until SIGTERM.

    Prints the stand-in's address on its first line, for the process that drives it.
    """
    import argparse
    import signal
    import sys

    parser = argparse.ArgumentParser(description="A stand-in of the model API for tests.")
    parser.add_argument("--script", help="a JSON file with the replies of the main conversation")
    args = parser.parse_args(argv)
    standin = ModelStandIn()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            standin.script(*replies_from_json(json.load(f)))
    standin.start()
    print(standin.url, flush=True)
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    stopped.wait()
    standin.stop()
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv[1:]))
