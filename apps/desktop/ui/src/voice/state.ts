// What the voice screen renders, the texts the conversation says in its own
// words, and the limits it keeps.

import type { Mode, Phase } from "./phase";
import type { Turn } from "./transcript";

export const MODE_KEY = "brindle.voice.mode";
export const MUTED_KEY = "brindle.voice.muted";
export const HISTORY_PAGE = 50;
export const REPLY_LIMIT_MS = 180_000;
export const DICTATION_LIMIT_MS = 120_000;
export const DICTATION_MIN_S = 0.25;
export const TRANSCRIBE_LIMIT_MS = 60_000;
/**
 * How often the newest history page is read again while a question lost in a
 * dropped connection is still being answered on the server: the reply is
 * stored there when it is made, but the socket that would have carried it is gone.
 */
export const RESYNC_POLL_MS = 3_000;

export const TEXT = {
  lost: "The connection dropped, so that question was never answered — ask me again.",
  noToken: "no password saved — set one in Settings first",
  micDenied: "microphone permission denied — type instead, or allow it and switch back",
  dictationDenied: "microphone permission denied — type it instead, or allow it and tap again",
  noReply: "no answer to that one — Brindle stopped responding; try again",
  nothingHeard: "nothing was heard in that one — try again",
  tooLong: "transcription took too long — the recording is gone, sorry; try a shorter one",
  noAudio: "no audio came from the microphone — check it is not muted",
  micDeadShell:
    "the microphone stopped sending audio — check that Brindle is allowed in System Settings → Privacy & Security → Microphone, then quit Brindle and open it again",
  micDeadBrowser: "the microphone stopped sending audio — close the app fully and reopen it",
  failed: "something went wrong",
} as const;

export type Dictation = "idle" | "starting" | "recording" | "transcribing";

export interface Notice {
  level: "error" | "warning";
  text: string;
}

export interface VoiceState {
  phase: Phase;
  mode: Mode;
  repliesMuted: boolean;
  micMuted: boolean;
  turns: Turn[];
  hasMore: boolean;
  loadingEarlier: boolean;
  waiting: boolean;
  progressTick: number;
  lost: boolean;
  notice: Notice | null;
  level: number;
  dictation: Dictation;
  dictationMs: number;
  draft: string;
  canSpeak: boolean;
}

/** Local storage that never throws (private modes can refuse it). */
export const storage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // The choice lasts for this page only.
    }
  },
};
