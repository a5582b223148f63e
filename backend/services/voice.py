"""The voice channel ("/api/ws/voice") and the voice routes.

One session per socket. The socket's thread reads frames and never waits on an engine:
turns (a finished recording, a typed message, a choice) go to the session's worker
thread, which transcribes, asks the assistant and answers, one turn at a time. A
`cancel` abandons the turn being heard: its audio so far is dropped. It does not reach
the questions already asked (the board may cancel a barge-in while an earlier question
is still being answered, and that answer is still wanted), and it is not answered: the
user may still be talking.

History stays consistent whatever the socket does: the user's turn is stored when the
assistant starts on it and the reply when it is made, even if the socket has gone by
then, so a reconnected board finds the answer in the history. A spoken turn whose socket
went before it was transcribed is not started: the board never saw what was heard and,
finding nothing in the history, tells the user it was not answered.
"""

from __future__ import annotations

import json
import logging
import queue
import re
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

from backend.lib import settings, websocket
from backend.lib.errors import ApiError, BadRequest, Invalid
from backend.lib.voice import assistant, audio, engines, history
from backend.services.edge import Response
from backend.services.routes import route

log = logging.getLogger("brindle.voice")

SAY_MAX_CHARS = 4_000
PROGRESS_EVERY_S = 4.0
IDLE_PING_S = 30.0
# The longest single chunk accepted: one second at the capture's rate. The board sends
# 1,024 samples at a time.
CHUNK_MAX_SECONDS = 1
TURN_ID = re.compile(r"^v-[0-9a-f]{8}$")
# Engines are programs; a handful of sockets must not start dozens of them at once.
ENGINE_SLOTS = threading.BoundedSemaphore(2)
# A request waits for a slot, and then for its engine, no longer than the board waits for
# its answer: waiting past that only holds a thread for an answer nobody reads. The board
# abandons a transcription after 60 s, and calls a spoken reply done 8 s plus its reading
# time (13 characters a second) after asking for the audio.
TRANSCRIBE_LIMIT_S = 60.0
SPEAK_GRACE_S = 8.0
SPEAK_CHARS_PER_S = 13
ENGINES_BUSY = "the speech engines are busy with other requests — try again in a moment"

LOST_AUDIO = "audio arrived before the session started with a sample rate — it was dropped"


@contextmanager
def engine_slot(limit_s: float) -> Iterator[float]:
    """Holds an engine slot, waiting at most `limit_s` for one; yields the time left."""
    started = time.monotonic()
    if not ENGINE_SLOTS.acquire(timeout=limit_s):
        raise engines.SpeechError(ENGINES_BUSY)
    try:
        yield max(1.0, limit_s - (time.monotonic() - started))
    finally:
        ENGINE_SLOTS.release()


