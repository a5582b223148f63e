// The voice conversation behind the screen: the channel to /api/ws/voice, the
// microphone, spoken replies, the transcript and its history pages. The
// screen renders `state` and calls the methods; everything here runs on the
// page's main thread.

import { openChannel, type Channel } from "../api/channel";
import { clearVoiceHistory, errorText, getSettings, transcribe, voiceHistory } from "../api/client";
import { log, setLogLevel } from "../api/log";
import { getToken } from "../api/token";
import { insideShell } from "../shell/shell";
import { claimMediaKeys } from "../shell/mediaKeys";
import { captureOptionsFromSettings, openCapture, type CaptureHandle } from "./capture";
import { idlePhase, nextPhase, type Mode, type Phase, type PhaseEvent } from "./phase";
import { backendEngine, browserEngine, chooseEngine, type SpeechEngine } from "./speech/engines";
import { playTone, primeTones, type ToneName } from "./speech/tones";
import { holdWakeLock } from "./speech/wakeLock";
import { writeWav } from "./speech/wav";

export const MODE_KEY = "brindle.voice.mode";
export const MUTED_KEY = "brindle.voice.muted";
export const HISTORY_PAGE = 50;
export const REPLY_LIMIT_MS = 180_000;
export const DICTATION_LIMIT_MS = 120_000;
export const DICTATION_MIN_S = 0.25;
export const TRANSCRIBE_LIMIT_MS = 60_000;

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

export interface Turn {
  key: string;
  id?: number;
  who: "you" | "brindle";
  text: string;
  options?: string[];
  answer?: string;
  kind?: string;
}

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

type Settings = Record<string, unknown>;

