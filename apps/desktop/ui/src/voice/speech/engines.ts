// The two ways a reply is read aloud: the browser's own speech synthesis, and
// the backend's text-to-speech (Ogg Opus played through one audio element).
// Each has a safety timer so a reply whose end event never comes still ends.

import { errorText, speak as requestSpeech } from "../../api/client";
import { log } from "../../api/log";
import { markdownToSpeech } from "./markdown";
import { playAudio, writeWav } from "./wav";

/** Moments of a reply's playback that the turn's timing record keeps. */
export type SpeechMark = "ttsBytes" | "ttsPlay";

export interface SpeechEngine {
  readonly name: "browser" | "local";
  prime(): void;
  /**
   * Speaks Markdown. `done` fires once when the reply ends by itself (its end,
   * an error, or its safety timer), and never after `stop()` or a newer
   * `speak()`: a reply that was stopped is over, and nothing of it may end
   * the reply that came after it.
   */
  speak(
    markdown: string,
    done: () => void,
    onError: (message: string) => void,
    onMark?: (mark: SpeechMark) => void,
  ): void;
  stop(): void;
  supported(): boolean;
}

/** Characters per second a voice reads at, for the safety timers. */
const CHARS_PER_SECOND = 13;
const BROWSER_GRACE_MS = 3_000;
const BACKEND_GRACE_MS = 8_000;
const VOICES_SETTLE_MS = 2_000;
const BROWSER_RATE = 1.05;
export const SPEAK_FAILED = "the reply could not be spoken — it is written above";

/** How long the browser engine waits before it calls a reply done anyway. */
export const browserSafetyMs = (chars: number) =>
  BROWSER_GRACE_MS + (chars / CHARS_PER_SECOND) * 1000;
/** The same for the backend engine, which also has to fetch the audio. */
export const backendSafetyMs = (chars: number) =>
  BACKEND_GRACE_MS + (chars / CHARS_PER_SECOND) * 1000;

/**
 * One reply being spoken. Each `speak` starts a new one and each `stop` ends
 * the current one: its safety timer is cleared and whatever it still reports
 * (an end event, arriving audio, a refusal to play) is ignored.
 */
class Utterance {
  private over = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    safetyMs: number,
    private readonly done: () => void,
  ) {
    this.timer = setTimeout(() => this.finish(), safetyMs);
  }

  get current(): boolean {
    return !this.over;
  }

  /** The reply ended by itself: `done` fires, once. */
  finish(): boolean {
    if (this.over) return false;
    this.cancel();
    this.done();
    return true;
  }

  /** The reply was stopped: nothing more of it is reported. */
  cancel(): void {
    this.over = true;
    clearTimeout(this.timer);
  }
}

export function browserEngine(): SpeechEngine {
  let answer: boolean | null = null;
  let current: Utterance | null = null;
  const synth = () => (typeof speechSynthesis !== "undefined" ? speechSynthesis : null);
  return {
    name: "browser",
    supported() {
      const s = synth();
      if (!s || typeof SpeechSynthesisUtterance === "undefined") return false;
      if (answer !== null) return answer;
      if (s.getVoices().length > 0) return (answer = true);
      // Voices load late in some browsers: say yes for now and settle later.
      answer = true;
      const settle = () => {
        answer = s.getVoices().length > 0;
      };
      s.addEventListener?.("voiceschanged", settle);
      setTimeout(settle, VOICES_SETTLE_MS);
      return true;
    },
    prime() {
      const s = synth();
      if (!s || typeof SpeechSynthesisUtterance === "undefined") return;
      const silent = new SpeechSynthesisUtterance("");
      silent.volume = 0;
      s.speak(silent);
    },
    speak(markdown, done, onError, onMark) {
      void onError;
      const text = markdownToSpeech(markdown);
      const s = synth();
      this.stop();
      if (!text || !s) {
        done();
        return;
      }
      const utterance = new SpeechSynthesisUtterance(text);
      utterance.rate = BROWSER_RATE;
      const reply = new Utterance(browserSafetyMs(text.length), () => {
        log.info("speech", "tts ended", { chars: text.length });
        done();
      });
      current = reply;
      utterance.onstart = () => {
        if (reply.current) onMark?.("ttsPlay");
      };
      utterance.onend = () => reply.finish();
      utterance.onerror = () => reply.finish();
      log.info("speech", "tts playing", { chars: text.length });
      s.speak(utterance);
    },
    stop() {
      current?.cancel();
      current = null;
      const s = synth();
      if (s && (s.speaking || s.pending)) {
        s.cancel();
        log.info("speech", "playback stopped");
      }
    },
  };
}

export function backendEngine(): SpeechEngine {
  let current: Utterance | null = null;
  let player: HTMLAudioElement | null = null;
  let url: string | null = null;
  let playing = false;
  const release = () => {
    if (url) URL.revokeObjectURL(url);
    url = null;
  };
  return {
    name: "local",
    supported: () => typeof Audio !== "undefined",
    prime() {
      if (typeof Audio === "undefined") return;
      player ??= new Audio();
      const silent = URL.createObjectURL(
        new Blob([writeWav(new Int16Array(8), 8000)], { type: "audio/wav" }),
      );
      player.src = silent;
      void playAudio(player)
        .catch(() => undefined)
        .finally(() => URL.revokeObjectURL(silent));
    },
    speak(markdown, done, onError, onMark) {
      this.stop();
      const text = markdownToSpeech(markdown);
      if (!text) {
        done();
        return;
      }
      const reply = new Utterance(backendSafetyMs(text.length), () => {
        playing = false;
        done();
      });
      current = reply;
      log.info("serverSpeech", "tts requested", { chars: text.length });
      requestSpeech(text)
        .then((bytes) => {
          // Audio for a reply that was stopped, or whose time ran out, is not played late.
          if (!reply.current) return;
          log.info("serverSpeech", "tts audio", { bytes: bytes.byteLength });
          onMark?.("ttsBytes");
          player ??= new Audio();
          release();
          url = URL.createObjectURL(new Blob([bytes], { type: "audio/ogg; codecs=opus" }));
          const audio = player;
          audio.onended = () => {
            if (reply.current) log.info("serverSpeech", "tts ended");
            reply.finish();
          };
          audio.onerror = () => reply.finish();
          audio.src = url;
          playing = true;
          playAudio(audio)
            .then(() => {
              if (!reply.current) return;
              log.info("serverSpeech", "tts playing");
              onMark?.("ttsPlay");
            })
            .catch((error: unknown) => {
              if (!reply.current) return;
              log.warn("serverSpeech", "tts would not play", { error: errorText(error) });
              reply.finish();
            });
        })
        .catch((error: unknown) => {
          if (!reply.finish()) return;
          log.error("serverSpeech", "/api/voice/speak failed", { error: errorText(error) });
          onError(SPEAK_FAILED);
        });
    },
    stop() {
      current?.cancel();
      current = null;
      if (player) {
        player.pause();
        player.removeAttribute("src");
      }
      release();
      if (playing) {
        playing = false;
        log.info("serverSpeech", "playback stopped");
      }
    },
  };
}

/** "local" picks the backend, anything else the browser; an unsupported pick falls back. */
export function chooseEngine(
  setting: unknown,
  browser: SpeechEngine,
  backend: SpeechEngine,
): SpeechEngine | null {
  const [first, second] = setting === "local" ? [backend, browser] : [browser, backend];
  if (first.supported()) return first;
  return second.supported() ? second : null;
}