class Session:
    def __init__(self, conn: websocket.Connection, app, device: dict) -> None:
        self.conn = conn
        self.database = app.database
        self.device = device
        self.rate: int | None = None
        self.audio = bytearray()
        self.turn_notices: set[str] = set()
        self.session_notices: set[str] = set()
        self.jobs: queue.Queue = queue.Queue()
        self.gone = threading.Event()
        self.whisper_warm = False
        self.worker = threading.Thread(target=self._work, name="voice-turns", daemon=True)

    # --------------------------------------------------------------- sending

    def send(self, message: dict) -> None:
        try:
            self.conn.send_text(json.dumps(message, ensure_ascii=False))
        except OSError:
            self.gone.set()

    def error(self, message: str) -> None:
        self.send({"type": "error", "message": message})

    def notice_once(self, seen: set[str], message: str) -> None:
        if message not in seen:
            seen.add(message)
            self.send({"type": "notice", "message": message})

    # --------------------------------------------------------------- reading

    def serve(self) -> None:
        self.worker.start()
        try:
            self._read()
        finally:
            self.gone.set()
            self.jobs.put(None)

    def _read(self) -> None:
        while not self.conn.closed:
            try:
                opcode, payload = self.conn.receive(idle_timeout=IDLE_PING_S)
            except websocket.Timeout:
                if time.monotonic() - self.conn.last_heard > 2.5 * IDLE_PING_S:
                    self.conn.close(websocket.CLOSE_GOING_AWAY, "no answer to pings")
                    return
                try:
                    self.conn.ping()
                except OSError:
                    return
                continue
            except websocket.Closed:
                return
            except websocket.ProtocolError as problem:
                self.conn.close(problem.code, problem.reason)
                return
            except OSError:
                return
            if opcode == websocket.OP_BINARY:
                self._chunk(payload)
            else:
                self._control(payload.decode("utf-8"))

    def _chunk(self, data: bytes) -> None:
        if self.rate is None:
            self.notice_once(self.session_notices, LOST_AUDIO)
            return
        if len(data) % 2:
            self.notice_once(self.turn_notices, "an audio chunk had an odd number of bytes — it was dropped")
            return
        if len(data) > self.rate * 2 * CHUNK_MAX_SECONDS:
            self.notice_once(self.turn_notices, "an audio chunk longer than a second was dropped")
            return
        if len(self.audio) + len(data) > self.rate * 2 * audio.MAX_SECONDS:
            self.notice_once(self.turn_notices, "that turn ran past two minutes — only the first two are heard")
            return
        self.audio += data

    def _control(self, text: str) -> None:
        try:
            message = json.loads(text)
        except ValueError:
            message = None
        if not isinstance(message, dict) or not isinstance(message.get("type"), str):
            self.error("voice messages are JSON objects with a type")
            return
        kind = message["type"]
        turn = message.get("turn")
        if kind in ("end_of_turn", "say", "choice") and turn is not None and (
                not isinstance(turn, str) or not TURN_ID.match(turn)):
            self.error("that turn id is not one this board makes — the message was dropped")
            return
        if kind == "start":
            self._start(message.get("sample_rate"))
        elif kind == "end_of_turn":
            pcm, self.audio = bytes(self.audio), bytearray()
            self.turn_notices.clear()
            if self.rate is None:
                self.error("a turn ended before the session started with a sample rate")
                return
            self.jobs.put(("audio", pcm, self.rate))
        elif kind == "cancel":
            self.audio = bytearray()
            self.turn_notices.clear()
        elif kind in ("say", "choice"):
            said = message.get("text")
            if not isinstance(said, str) or not said.strip():
                self.error("there was nothing to send")
                return
            if len(said) > SAY_MAX_CHARS:
                self.error(f"that message is too long — {SAY_MAX_CHARS:,} characters at most")
                return
            self.jobs.put((kind, said.strip()))
        else:
            self.error(f"unknown voice message type: {kind[:40]}")

    def _start(self, rate: object) -> None:
        self.audio = bytearray()
        self.turn_notices.clear()
        if rate is None:
            self.rate = None
            return
        if isinstance(rate, bool) or not isinstance(rate, int) or rate not in audio.RATES:
            self.rate = None
            self.error(f"sample_rate must be one of {', '.join(map(str, audio.RATES))}")
            return
        self.rate = rate

    # --------------------------------------------------------------- turns

    def _work(self) -> None:
        while True:
            job = self.jobs.get()
            if job is None:
                return
            kind = job[0]
            try:
                if kind == "audio":
                    self._heard(job[1], job[2])
                elif kind == "say":
                    self._think(job[1])
                else:
                    self._choice(job[1])
            except Exception:
                log.exception("a voice turn failed")
                self.send({"type": "error", "message": "the assistant failed on its side — see the API log"})
            if self.gone.is_set():
                # The reply of the turn in hand is stored; turns queued behind it were
                # never started, so nothing of them is half kept.
                return

    def _heard(self, pcm: bytes, rate: int) -> None:
        if not pcm:
            self.send({"type": "transcript", "text": ""})
            return
        # whisper.cpp loads its model on its first run, which takes a while: the board
        # says "warming up" rather than leaving it looking stuck.
        warming = not self.whisper_warm and engines.whisper_setup(settings.load(self.database)) is not None
        self.whisper_warm = self.whisper_warm or warming
        self.send({"type": "state", "state": "warming_up" if warming else "transcribing"})
        try:
            with engine_slot(TRANSCRIBE_LIMIT_S) as left:
                result = engines.transcribe(self.database, pcm, rate,
                                            timeout=min(engines.STT_TIMEOUT_S, left))
        except engines.SpeechError as problem:
            self.send({"type": "error", "message": str(problem)})
            return
        if self.gone.is_set():
            # The board never saw what was heard: once reconnected it finds nothing of this
            # turn in the history and tells the user the question was never answered.
            # Answering it now would make that untrue, and a request to file a ticket,
            # asked again, would be filed twice.
            log.info("a spoken turn was dropped: its socket went while it was transcribed")
            return
        if result.notice:
            self.notice_once(self.session_notices, result.notice)
        self.send({"type": "transcript", "text": result.text})
        if result.text:
            self._think(result.text)

    def _choice(self, text: str) -> None:
        offer = history.open_offer(self.database)
        if offer is None or text not in offer[1]:
            self.send({"type": "error", "message": "that is not one of the choices on offer — ask again"})
            return
        turn_id, _options, pending = offer
        if not history.take_answer(self.database, turn_id, text):
            self.send({"type": "error", "message": "that question was already answered"})
            return
        self._think(text, pending=pending, choice=True)

    def _think(self, text: str, *, pending: dict | None = None, choice: bool = False) -> None:
        before = history.recent(self.database, assistant.CONTEXT_TURNS)
        history.add(self.database, "you", text)
        self.send({"type": "state", "state": "thinking"})
        done = threading.Event()

        def tick() -> None:
            while not done.wait(PROGRESS_EVERY_S):
                self.send({"type": "progress"})

        ticker = threading.Thread(target=tick, name="voice-progress", daemon=True)
        ticker.start()
        try:
            reply = assistant.answer_choice(self.database, text, pending) if choice else None
            if reply is None:
                reply = assistant.respond(self.database, before, text)
        except assistant.AssistantError as problem:
            self.send({"type": "error", "message": str(problem)})
            return
        finally:
            done.set()
        history.add(self.database, "brindle", reply.text, options=reply.options, kind=reply.kind,
                    pending=reply.pending)
        if reply.options:
            self.send({"type": "choices", "options": reply.options})
        message = {"type": "reply", "text": reply.text}
        if reply.kind:
            message["kind"] = reply.kind
        self.send(message)


