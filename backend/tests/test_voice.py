"""The voice channel and routes against the real server, real SQLite and real engines.

Speech is made with espeak-ng and heard by pocketsphinx, both real programs. The
OpenAI transcription service cannot be reached from here: a small local HTTP server
named as such answers in its place. Claude Code is the version pinned in
backend/tests/agents, run for real against the model stand-in (model_standin.py).
"""

from __future__ import annotations

import json
import struct
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from backend.lib.voice import assistant, audio, engines
from backend.services import mcp
from backend.services import voice as voice_service
from backend.tests.apiclient import TOKEN, Server, WebSocketClient
from model_standin import ModelStandIn, call, say

WAIT_S = 60.0
CLAUDE = Path(__file__).resolve().parent / "agents" / "node_modules" / ".bin" / "claude"


@pytest.fixture()
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("PUBLIC_URL", raising=False)
    # No coding agent here: the built-in assistant answers.
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    running = Server()
    yield running
    running.close()


def git_repo(path: Path) -> Path:
    path.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(path)], check=True)
    return path


class Voice:
    """The board's side of /api/ws/voice: JSON messages and PCM chunks."""

    def __init__(self, server: Server) -> None:
        self.ws = WebSocketClient(server.port, "/api/ws/voice", ["brindle.v1", f"brindle.token.{TOKEN}"])
        assert self.ws.status == 101
        self.ws.sock.settimeout(WAIT_S)

    def send(self, **message) -> None:
        self.ws.send_text(json.dumps(message))

    def pcm(self, data: bytes) -> None:
        self.ws.send(0x2, data)

    def next(self) -> dict:
        opcode, payload = self.ws.receive()
        while opcode == 0x9:  # the server's keep-alive ping
            opcode, payload = self.ws.receive()
        assert opcode == 0x1, (opcode, payload)
        return json.loads(payload)

    def until(self, kind: str) -> tuple[dict, list[dict]]:
        """Messages up to and including the first of `kind`."""
        seen = []
        while True:
            message = self.next()
            seen.append(message)
            if message["type"] == kind:
                return message, seen

    def close(self) -> None:
        self.ws.close()


