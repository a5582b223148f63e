// Short tones that mark turn events, synthesised once as 8 kHz WAVs and
// played through one shared audio element.

import { playAudio, writeWav } from "./wav";

export type ToneName = "accepted" | "reply" | "error" | "reconnected" | "progress";

/** Each tone as (frequency in Hz, duration in ms) steps; 0 Hz is silence. */
export const TONES: Record<ToneName, [number, number][]> = {
  accepted: [[520, 60]],
  reply: [
    [660, 55],
    [990, 75],
  ],
  error: [
    [392, 75],
    [262, 110],
  ],
  reconnected: [
    [880, 45],
    [0, 25],
    [880, 45],
    [0, 25],
    [880, 45],
  ],
  progress: [[1180, 30]],
};

export const TONE_RATE = 8_000;
const PEAK = 2_600;
const PROGRESS_PEAK = 900;
const FADE_MS = 8;

/** The tone's samples: sine steps with an 8 ms linear fade in and out of each. */
export function toneSamples(name: ToneName): Int16Array {
  const peak = name === "progress" ? PROGRESS_PEAK : PEAK;
  const steps = TONES[name];
  const total = steps.reduce((sum, [, ms]) => sum + Math.round((ms * TONE_RATE) / 1000), 0);
  const out = new Int16Array(total);
  const fade = Math.round((FADE_MS * TONE_RATE) / 1000);
  let at = 0;
  for (const [hz, ms] of steps) {
    const count = Math.round((ms * TONE_RATE) / 1000);
    for (let i = 0; i < count; i++) {
      if (hz === 0) continue;
      const envelope = Math.min(1, i / fade, (count - 1 - i) / fade);
      out[at + i] = Math.round(
        peak * Math.max(0, envelope) * Math.sin((2 * Math.PI * hz * i) / TONE_RATE),
      );
    }
    at += count;
  }
  return out;
}

const urls = new Map<string, string>();
let player: HTMLAudioElement | null = null;

function audioSupported(): boolean {
  return typeof Audio !== "undefined" && typeof URL.createObjectURL === "function";
}

function urlFor(key: string, make: () => ArrayBuffer): string {
  let url = urls.get(key);
  if (!url) {
    url = URL.createObjectURL(new Blob([make()], { type: "audio/wav" }));
    urls.set(key, url);
  }
  return url;
}

function play(url: string): void {
  player ??= new Audio();
  player.src = url;
  void playAudio(player).catch(() => undefined);
}

export interface ToneContext {
  repliesMuted: boolean;
  speaking: boolean;
}

/** Plays a tone; "reply" and "progress" wait while replies are muted, "progress" while speaking. */
export function playTone(name: ToneName, context: ToneContext): void {
  if (!audioSupported()) return;
  if (context.repliesMuted && (name === "reply" || name === "progress")) return;
  if (name === "progress" && context.speaking) return;
  play(urlFor(name, () => writeWav(toneSamples(name), TONE_RATE)));
}

/** An empty WAV through the tone player, inside a user gesture, to unlock audio. */
export function primeTones(): void {
  if (!audioSupported()) return;
  play(urlFor("empty", () => writeWav(new Int16Array(0), TONE_RATE)));
}