def handshake(app, request):
    """The voice channel's handshake: any paired device may talk to the assistant."""
    from backend.services import logsocket

    return logsocket.upgrade(app, request, "the voice channel",
                             lambda app, conn, _token, device: Session(conn, app, device).serve())


# ------------------------------------------------------------------ routes


def _speech_failure(problem: engines.SpeechError) -> ApiError:
    text = str(problem)
    status = 504 if text in (engines.STT_SLOW, engines.TTS_SLOW) else 503
    return ApiError(text, status)


@route("GET", "/api/voice/history")
def get_history(request):
    # The API's own whole-number reading refuses what int() or SQLite cannot take (a
    # superscript digit, a number past SQLite's integers) with a 400, not a 500.
    before = request.int_arg("before", None)
    if before is not None and before < 0:
        raise BadRequest("before must be a turn id")
    return history.page(request.app.database, before, request.int_arg("limit", history.PAGE_SIZE))


@route("DELETE", "/api/voice/history")
def delete_history(request):
    return history.clear(request.app.database)


@route("POST", "/api/voice/transcribe")
def post_transcribe(request):
    data = request.body()
    try:
        rate, pcm = audio.parse_wav(data)
    except audio.AudioError as problem:
        raise Invalid(str(problem)) from None
    try:
        with engine_slot(TRANSCRIBE_LIMIT_S) as left:
            result = engines.transcribe(request.app.database, pcm, rate,
                                        timeout=min(engines.STT_TIMEOUT_S, left))
    except engines.SpeechError as problem:
        raise _speech_failure(problem) from None
    answer = {"text": result.text, "engine": result.engine}
    if result.notice:
        answer["notice"] = result.notice
    return answer


@route("POST", "/api/voice/speak")
def post_speak(request):
    body = request.json()
    text = body.get("text") if isinstance(body, dict) else None
    if not isinstance(text, str) or not text.strip():
        raise Invalid("text must be non-empty text")
    if len(text) > engines.SPEAK_MAX_CHARS:
        raise Invalid(f"text is too long to speak — {engines.SPEAK_MAX_CHARS:,} characters at most")
    try:
        with engine_slot(SPEAK_GRACE_S + len(text) / SPEAK_CHARS_PER_S) as left:
            speech = engines.speak(request.app.database, text, timeout=min(engines.TTS_TIMEOUT_S, left))
    except engines.SpeechError as problem:
        raise _speech_failure(problem) from None
    return Response(200, speech.audio, speech.content_type,
                    {"Cache-Control": "no-store", "X-Brindle-Engine": speech.engine})
