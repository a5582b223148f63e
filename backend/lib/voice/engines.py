"""Speech-to-text and text-to-speech on the machine running the API.

Speech-to-text: "whisper" runs whisper.cpp's command-line program when it and the
chosen model are installed, otherwise Debian's pocketsphinx (and says so); "openai"
posts to the OpenAI transcription API with the stored key. Text-to-speech ("local"):
piper when it and the chosen voice are installed, otherwise espeak-ng, encoded to Ogg
Opus by opusenc. Each result names the engine that produced it; nothing pretends.

Every program runs from an argument list with its standard input from us or the null
device, in a process group of its own that a time limit ends. Text and
audio reach the programs through standard input or through files this module names,
never as options.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid
from dataclasses import dataclass
from pathlib import Path

from backend.lib import config, db, settings
from backend.lib.voice import audio

STT_TIMEOUT_S = 60.0
TTS_TIMEOUT_S = 30.0
SPEAK_MAX_CHARS = 10_000
OPENAI_BASE = "https://api.openai.com/v1"
OPENAI_MODEL = "whisper-1"
WHISPER_PROGRAMS = ("whisper-cli", "whisper-cpp", "whisper.cpp")
ESPEAK_RATE_WPM = "165"

POCKETSPHINX_NOTICE = ("whisper is not installed on the machine running Brindle — using pocketsphinx,"
                       " which understands less")
NO_STT = ("no speech-to-text engine is installed on the machine running Brindle — install whisper.cpp"
          " or pocketsphinx, or choose OpenAI in Settings")
NO_TTS = ("no text-to-speech engine is installed on the machine running Brindle — install piper, or"
          " espeak-ng with opus-tools, or choose the browser's voice in Settings")
STT_SLOW = "transcription took too long — the recording is gone, sorry; try a shorter one"
TTS_SLOW = "speaking took too long — the reply is written above"


class SpeechError(Exception):
    """A speech engine failed; the message is for the user."""


@dataclass
class Transcript:
    text: str
    engine: str
    notice: str | None = None


@dataclass
class Speech:
    audio: bytes
    engine: str
    content_type: str = "audio/ogg; codecs=opus"


def _which(name: str) -> str | None:
    return shutil.which(name)


def models_dir() -> Path:
    return config.data_dir() / "models"


def voices_dir() -> Path:
    return config.data_dir() / "voices"


def run(argv: list[str], *, stdin: bytes | None = None, timeout: float,
        slow: str = "the engine took too long", cwd: str | None = None) -> bytes:
    """Runs a program to completion and returns its standard output.

    The program leads a process group of its own, so a time limit ends it and whatever
    it started. A non-zero exit is an error naming the program and the last line it
    wrote to standard error.
    """
    process = subprocess.Popen(
        argv, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, cwd=cwd)
    result: dict[str, bytes] = {}

    def communicate() -> None:
        out, err = process.communicate(stdin)
        result["out"], result["err"] = out, err

    reader = threading.Thread(target=communicate, daemon=True)
    reader.start()
    deadline = time.monotonic() + timeout
    while reader.is_alive():
        reader.join(0.05)
        if time.monotonic() > deadline:
            _kill(process)
            reader.join(5)
            raise SpeechError(slow)
    if process.returncode != 0:
        last = (result.get("err") or b"").decode("utf-8", "replace").strip().splitlines()
        detail = last[-1][:200] if last else f"exit status {process.returncode}"
        raise SpeechError(f"{Path(argv[0]).name} failed: {detail}")
    return result.get("out", b"")


def _kill(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass


# ------------------------------------------------------------------ speech-to-text


def whisper_setup(values: dict) -> tuple[str, Path] | None:
    program = next((p for p in map(_which, WHISPER_PROGRAMS) if p), None)
    model = models_dir() / f"ggml-{values.get('whisper_model') or 'small'}.bin"
    if program and model.is_file():
        return program, model
    return None


def transcribe(database: db.Database, pcm: bytes, rate: int, *, timeout: float | None = None) -> Transcript:
    """What was said in `pcm` (16-bit mono at `rate`), by the engine the settings choose."""
    timeout = STT_TIMEOUT_S if timeout is None else timeout
    values = settings.load(database)
    if values.get("stt_engine") == "openai":
        return _openai(database, values, audio.wav_bytes(pcm, rate), timeout)
    pcm16 = audio.resample(pcm, rate)
    whisper = whisper_setup(values)
    with tempfile.TemporaryDirectory(prefix="brindle-stt-") as scratch:
        path = Path(scratch) / "turn.wav"
        path.write_bytes(audio.wav_bytes(pcm16, audio.ENGINE_RATE))
        if whisper is not None:
            program, model = whisper
            out = run([program, "-m", str(model), "-f", str(path), "-nt", "-np", "-l", "en"],
                      timeout=timeout, slow=STT_SLOW)
            return Transcript(_clean(out), "whisper")
        sphinx = _which("pocketsphinx_continuous")
        if sphinx is None:
            raise SpeechError(NO_STT)
        out = run([sphinx, "-infile", str(path), "-logfn", os.devnull],
                  timeout=timeout, slow=STT_SLOW)
        return Transcript(_clean(out), "pocketsphinx", POCKETSPHINX_NOTICE)


def _clean(out: bytes) -> str:
    text = " ".join(out.decode("utf-8", "replace").split())
    # whisper.cpp marks silence and noise in brackets rather than saying nothing.
    if text.startswith("[") and text.endswith("]"):
        return ""
    return text


def openai_base(values: dict) -> str:
    base = values.get("openai_base_url")
    return (base if isinstance(base, str) and base.startswith(("http://", "https://")) else OPENAI_BASE).rstrip("/")


def _openai(database: db.Database, values: dict, wav: bytes, timeout: float) -> Transcript:
    key = settings.get_secret(database, settings.OPENAI_KEY)
    if not key:
        raise SpeechError("no OpenAI key is stored — add one in Settings, or choose whisper")
    boundary = uuid.uuid4().hex
    parts = [
        f'--{boundary}\r\nContent-Disposition: form-data; name="model"\r\n\r\n{OPENAI_MODEL}\r\n'.encode(),
        f'--{boundary}\r\nContent-Disposition: form-data; name="response_format"\r\n\r\njson\r\n'.encode(),
        (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="turn.wav"\r\n'
         "Content-Type: audio/wav\r\n\r\n").encode() + wav + b"\r\n",
        f"--{boundary}--\r\n".encode(),
    ]
    request = urllib.request.Request(
        openai_base(values) + "/audio/transcriptions", data=b"".join(parts), method="POST",
        headers={"Authorization": f"Bearer {key}", "Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.loads(response.read())
    except urllib.error.HTTPError as error:
        detail = ""
        try:
            detail = json.loads(error.read()).get("error", {}).get("message", "")
        except (ValueError, AttributeError, OSError):
            pass
        raise SpeechError(f"OpenAI answered {error.code}{': ' + detail if detail else ''}") from None
    except TimeoutError:
        raise SpeechError(STT_SLOW) from None
    except (urllib.error.URLError, OSError, ValueError) as error:
        raise SpeechError(f"could not reach OpenAI: {getattr(error, 'reason', error)}") from None
    text = answer.get("text") if isinstance(answer, dict) else None
    return Transcript(" ".join(str(text or "").split()), "openai")


# ------------------------------------------------------------------ text-to-speech


def piper_setup(values: dict) -> tuple[str, Path] | None:
    program = _which("piper")
    voice = voices_dir() / f"{values.get('piper_voice') or 'en_US-lessac-medium'}.onnx"
    if program and voice.is_file():
        return program, voice
    return None


def tts_engine(values: dict) -> str | None:
    """"piper", "espeak-ng" or None: what `speak` would use now."""
    if _which("opusenc") is None:
        return None
    if piper_setup(values) is not None:
        return "piper"
    return "espeak-ng" if _which("espeak-ng") else None


def speak(database: db.Database, text: str, *, timeout: float | None = None) -> Speech:
    """`text` spoken as Ogg Opus."""
    timeout = TTS_TIMEOUT_S if timeout is None else timeout
    values = settings.load(database)
    engine = tts_engine(values)
    if engine is None:
        raise SpeechError(NO_TTS)
    opusenc = _which("opusenc")
    assert opusenc is not None
    started = time.monotonic()
    text_bytes = text.encode("utf-8")
    if engine == "piper":
        program, voice = piper_setup(values)  # type: ignore[misc]
        with tempfile.TemporaryDirectory(prefix="brindle-tts-") as scratch:
            wav_path = Path(scratch) / "reply.wav"
            run([program, "--model", str(voice), "--output_file", str(wav_path)], stdin=text_bytes,
                timeout=timeout, slow=TTS_SLOW)
            wav = wav_path.read_bytes()
    else:
        # With no text argument espeak-ng reads standard input, so the reply can never
        # be taken for one of its options.
        wav = run([_which("espeak-ng") or "espeak-ng", "--stdout", "-s", ESPEAK_RATE_WPM], stdin=text_bytes,
                  timeout=timeout, slow=TTS_SLOW)
    left = max(1.0, timeout - (time.monotonic() - started))
    ogg = run([opusenc, "--quiet", "-", "-"], stdin=wav, timeout=left, slow=TTS_SLOW)
    return Speech(ogg, engine)
