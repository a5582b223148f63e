"""Audio as the voice channel receives it: 16-bit mono PCM, WAV files, and resampling.

The board captures at 16 kHz, or at 44.1/48 kHz when a browser refuses 16 kHz, so the
speech engines (which want 16 kHz) get the audio resampled here. Everything is
standard library: PCM is handled as `array('h')`.
"""

from __future__ import annotations

import array
import struct
import sys

RATES = (8_000, 11_025, 16_000, 22_050, 24_000, 32_000, 44_100, 48_000)
ENGINE_RATE = 16_000
# A dictation may last 120 s; at the highest rate that is 11.5 MB of samples.
MAX_SECONDS = 120
MAX_WAV_BYTES = 44 + MAX_SECONDS * max(RATES) * 2 + (1 << 16)


class AudioError(ValueError):
    """The audio cannot be used; the message says why, for the user."""


def wav_bytes(pcm: bytes, rate: int) -> bytes:
    """A 44-byte PCM WAV header (mono, 16 bits) followed by the samples."""
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(pcm))
    return header + pcm


def parse_wav(data: bytes) -> tuple[int, bytes]:
    """(sample rate, mono 16-bit PCM) from a WAV file.

    Chunk sizes are checked against what is really there: a data chunk that claims
    more than the file holds is read to the end of the file, as writers that stream
    (and never go back to fix the header) produce. A format that is not 16-bit PCM at
    one of the capture rates is refused.
    """
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AudioError("the audio is not a WAV file")
    offset = 12
    fmt: tuple[int, int, int, int, int] | None = None
    while offset + 8 <= len(data):
        chunk_id = data[offset:offset + 4]
        (size,) = struct.unpack("<I", data[offset + 4:offset + 8])
        body_start = offset + 8
        if chunk_id == b"fmt ":
            if size < 16 or body_start + 16 > len(data):
                raise AudioError("the WAV file's format chunk is cut short")
            audio_format, channels, rate, _byte_rate, block_align, bits = struct.unpack(
                "<HHIIHH", data[body_start:body_start + 16])
            fmt = (audio_format, channels, rate, block_align, bits)
        elif chunk_id == b"data":
            if fmt is None:
                raise AudioError("the WAV file has no format before its samples")
            audio_format, channels, rate, block_align, bits = fmt
            if audio_format != 1 or bits != 16 or channels not in (1, 2) or block_align != 2 * channels:
                raise AudioError("the audio must be 16-bit PCM WAV, mono or stereo")
            if rate not in RATES:
                raise AudioError(f"the audio's sample rate {rate} Hz is not supported")
            end = min(len(data), body_start + size)
            samples = data[body_start:end]
            samples = samples[: len(samples) - len(samples) % block_align]
            if channels == 2:
                samples = downmix(samples)
            return rate, samples
        offset = body_start + size + (size & 1)
    raise AudioError("the WAV file has no samples")


def _pcm(data: bytes) -> array.array:
    values = array.array("h")
    values.frombytes(data)
    if sys.byteorder == "big":
        values.byteswap()
    return values


def _bytes(values: array.array) -> bytes:
    if sys.byteorder == "big":
        values = array.array("h", values)
        values.byteswap()
    return values.tobytes()


def downmix(stereo: bytes) -> bytes:
    values = _pcm(stereo)
    left, right = values[0::2], values[1::2]
    return _bytes(array.array("h", ((a + b) >> 1 for a, b in zip(left, right))))


def resample(pcm: bytes, rate: int, target: int = ENGINE_RATE) -> bytes:
    """Linear-interpolation resampling; whole-number ratios average instead, which also
    filters a little of what would otherwise fold back as aliasing."""
    if rate == target or not pcm:
        return pcm
    values = _pcm(pcm)
    if rate > target and rate % target == 0:
        step = rate // target
        count = len(values) // step
        parts = [values[i::step][:count] for i in range(step)]
        return _bytes(array.array("h", (sum(group) // step for group in zip(*parts))))
    ratio = rate / target
    count = int(len(values) / ratio)
    last = len(values) - 1
    out = array.array("h", bytes(2 * count))
    for i in range(count):
        position = i * ratio
        index = int(position)
        fraction = position - index
        a = values[index]
        b = values[index + 1] if index < last else a
        out[i] = int(a + (b - a) * fraction)
    return _bytes(out)


def seconds(pcm_length: int, rate: int) -> float:
    return pcm_length / 2 / rate if rate else 0.0
