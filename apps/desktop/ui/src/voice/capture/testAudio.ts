// Audio made on the spot for the detector tests and benchmarks: speech from
// espeak-ng, silence, tones and noise at several levels, at any rate. Only
// used in Node; the board never imports it.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** A small deterministic generator, so a failing corpus can be made again. */
export function random(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
}

/** Reads the samples of a mono 16-bit PCM WAV file as floats in [-1, 1]. */
export function readWav(bytes: Uint8Array): { rate: number; samples: Float32Array } {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let rate = 0;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = String.fromCharCode(...bytes.subarray(at, at + 4));
    let size = view.getUint32(at + 4, true);
    if (id === "fmt ") rate = view.getUint32(at + 12, true);
    if (id === "data") {
      // espeak-ng writes to a pipe with an unknown size; take what is there.
      if (size === 0 || size > bytes.length - at - 8) size = bytes.length - at - 8;
      const count = size >> 1;
      const samples = new Float32Array(count);
      for (let i = 0; i < count; i++) samples[i] = view.getInt16(at + 8 + 2 * i, true) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk in the WAV file");
}

/** Writes mono floats as a 16-bit PCM WAV file's bytes. */
export function wavBytes(samples: Float32Array, rate: number): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i);
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(44 + 2 * i, s < 0 ? s * 32768 : s * 32767, true);
  }
  return bytes;
}

/** Linear-interpolation resampling; both detectors under test hear the same result. */
export function resample(samples: Float32Array, from: number, to: number): Float32Array {
  if (from === to) return samples;
  const out = new Float32Array(Math.floor((samples.length * to) / from));
  for (let i = 0; i < out.length; i++) {
    const x = (i * from) / to;
    const j = Math.floor(x);
    const f = x - j;
    out[i] = samples[j] * (1 - f) + (samples[Math.min(j + 1, samples.length - 1)] ?? 0) * f;
  }
  return out;
}

/** Spoken text from espeak-ng at the given rate. */
export function speech(text: string, rate: number, voice = "en"): Float32Array {
  const dir = mkdtempSync(join(tmpdir(), "brindle-speech-"));
  try {
    const file = join(dir, "speech.wav");
    execFileSync("espeak-ng", ["-v", voice, "-w", file, "--", text], { stdio: "ignore" });
    const wav = readWav(readFileSync(file));
    return resample(wav.samples, wav.rate, rate);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const silence = (seconds: number, rate: number) =>
  new Float32Array(Math.round(seconds * rate));

export function tone(hz: number, amplitude: number, seconds: number, rate: number): Float32Array {
  const out = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < out.length; i++) out[i] = amplitude * Math.sin((2 * Math.PI * hz * i) / rate);
  return out;
}

export function noise(amplitude: number, seconds: number, rate: number, seed = 7): Float32Array {
  const next = random(seed);
  const out = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < out.length; i++) out[i] = amplitude * (2 * next() - 1);
  return out;
}

export const scaled = (samples: Float32Array, gain: number) => samples.map((s) => s * gain);

/** Adds `b` onto `a` (over `a`'s length). */
export function mixed(a: Float32Array, b: Float32Array): Float32Array {
  return a.map((s, i) => s + (b[i] ?? 0));
}

export function joined(...parts: Float32Array[]): Float32Array {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/** Floats to 16-bit samples exactly as the capture converts them. */
export function toInt16(samples: Float32Array): Int16Array {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    out[i] = s < 0 ? s * 32768 : s * 32767;
  }
  return out;
}

/**
 * A few seconds of everything a detector meets: silence, speech loud and
 * quiet, tones, noise at several levels, speech in noise, and clipping.
 */
export function detectorCorpus(rate: number, words: Float32Array): Float32Array {
  return joined(
    silence(0.5, rate),
    words,
    noise(0.002, 0.6, rate, 1),
    scaled(words, 0.1),
    tone(440, 0.3, 0.4, rate),
    tone(2500, 0.05, 0.3, rate),
    tone(150, 0.9, 0.3, rate),
    noise(0.05, 0.5, rate, 2),
    mixed(words, noise(0.03, 10, rate, 3)),
    noise(0.4, 0.4, rate, 4),
    scaled(words, 3),
    silence(0.3, rate),
    scaled(words, 0.01),
    noise(0.0005, 0.8, rate, 5),
  );
}