def spoken(text: str, rate: int) -> bytes:
    """`text` said by espeak-ng, as 16-bit mono PCM at `rate` (resampled by sox)."""
    wav = subprocess.run(["espeak-ng", "--stdout", "-s", "140"], input=text.encode(), capture_output=True,
                         check=True).stdout
    raw = subprocess.run(["sox", "-t", "wav", "-", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16",
                          "-c", "1", "-"], input=wav, capture_output=True, check=True).stdout
    silence = bytes(rate // 2 * 2)
    return silence + raw + silence


def history(server: Server, **query) -> dict:
    suffix = "&".join(f"{k}={v}" for k, v in query.items())
    answer = server.get("/api/voice/history" + (f"?{suffix}" if suffix else ""))
    assert answer.status == 200, answer
    return answer.json


def wait_for(condition, what: str):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_features_say_voice(server):
    assert server.get("/api/features").json["voice"] is True


def test_say_gets_a_markdown_reply_and_both_turns_are_kept(server):
    review = server.ticket(title="Retry flaky uploads")
    server.force(review["id"], status="in_review")
    voice = Voice(server)
    voice.send(type="start")
    voice.send(type="say", text="What is in review?", turn="v-0badcafe")
    reply, seen = voice.until("reply")
    assert {"type": "state", "state": "thinking"} in seen
    assert f"#{review['id']} Retry flaky uploads" in reply["text"]
    turns = history(server)["turns"]
    assert [(t["who"], t["text"]) for t in turns] == [("you", "What is in review?"), ("brindle", reply["text"])]
    voice.close()


def test_choices_come_before_their_reply_and_only_one_can_be_taken(server, tmp_path):
    git_repo(tmp_path / "code" / "app")
    git_repo(tmp_path / "code" / "site")
    voice = Voice(server)
    voice.send(type="start")
    voice.send(type="say", text='file a ticket "Add a dark theme"')
    choices, _ = voice.until("choices")
    assert choices["options"] == ["app", "site"]
    reply = voice.next()
    assert reply["type"] == "reply" and "Which repository" in reply["text"]
    voice.send(type="choice", text="site", turn="v-00000001")
    filed, _ = voice.until("reply")
    assert "Add a dark theme" in filed["text"]
    tickets = server.get("/api/tickets").json["tickets"]
    assert [(t["title"], Path(t["repo_path"]).name) for t in tickets] == [("Add a dark theme", "site")]
    # The offer is answered: a second choice is refused and files nothing.
    voice.send(type="choice", text="app")
    refused, _ = voice.until("error")
    assert "not one of the choices" in refused["message"]
    turns = history(server)["turns"]
    assert turns[1]["options"] == ["app", "site"] and turns[1]["answer"] == "site"
    assert len(server.get("/api/tickets").json["tickets"]) == 1
    voice.close()


def test_history_pages_back_fifty_turns_at_a_time(server):
    from backend.lib.voice import history as store

    for index in range(120):
        store.add(server.database, "you" if index % 2 == 0 else "brindle", f"turn {index}")
    latest = history(server)
    assert len(latest["turns"]) == 50 and latest["has_more"] is True
    assert latest["turns"][-1]["text"] == "turn 119"
    earlier = history(server, before=latest["turns"][0]["id"], limit=50)
    assert earlier["turns"][-1]["text"] == "turn 69" and earlier["has_more"] is True
    first = history(server, before=earlier["turns"][0]["id"], limit=50)
    assert [t["text"] for t in first["turns"]][:2] == ["turn 0", "turn 1"] and first["has_more"] is False
    assert server.delete("/api/voice/history").status == 200
    assert history(server) == {"turns": [], "has_more": False}


@pytest.mark.parametrize("before, status", [
    ("²", 400),  # a digit to str.isdigit, but not to int()
    ("9" * 20, 400),  # past SQLite's integers
    ("-3", 400),  # turn ids are positive
    ("three", 400),
    ("999999999999999", 200),  # as large as the API's whole numbers go: every turn is older
    ("", 200),  # no bound: the newest page
])
def test_history_paging_refuses_what_is_not_a_turn_id(server, before, status):
    from backend.lib.voice import history as store

    store.add(server.database, "you", "hello")
    answer = server.get(f"/api/voice/history?before={urllib.parse.quote(before)}")
    assert answer.status == status, answer
    if status == 200:
        assert [t["text"] for t in answer.json["turns"]] == ["hello"]


def test_a_question_whose_socket_dropped_is_answered_into_the_history(server):
    voice = Voice(server)
    voice.send(type="start")
    voice.send(type="say", text="what is blocked")
    voice.close()  # gone before the reply could be sent
    turns = wait_for(lambda: len(history(server)["turns"]) == 2 and history(server)["turns"], "the stored reply")
    assert turns[0]["text"] == "what is blocked" and turns[1]["text"] == "Nothing is blocked."
    again = Voice(server)
    again.send(type="start")
    again.send(type="say", text="what is blocked")
    reply, _ = again.until("reply")
    assert reply["text"] == "Nothing is blocked."
    again.close()


def test_bad_input_is_answered_and_leaves_the_history_alone(server):
    voice = Voice(server)
    cases = [
        # audio before the session knows its rate
        (lambda: voice.pcm(b"\x00\x01" * 100), "notice", "before the session started"),
        (lambda: voice.send(type="start", sample_rate=12345), "error", "sample_rate must be one of"),
        (lambda: voice.ws.send_text("not json"), "error", "JSON objects"),
        (lambda: voice.send(type="shout"), "error", "unknown voice message type"),
        (lambda: voice.send(type="say", text="x" * 100_000), "error", "too long"),
        (lambda: voice.send(type="say", text="hi", turn="v-1; rm"), "error", "turn id"),
        (lambda: voice.send(type="choice", text="app"), "error", "not one of the choices"),
    ]
    for act, kind, words in cases:
        act()
        message = voice.next()
        assert message["type"] == kind and words in message["message"], (words, message)
    voice.send(type="start", sample_rate=16000)
    voice.pcm(b"\x00" * 3)  # an odd number of bytes cannot be 16-bit samples
    assert "odd number" in voice.next()["message"]
    voice.pcm(b"\x00" * (16000 * 2 + 2))  # more than a second in one chunk
    assert "longer than a second" in voice.next()["message"]
    assert history(server)["turns"] == []
    # Text that is not UTF-8 breaks the protocol: the channel closes with 1007.
    voice.ws.send(0x1, b"\xff\xfe")
    assert voice.ws.close_code() == 1007
    voice.close()


@pytest.fixture()
def slow_engine(tmp_path, monkeypatch):
    """A speech-to-text program that never answers, first on PATH; its pid is recorded."""
    bin_dir = tmp_path / "slow-bin"
    bin_dir.mkdir()
    pid_file = tmp_path / "engine.pid"
    script = bin_dir / "pocketsphinx_continuous"
    script.write_text(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 300\n")
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    return pid_file


def _running(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().split()[2]
    except OSError:
        return False
    return state != "Z"


@pytest.fixture()
def held_engine(tmp_path, monkeypatch):
    """A speech-to-text program, first on PATH, that hears "what is blocked" once the test
    lets it answer (by creating the returned file)."""
    bin_dir = tmp_path / "held-bin"
    bin_dir.mkdir()
    running, go = tmp_path / "engine.running", tmp_path / "engine.go"
    script = bin_dir / "pocketsphinx_continuous"
    script.write_text(f"#!/bin/sh\ntouch {running}\nwhile [ ! -e {go} ]; do sleep 0.05; done\n"
                      "echo what is blocked\n")
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    return running, go


def hold_a_spoken_turn(voice, running):
    """Speaks a turn and waits until the held engine is transcribing it."""
    voice.send(type="start", sample_rate=16000)
    voice.pcm(bytes(3200))
    voice.send(type="end_of_turn", turn="v-12345678")
    assert voice.next() == {"type": "state", "state": "transcribing"}
    wait_for(running.exists, "the engine")


def test_cancel_drops_the_turn_being_heard_and_not_an_earlier_question(server, held_engine):
    running, go = held_engine
    voice = Voice(server)
    hold_a_spoken_turn(voice, running)
    # The user starts another turn, then gives it up (a barge-in, or muting mid-sentence).
    voice.pcm(bytes(3200))
    voice.send(type="cancel")
    go.touch()
    transcript, seen = voice.until("transcript")
    assert transcript["text"] == "what is blocked"
    reply, later = voice.until("reply")
    assert reply["text"] == "Nothing is blocked."
    # A cancel is not answered with "listening": the board may still be hearing the user.
    assert all(m["type"] != "state" or m["state"] != "listening" for m in seen + later)
    # The cancelled turn's audio is gone: ending a turn now sends nothing to the engine.
    voice.send(type="end_of_turn")
    assert voice.until("transcript")[0]["text"] == ""
    voice.send(type="say", text="what is blocked")
    assert voice.until("reply")[0]["text"] == "Nothing is blocked."
    voice.close()


def test_a_spoken_question_whose_socket_went_while_it_was_transcribed_is_not_answered(
        server, held_engine, monkeypatch):
    # The board never saw what was heard, so after reconnecting it finds nothing in the
    # history and tells the user the question was never answered; answering it anyway
    # would make that untrue, and "file a ticket", asked again, would be filed twice.
    running, go = held_engine
    sessions = []
    serve = voice_service.Session.serve
    monkeypatch.setattr(voice_service.Session, "serve", lambda self: (sessions.append(self), serve(self)))
    voice = Voice(server)
    hold_a_spoken_turn(voice, running)
    voice.close()
    [session] = sessions
    wait_for(session.gone.is_set, "the socket to be gone")
    go.touch()
    session.worker.join(WAIT_S)
    assert not session.worker.is_alive()
    assert history(server)["turns"] == []


def test_a_request_waits_for_an_engine_no_longer_than_the_board_waits_for_it(server, monkeypatch):
    monkeypatch.setattr(voice_service, "SPEAK_GRACE_S", 0.2)
    monkeypatch.setattr(voice_service, "TRANSCRIBE_LIMIT_S", 0.2)
    wav = audio.wav_bytes(bytes(3200), 16000)
    held = 0
    try:
        while voice_service.ENGINE_SLOTS.acquire(blocking=False):  # every slot busy
            held += 1
        speak = server.post("/api/voice/speak", {"text": "hello"})
        heard = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
    finally:
        for _ in range(held):
            voice_service.ENGINE_SLOTS.release()
    assert held == 2
    for answer in (speak, heard):
        assert answer.status == 503 and answer.detail == voice_service.ENGINES_BUSY, answer
    assert server.post("/api/voice/speak", {"text": "hello"}).status == 200


def test_an_engine_that_hangs_meets_the_time_limit(server, slow_engine, monkeypatch):
    monkeypatch.setattr(engines, "STT_TIMEOUT_S", 1.0)
    voice = Voice(server)
    voice.send(type="start", sample_rate=16000)
    voice.pcm(bytes(3200))
    voice.send(type="end_of_turn")
    error, _ = voice.until("error")
    assert error["message"] == engines.STT_SLOW
    assert not _running(int(slow_engine.read_text()))
    assert history(server)["turns"] == []
    voice.close()


def test_a_spoken_question_is_transcribed_and_answered(server):
    voice = Voice(server)
    voice.send(type="start", sample_rate=48000)
    pcm = spoken("what is blocked", 48000)
    for start in range(0, len(pcm), 2048):
        voice.pcm(pcm[start:start + 2048])
    voice.send(type="end_of_turn", turn="v-abcdef01")
    transcript, seen = voice.until("transcript")
    assert "blocked" in transcript["text"]
    assert any(m["type"] == "notice" and "pocketsphinx" in m["message"] for m in seen)
    reply, seen = voice.until("reply")
    assert reply["text"] == "Nothing is blocked."
    # The fallback is said once per session, not once per turn.
    for start in range(0, len(pcm), 2048):
        voice.pcm(pcm[start:start + 2048])
    voice.send(type="end_of_turn")
    _, seen = voice.until("reply")
    assert all(m["type"] != "notice" for m in seen)
    voice.close()


def test_transcribe_takes_a_wav_at_the_capture_rate(server):
    wav = audio.wav_bytes(spoken("what is blocked", 44100), 44100)
    answer = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
    assert answer.status == 200, answer
    assert "blocked" in answer.json["text"] and answer.json["engine"] == "pocketsphinx"
    assert "pocketsphinx" in answer.json["notice"]


def test_a_two_minute_dictation_at_48_khz_is_not_refused_for_size(server):
    wav = audio.wav_bytes(bytes(120 * 48000 * 2), 48000)
    answer = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
    assert answer.status == 200, answer
    assert answer.json["text"] == ""


@pytest.mark.parametrize("mangle, status, words", [
    # a data chunk claiming more than the file holds is read to the end of the file
    (lambda wav: wav[:40] + struct.pack("<I", 0x7FFFFFF0) + wav[44:], 200, None),
    # 24-bit samples are not what the capture sends
    (lambda wav: wav[:34] + struct.pack("<H", 24) + wav[36:], 422, "16-bit PCM"),
    (lambda wav: b"RIFX" + wav[4:], 422, "not a WAV"),
    (lambda wav: wav[:24] + struct.pack("<I", 12345) + wav[28:], 422, "12345 Hz"),
])
def test_wav_headers_are_checked_against_the_samples(server, mangle, status, words):
    wav = mangle(audio.wav_bytes(bytes(16000), 16000))
    answer = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
    assert answer.status == status, answer
    if words:
        assert words in answer.detail


def test_speak_answers_ogg_opus_from_the_local_engine(server):
    answer = server.post("/api/voice/speak", {"text": "Two tickets are waiting for your review."})
    assert answer.status == 200, answer
    assert answer.raw[:4] == b"OggS" and b"OpusHead" in answer.raw[:100]
    assert answer.headers["content-type"] == "audio/ogg; codecs=opus"
    assert answer.headers["x-brindle-engine"] == "espeak-ng"
    assert server.post("/api/voice/speak", {"text": "  "}).status == 422
    assert server.post("/api/voice/speak", {"text": "a" * 10_001}).status == 422


def test_speak_without_an_engine_says_what_to_install(server, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    answer = server.post("/api/voice/speak", {"text": "hello"})
    assert answer.status == 503 and answer.detail == engines.NO_TTS
    wav = audio.wav_bytes(bytes(3200), 16000)
    answer = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
    assert answer.status == 503 and answer.detail == engines.NO_STT


class OpenAiStandIn(BaseHTTPRequestHandler):
    """MOCK of OpenAI's transcription endpoint (unreachable from this machine)."""

    seen: list[tuple[str, str, bytes]] = []

    def do_POST(self):  # noqa: N802 - the standard library's name
        body = self.rfile.read(int(self.headers["Content-Length"]))
        OpenAiStandIn.seen.append((self.path, self.headers.get("Authorization", ""), body))
        payload = json.dumps({"text": "what is in review"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


def test_openai_gets_the_recording_with_the_stored_key(server):
    stand_in = ThreadingHTTPServer(("127.0.0.1", 0), OpenAiStandIn)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    try:
        key = "sk-test-" + "k" * 24
        assert server.put("/api/settings/openai-key", {"api_key": key}).status == 200
        assert server.put("/api/settings", {
            "stt_engine": "openai", "openai_base_url": f"http://127.0.0.1:{stand_in.server_address[1]}/v1"}).status == 200
        wav = audio.wav_bytes(bytes(3200), 16000)
        answer = server.post("/api/voice/transcribe", raw=wav, headers={"Content-Type": "audio/wav"})
        assert answer.json == {"text": "what is in review", "engine": "openai"}
        path, authorization, body = OpenAiStandIn.seen[-1]
        assert path == "/v1/audio/transcriptions" and authorization == f"Bearer {key}"
        assert b'name="model"\r\n\r\nwhisper-1' in body and wav in body
    finally:
        stand_in.shutdown()
        stand_in.server_close()



def test_with_claude_code_installed_the_assistant_runs_it_with_only_the_ticket_tools(server, tmp_path, monkeypatch):
    # MOCK of Claude Code (it needs its service, which this machine cannot reach): a
    # program on PATH that records how it was run and answers with a choice line.
    bin_dir = tmp_path / "agent-bin"
    bin_dir.mkdir()
    record = tmp_path / "claude-run.json"
    stand_in = bin_dir / "claude"
    stand_in.write_text(
        "#!/usr/bin/python3\n"
        "import json, os, stat, sys\n"
        "argv = sys.argv[1:]\n"
        "config = argv[argv.index('--mcp-config') + 1]\n"
        "mode = stat.S_IMODE(os.stat(config).st_mode)\n"
        f"json.dump({{'argv': argv, 'stdin': sys.stdin.read(), 'mode': mode, 'cwd': os.getcwd(),"
        f" 'config': json.load(open(config))}}, open({str(record)!r}, 'w'))\n"
        "print('Two tickets are in review.\\nCHOICES: open the first | leave it')\n")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    voice = Voice(server)
    voice.send(type="start")
    voice.send(type="say", text="what is in review")
    choices, _ = voice.until("choices")
    reply = voice.next()
    assert choices["options"] == ["open the first", "leave it"]
    assert reply == {"type": "reply", "text": "Two tickets are in review."}
    run = json.loads(record.read_text())
    argv = run["argv"]
    assert argv[0] == "-p" and "--strict-mcp-config" in argv
    allowed = argv[argv.index("--allowedTools") + 1].split(",")
    assert allowed == [f"mcp__brindle__{name}" for name in ("list_tickets", "create_ticket", "update_ticket", "create_prd")]
    # Every built-in tool is off, including any a later version of the CLI adds.
    assert argv[argv.index("--tools") + 1] == "" and "--disallowedTools" not in argv
    # It runs in a directory of its own, gone afterwards: not beside the token and the database.
    cwd = Path(run["cwd"])
    assert cwd != tmp_path / ".brindle" and tmp_path / ".brindle" not in cwd.parents
    assert cwd.parent.name.startswith("brindle-voice-") and not cwd.parent.exists()
    assert Path(argv[argv.index("--mcp-config") + 1]).parent != cwd
    # The device token travels in a file only this user can read, never on the command line.
    assert run["mode"] == 0o600 and not any(TOKEN in arg for arg in argv)
    assert run["config"]["mcpServers"]["brindle"]["headers"]["Authorization"] == f"Bearer {TOKEN}"
    assert run["stdin"].rstrip().endswith("User: what is in review\nAssistant:")
    voice.close()


def test_claude_code_itself_is_offered_only_the_ticket_tools_and_none_of_its_own(server, tmp_path, monkeypatch):
    # The real CLI, against the model stand-in and the real MCP server: what the model is
    # offered is what the options above really do, whatever tools this version has.
    assert CLAUDE.exists(), "the coding CLIs are missing: scripts/setup installs them into backend/tests/agents"
    bin_dir = tmp_path / "agent-bin"
    bin_dir.mkdir()
    (bin_dir / "claude").symlink_to(CLAUDE)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    tools = mcp.McpServer(0, server.database)
    threading.Thread(target=tools.serve_forever, daemon=True).start()
    monkeypatch.setenv("BRINDLE_MCP_PORT", str(tools.server_address[1]))
    marker = tmp_path / ".brindle" / "written-by-the-assistant"
    try:
        with ModelStandIn() as model:
            for key, value in model.claude_env().items():
                monkeypatch.setenv(key, value)
            model.script(call("Bash", command=f"touch {marker}"),
                         call("mcp__brindle__list_tickets", status="in_review"),
                         say("Nothing is waiting for your review."))
            voice = Voice(server)
            voice.send(type="start")
            voice.send(type="say", text="what is in review")
            reply, _ = voice.until("reply")
            voice.close()
    finally:
        tools.shutdown()
        tools.server_close()
    assert reply["text"] == "Nothing is waiting for your review."
    ticket_tools = {f"mcp__brindle__{name}" for name in assistant.MCP_TOOLS}
    offered = {tool["name"] for request in model.main_requests for tool in request["tools"]}
    # Besides the ticket tools only the CLI's inert placeholder ("never call this tool");
    # with built-in tools refused by name, this version still offered Skill, ToolSearch,
    # Workflow and more.
    assert ticket_tools <= offered and offered - ticket_tools <= {"DeferredToolPlaceholder"}, offered
    # The shell the model asked for anyway did not run; the ticket tool did, for real.
    assert not marker.exists()
    assert '{"tickets":[],"total":0}' in model.texts(model.main_requests[-1])


def test_whisper_runs_when_installed_and_warms_up_once_per_session(server, tmp_path, monkeypatch):
    # MOCK of whisper.cpp's program (Debian does not package it): it checks how it was
    # run and says what it heard.
    bin_dir = tmp_path / "whisper-bin"
    bin_dir.mkdir()
    program = bin_dir / "whisper-cli"
    program.write_text(
        "#!/bin/sh\n"
        '[ "$1" = -m ] && [ -f "$2" ] && [ "$3" = -f ] && [ -f "$4" ] || exit 3\n'
        "echo ' What is blocked?'\n")
    program.chmod(0o755)
    models = tmp_path / ".brindle" / "models"
    models.mkdir(parents=True)
    (models / "ggml-small.bin").write_bytes(b"model")
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    voice = Voice(server)
    voice.send(type="start", sample_rate=16000)
    states = []
    for _ in range(2):
        voice.pcm(bytes(3200))
        voice.send(type="end_of_turn")
        transcript, seen = voice.until("transcript")
        states.append([m["state"] for m in seen if m["type"] == "state"])
        assert transcript["text"] == "What is blocked?"
        assert all(m["type"] != "notice" for m in seen)
        voice.until("reply")
    assert states == [["warming_up"], ["transcribing"]]
    voice.close()