/** Local storage that never throws (private modes can refuse it). */
const storage = {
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

function randomTurnId(): string {
  const bytes = new Uint8Array(4);
  crypto.getRandomValues(bytes);
  return `v-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

/** One turn's timing, logged as "turn complete" when it ends. */
class TurnRecord {
  readonly id = randomTurnId();
  readonly start = performance.now();
  readonly marks: Record<string, number> = {};
  reconnects = 0;
  dropped = 0;

  mark(name: string): void {
    if (!(name in this.marks)) this.marks[name] = Math.round(performance.now() - this.start);
  }
}

let key = 0;
const nextKey = () => `t${++key}`;

export class VoiceSession {
  state: VoiceState;
  private listeners = new Set<() => void>();
  private settings: Settings = {};
  private channel: Channel | null = null;
  private channelOpen = false;
  private queued: string[] = [];
  private capture: CaptureHandle | null = null;
  private captureOpenedAt: number | null = null;
  private releaseKeys: (() => void) | null = null;
  private releaseWake: (() => void) | null = null;
  private turn: TurnRecord | null = null;
  private pendingOptions: string[] | null = null;
  private replyTimer: ReturnType<typeof setTimeout> | undefined;
  private outstanding = 0;
  private primed = false;
  private reconnecting = false;
  private lostPending = false;
  private micDeadThisSession = false;
  private historyEpoch = 0;
  private oldestId: number | null = null;
  private readonly browser = browserEngine();
  private readonly backend = backendEngine();
  private dictationCapture: CaptureHandle | null = null;
  private dictationChunks: Uint8Array[] = [];
  private dictationStart = 0;
  private dictationTimer: ReturnType<typeof setInterval> | undefined;
  private dictationDead = false;
  private dictationAbort: AbortController | null = null;
  private disposed = false;

  constructor(private readonly deps: { openCapture?: typeof openCapture } = {}) {
    this.state = {
      phase: "off",
      mode: storage.get(MODE_KEY) === "text" ? "text" : "voice",
      repliesMuted: storage.get(MUTED_KEY) === "1",
      micMuted: false,
      turns: [],
      hasMore: false,
      loadingEarlier: false,
      waiting: false,
      progressTick: 0,
      lost: false,
      notice: null,
      level: 0,
      dictation: "idle",
      dictationMs: 0,
      draft: "",
      canSpeak: true,
    };
  }

  // ------------------------------------------------------------ plumbing

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): VoiceState => this.state;

  private update(patch: Partial<VoiceState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private move(event: PhaseEvent): void {
    const phase = nextPhase(this.state.phase, event, this.state.mode);
    if (phase !== this.state.phase) this.update({ phase });
  }

  private engine(): SpeechEngine | null {
    return chooseEngine(this.settings.tts_engine, this.browser, this.backend);
  }

  private tone(name: ToneName): void {
    playTone(name, {
      repliesMuted: this.state.repliesMuted,
      speaking: this.state.phase === "speaking",
    });
  }

  private showNotice(level: Notice["level"], text: string): void {
    this.update({ notice: { level, text } });
  }

  dismissNotice = (): void => this.update({ notice: null });

  setDraft = (draft: string): void => this.update({ draft });

  // ------------------------------------------------------------ screen life

  /** Loads the settings and the latest turns; called when the screen opens. */
  async open(): Promise<void> {
    try {
      this.settings = (await getSettings()) as Settings;
      if (typeof this.settings.log_level === "string") setLogLevel(this.settings.log_level);
    } catch {
      this.settings = {};
    }
    this.update({ canSpeak: this.engine() !== null });
    const epoch = this.historyEpoch;
    try {
      const page = (await voiceHistory(undefined, HISTORY_PAGE)) as {
        turns?: unknown;
        has_more?: unknown;
      };
      if (this.disposed || epoch !== this.historyEpoch) return;
      const turns = historyTurns(page.turns);
      this.oldestId = turns[0]?.id ?? null;
      this.update({ turns: [...turns, ...this.state.turns], hasMore: page.has_more === true });
    } catch (error) {
      this.showNotice("error", `could not load the conversation: ${errorText(error)}`);
    }
  }

  /** Leaving the screen ends the session. */
  dispose(): void {
    this.endSession();
    this.cancelDictation();
    this.disposed = true;
  }

  async loadEarlier(): Promise<boolean> {
    if (!this.state.hasMore || this.state.loadingEarlier || this.oldestId === null) return false;
    const epoch = this.historyEpoch;
    this.update({ loadingEarlier: true });
    try {
      const page = (await voiceHistory(this.oldestId, HISTORY_PAGE)) as {
        turns?: unknown;
        has_more?: unknown;
      };
      // A page asked for before "New conversation" belongs to the old one.
      if (epoch !== this.historyEpoch) return false;
      const turns = historyTurns(page.turns);
      if (turns.length) this.oldestId = turns[0].id ?? this.oldestId;
      this.update({
        turns: [...turns, ...this.state.turns],
        hasMore: page.has_more === true,
        loadingEarlier: false,
      });
      return turns.length > 0;
    } catch (error) {
      if (epoch === this.historyEpoch) {
        this.update({ loadingEarlier: false });
        this.showNotice("error", `could not load earlier turns: ${errorText(error)}`);
      }
      return false;
    }
  }

  async clear(): Promise<void> {
    try {
      await clearVoiceHistory();
      this.historyEpoch += 1;
      this.oldestId = null;
      this.update({ turns: [], hasMore: false, loadingEarlier: false, lost: false });
    } catch (error) {
      this.showNotice("error", `could not clear the conversation: ${errorText(error)}`);
    }
  }

  // ------------------------------------------------------------ session

  private prime(): void {
    if (this.primed) return;
    this.primed = true;
    this.browser.prime();
    this.backend.prime();
    primeTones();
  }

  toggleSession = (): void => {
    if (this.state.phase === "off") this.startSession();
    else this.endSession();
  };

  startSession(): void {
    this.prime();
    if (!getToken()) {
      this.queued = [];
      this.showNotice("error", TEXT.noToken);
      return;
    }
    this.update({ notice: null });
    this.move({ type: "start" });
    this.micDeadThisSession = false;
    this.releaseWake = holdWakeLock(this.settings.voice_wake_lock);
    this.channelOpen = false;
    this.channel = openChannel({
      path: "/api/ws/voice",
      token: getToken,
      source: "voice",
      context: () => ({ phase: this.state.phase }),
      handlers: {
        onOpen: () => this.onOpen(),
        onMessage: (text) => this.onMessage(text),
        onRetry: () => this.onRetry(),
        onClose: (message, failed) => this.onClose(message, failed),
      },
    });
  }

  endSession(): void {
    this.stopSpeech();
    const channel = this.channel;
    this.channel = null;
    this.channelOpen = false;
    channel?.close();
    this.queued = [];
    this.releaseWake?.();
    this.releaseWake = null;
    this.endWait();
    this.endTurn("stopped");
    this.closeMic();
    this.reconnecting = false;
    this.move({ type: "end" });
    this.update({ level: 0 });
  }

  private sendControl(message: Record<string, unknown>): boolean {
    const sent = this.channelOpen && !!this.channel?.send(JSON.stringify(message));
    if (!sent) log.debug("voice", "dropped", { type: message.type });
    return sent;
  }

  private startMessage(): Record<string, unknown> {
    return this.capture
      ? { type: "start", sample_rate: this.capture.sampleRate }
      : { type: "start" };
  }

  private onOpen(): void {
    this.channelOpen = true;
    this.sendControl(this.startMessage());
    this.move({ type: "open" });
    const queued = this.queued;
    this.queued = [];
    for (const text of queued) this.sendSay(text);
    if (this.reconnecting) {
      this.reconnecting = false;
      this.tone("reconnected");
      if (this.lostPending && queued.length === 0) this.speak(TEXT.lost);
    }
    this.lostPending = false;
    if (this.state.mode === "voice" && !this.capture) void this.openMic();
  }

  private onRetry(): void {
    this.channelOpen = false;
    this.reconnecting = true;
    if (this.turn) this.turn.reconnects += 1;
    if (this.outstanding > 0) {
      this.lostPending = true;
      this.update({ lost: true });
      this.endWait();
    }
    this.move({ type: "retry" });
  }

  private onClose(message: string, failed: boolean): void {
    if (this.outstanding > 0) this.update({ lost: true });
    const wasOn = this.state.phase !== "off";
    this.channel = null;
    this.channelOpen = false;
    if (wasOn && message !== "stopped") this.showNotice(failed ? "error" : "warning", message);
    this.endSession();
  }

  // ------------------------------------------------------------ microphone

  private async openMic(): Promise<void> {
    if (this.capture) return;
    try {
      const capture = await (this.deps.openCapture ?? openCapture)(
        {
          onChunk: (pcm) => this.onChunk(pcm),
          onSpeechStart: () => this.onSpeechStart(),
          onEndOfTurn: () => this.onEndOfTurn(),
          onLevel: (rms) => this.update({ level: rms }),
          onInputDead: () => this.onMicDead(),
        },
        captureOptionsFromSettings(this.settings),
      );
      if (this.state.mode !== "voice" || !this.channel || this.state.phase === "off") {
        capture.stop();
        return;
      }
      this.capture = capture;
      this.captureOpenedAt = performance.now();
      this.releaseKeys = claimMediaKeys(() => this.toggleMic());
      capture.setMuted(this.state.micMuted);
      this.sendControl(this.startMessage());
      this.move({ type: "settle" });
    } catch (error) {
      const denied = error instanceof DOMException && error.name === "NotAllowedError";
      this.showNotice(
        "error",
        denied ? TEXT.micDenied : `could not open the microphone: ${errorText(error)}`,
      );
      this.setMode("text");
    }
  }

  private closeMic(): void {
    this.capture?.stop();
    this.capture = null;
    this.captureOpenedAt = null;
    this.releaseKeys?.();
    this.releaseKeys = null;
  }

  private onChunk(pcm: ArrayBuffer): void {
    if (this.channelOpen && this.channel?.send(pcm)) {
      this.turn?.mark("firstAudio");
    } else if (this.turn) {
      this.turn.dropped += pcm.byteLength;
    }
  }

  private onSpeechStart(): void {
    if (this.state.phase === "speaking") {
      this.stopSpeech();
      this.sendControl({ type: "cancel" });
      this.capture?.setDucked(false);
    }
    this.beginTurn();
    this.move({ type: "speechStart" });
  }

  private onEndOfTurn(): void {
    this.turn?.mark("endOfTurn");
    this.sendControl(this.withTurn({ type: "end_of_turn" }));
    this.tone("accepted");
    this.startWait();
  }

  private onMicDead(): void {
    this.showNotice("error", insideShell() ? TEXT.micDeadShell : TEXT.micDeadBrowser);
    this.micDeadThisSession = true;
    this.closeMic();
    this.update({ mode: "text" });
    this.move({ type: "mode", mode: "text" });
  }

  toggleMic = (): void => {
    if (!this.capture) return;
    const micMuted = !this.state.micMuted;
    this.capture.setMuted(micMuted);
    this.update({ micMuted });
    if (micMuted && this.state.phase === "hearing") {
      this.sendControl({ type: "cancel" });
      this.move({ type: "settle" });
    }
  };

  toggleReplies = (): void => {
    const repliesMuted = !this.state.repliesMuted;
    storage.set(MUTED_KEY, repliesMuted ? "1" : "0");
    if (repliesMuted) this.stopSpeech();
    this.update({ repliesMuted });
  };

  setMode = (mode: Mode): void => {
    storage.set(MODE_KEY, mode);
    this.cancelDictation();
    this.update({ mode });
    if (mode === "text") {
      this.stopSpeech();
      this.move({ type: "spoken" });
      this.closeMic();
      this.update({ level: 0 });
    } else {
      this.prime();
      if (this.channel && !this.micDeadThisSession) void this.openMic();
    }
    this.move({ type: "mode", mode });
  };

  // ------------------------------------------------------------ turns and waits

  private beginTurn(): TurnRecord {
    if (this.turn) this.endTurn("superseded");
    this.turn = new TurnRecord();
    return this.turn;
  }

  private endTurn(reason: string): void {
    const turn = this.turn;
    if (!turn) return;
    this.turn = null;
    const data: Record<string, unknown> = {
      turn: turn.id,
      reason,
      durationMs: Math.round(performance.now() - turn.start),
    };
    if (this.captureOpenedAt !== null && this.captureOpenedAt <= turn.start) {
      data.sinceMicOpenMs = Math.round(turn.start - this.captureOpenedAt);
    }
    for (const [mark, at] of Object.entries(turn.marks)) data[`${mark}Ms`] = at;
    if (turn.reconnects) data.reconnects = turn.reconnects;
    if (turn.dropped) data.droppedBytes = turn.dropped;
    log.info("voice", "turn complete", data);
  }

  private withTurn(message: Record<string, unknown>): Record<string, unknown> {
    return this.turn ? { ...message, turn: this.turn.id } : message;
  }

  private startWait(): void {
    this.outstanding += 1;
    clearTimeout(this.replyTimer);
    this.replyTimer = setTimeout(() => {
      this.endWait();
      this.showNotice("error", TEXT.noReply);
      this.move({ type: "settle" });
    }, REPLY_LIMIT_MS);
    this.update({ waiting: true, lost: false });
  }

  private endWait(): void {
    this.outstanding = 0;
    clearTimeout(this.replyTimer);
    if (this.state.waiting) this.update({ waiting: false });
  }

  // ------------------------------------------------------------ server messages

  private onMessage(text: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(text) as Record<string, unknown>;
    } catch {
      return;
    }
    const type = message.type;
    const str = (v: unknown) => (typeof v === "string" ? v : "");
    switch (type) {
      case "transcript": {
        this.pendingOptions = null;
        const heard = str(message.text).trim();
        this.turn?.mark("transcript");
        if (heard) {
          this.append({ who: "you", text: heard });
        } else {
          this.endWait();
          this.endTurn("unheard");
          this.move({ type: "settle" });
        }
        break;
      }
      case "choices":
        if (Array.isArray(message.options) && message.options.length) {
          this.pendingOptions = message.options.map(String);
        }
        break;
      case "reply":
        this.onReply(
          str(message.text),
          typeof message.kind === "string" ? message.kind : undefined,
        );
        break;
      case "notice":
        this.showNotice("warning", str(message.message));
        break;
      case "error":
        this.endWait();
        this.endTurn("failed");
        this.showNotice("error", str(message.message) || TEXT.failed);
        this.tone("error");
        this.move({ type: "settle" });
        break;
      case "progress":
        if (this.outstanding > 0) {
          this.update({ progressTick: this.state.progressTick + 1 });
          this.tone("progress");
        }
        break;
      case "state": {
        const state = str(message.state);
        if (state === "listening") {
          this.endWait();
        } else if (!this.state.waiting) {
          this.startWait();
        }
        this.move({ type: "serverState", state });
        break;
      }
      default:
        break;
    }
  }

  private append(turn: Omit<Turn, "key">): void {
    this.update({ turns: [...this.state.turns, { key: nextKey(), ...turn }] });
  }

  private onReply(text: string, kind: string | undefined): void {
    const options = this.pendingOptions ?? undefined;
    this.pendingOptions = null;
    this.turn?.mark("reply");
    this.endWait();
    this.append({ who: "brindle", text, options, kind });
    if (this.state.repliesMuted) {
      this.move({ type: "reply", muted: true });
      this.endTurn("unspoken");
      return;
    }
    this.move({ type: "reply", muted: false });
    this.tone("reply");
    this.speak(text);
  }

  private speak(text: string): void {
    const engine = this.engine();
    if (!engine) {
      this.move({ type: "spoken" });
      this.endTurn("unspoken");
      return;
    }
    const turn = this.turn;
    turn?.mark("ttsRequest");
    this.capture?.setDucked(true);
    engine.speak(
      text,
      () => {
        turn?.mark("ttsEnd");
        this.capture?.setDucked(false);
        this.move({ type: "spoken" });
        if (this.turn === turn) this.endTurn("spoken");
      },
      (message) => {
        this.showNotice("error", message);
        this.tone("error");
      },
    );
  }

  private stopSpeech(): void {
    this.browser.stop();
    this.backend.stop();
  }

  // ------------------------------------------------------------ typing and choices

  send = (): void => {
    const text = this.state.draft.trim();
    if (!text) return;
    this.update({ draft: "" });
    this.stopSpeech();
    this.move({ type: "spoken" });
    if (!this.channel || !this.channelOpen) {
      this.queued.push(text);
      this.append({ who: "you", text });
      if (!this.channel) this.startSession();
      return;
    }
    this.append({ who: "you", text });
    this.sendSay(text);
  };

  private sendSay(text: string): void {
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "say", text }));
    this.startWait();
  }

  choose = (turnKey: string, option: string): void => {
    if (this.state.phase === "off") return;
    const turns = this.state.turns;
    const index = turns.findIndex((t) => t.key === turnKey);
    if (index < 0 || turns[index].answer !== undefined) return;
    this.stopSpeech();
    this.move({ type: "spoken" });
    const updated = [...turns];
    updated[index] = { ...turns[index], answer: option };
    this.update({ turns: [...updated, { key: nextKey(), who: "you", text: option }] });
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "choice", text: option }));
    this.startWait();
  };

  // ------------------------------------------------------------ dictation

  toggleDictation = (): void => {
    if (this.state.dictation === "idle") void this.startDictation();
    else if (this.state.dictation === "recording") void this.stopDictation();
  };

  private async startDictation(): Promise<void> {
    this.prime();
    this.update({ dictation: "starting", dictationMs: 0 });
    this.dictationChunks = [];
    this.dictationDead = false;
    try {
      const capture = await openCapture(
        {
          onChunk: (pcm) => this.dictationChunks.push(new Uint8Array(pcm)),
          onSpeechStart: () => undefined,
          onEndOfTurn: () => undefined,
          onLevel: (rms) => this.update({ level: rms }),
          onInputDead: () => {
            this.dictationDead = true;
          },
        },
        { ...captureOptionsFromSettings(this.settings), continuous: true },
      );
      if (this.state.dictation !== "starting") {
        capture.stop();
        return;
      }
      this.dictationCapture = capture;
      this.dictationStart = performance.now();
      this.update({ dictation: "recording" });
      this.dictationTimer = setInterval(() => {
        const elapsed = performance.now() - this.dictationStart;
        this.update({ dictationMs: elapsed });
        if (elapsed >= DICTATION_LIMIT_MS) void this.stopDictation();
      }, 250);
    } catch (error) {
      const denied = error instanceof DOMException && error.name === "NotAllowedError";
      this.update({ dictation: "idle" });
      this.showNotice(
        "error",
        denied ? TEXT.dictationDenied : `could not open the microphone: ${errorText(error)}`,
      );
    }
  }

  private async stopDictation(): Promise<void> {
    const capture = this.dictationCapture;
    if (!capture) return;
    clearInterval(this.dictationTimer);
    this.dictationCapture = null;
    const heldMs = performance.now() - this.dictationStart;
    await capture.flush();
    capture.stop();
    const size = this.dictationChunks.reduce((n, c) => n + c.byteLength, 0);
    const pcm = new Uint8Array(size);
    let at = 0;
    for (const chunk of this.dictationChunks) {
      pcm.set(chunk, at);
      at += chunk.byteLength;
    }
    this.dictationChunks = [];
    this.update({ level: 0 });
    if (size / 2 / capture.sampleRate < DICTATION_MIN_S) {
      this.update({ dictation: "idle" });
      if (this.dictationDead) {
        this.showNotice("error", insideShell() ? TEXT.micDeadShell : TEXT.micDeadBrowser);
      } else if (heldMs >= DICTATION_MIN_S * 1000) {
        this.showNotice("error", TEXT.noAudio);
      }
      return;
    }
    this.update({ dictation: "transcribing" });
    const abort = new AbortController();
    this.dictationAbort = abort;
    const timer = setTimeout(() => abort.abort(), TRANSCRIBE_LIMIT_MS);
    try {
      const answer = (await transcribe(writeWav(pcm, capture.sampleRate), abort.signal)) as {
        text?: unknown;
        notice?: unknown;
      };
      if (this.dictationAbort !== abort) return;
      const text = typeof answer.text === "string" ? answer.text.trim() : "";
      if (typeof answer.notice === "string" && answer.notice) {
        this.showNotice("warning", answer.notice);
      }
      if (!text) this.showNotice("error", TEXT.nothingHeard);
      else this.update({ draft: this.state.draft ? `${this.state.draft} ${text}` : text });
    } catch (error) {
      if (this.dictationAbort !== abort) return;
      this.showNotice(
        "error",
        abort.signal.aborted ? TEXT.tooLong : `could not transcribe that: ${errorText(error)}`,
      );
    } finally {
      clearTimeout(timer);
      if (this.dictationAbort === abort) {
        this.dictationAbort = null;
        this.update({ dictation: "idle" });
      }
    }
  }

  private cancelDictation(): void {
    clearInterval(this.dictationTimer);
    this.dictationCapture?.stop();
    this.dictationCapture = null;
    this.dictationChunks = [];
    this.dictationAbort = null;
    if (this.state.dictation !== "idle") this.update({ dictation: "idle" });
  }
}

function historyTurns(raw: unknown): Turn[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
    .map((t) => ({
      key: `h${String(t.id)}`,
      id: typeof t.id === "number" ? t.id : undefined,
      who: t.who === "you" ? "you" : "brindle",
      text: typeof t.text === "string" ? t.text : "",
      options: Array.isArray(t.options) ? t.options.map(String) : undefined,
      answer: typeof t.answer === "string" ? t.answer : undefined,
      kind: typeof t.kind === "string" ? t.kind : undefined,
    }));
}

export { idlePhase };
