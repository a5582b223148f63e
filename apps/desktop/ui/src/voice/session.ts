// The voice conversation behind the screen: the channel to /api/ws/voice, the
// microphone, spoken replies, the transcript and its history pages. The
// screen renders `state` and calls the methods; everything here runs on the
// page's main thread.
//
// The conversation's state is the machine of phase.ts. Everything that
// arrives later than it was started for (a channel event, a microphone that
// finishes opening, a reply that ends, a timer, a history page) arrives as an
// event tagged with its source's generation and goes through `dispatch`, the
// one place where an event of a generation no longer current is dropped.
// What the machine's state implies (the channel closed, the microphone
// released, speech stopped, the microphone ducked, a `cancel` sent) follows
// from its transitions in `react`, not from each caller remembering it.

import { openChannel, type Channel } from "../api/channel";
import { clearVoiceHistory, errorText, getSettings, voiceHistory } from "../api/client";
import { log, setLogLevel } from "../api/log";
import { getToken } from "../api/token";
import { claimMediaKeys } from "../shell/mediaKeys";
import { insideShell } from "../shell/shell";
import { captureOptionsFromSettings, openCapture, type CaptureHandle } from "./capture";
import {
  DictationRecorder,
  isDictationEvent,
  type DictationEvent,
  type OpenCapture,
} from "./dictation";
import {
  abandonsTurn,
  initialMachine,
  isCurrent,
  live,
  phaseOf,
  step,
  type Machine,
  type MachineEvent,
  type Mode,
  type Source,
  type Tagged,
} from "./phase";
import {
  backendEngine,
  browserEngine,
  chooseEngine,
  type SpeechEngine,
  type SpeechMark,
} from "./speech/engines";
import { playTone, primeTones, type ToneName } from "./speech/tones";
import { holdWakeLock } from "./speech/wakeLock";
import {
  HISTORY_PAGE,
  MODE_KEY,
  MUTED_KEY,
  REPLY_LIMIT_MS,
  RESYNC_POLL_MS,
  TEXT,
  storage,
  type Notice,
  type VoiceState,
} from "./state";
import {
  historyPage,
  liveKey,
  missedTurns,
  recoveryOf,
  type HistoryPage,
  type Turn,
} from "./transcript";
import { TurnRecord } from "./turnRecord";

export * from "./state";
export type { Turn } from "./transcript";
export { idlePhase } from "./phase";

type Settings = Record<string, unknown>;

/** Events that arrive after they were started for, each from one source. */
type SessionEvent = Tagged &
  (
    | { type: "open" }
    | { type: "message"; text: string }
    | { type: "retry" }
    | { type: "close"; message: string; failed: boolean }
    | { type: "micOpened"; capture: CaptureHandle }
    | { type: "micFailed"; error: unknown }
    | { type: "chunk"; pcm: ArrayBuffer }
    | { type: "speechStart" }
    | { type: "endOfTurn" }
    | { type: "level"; rms: number }
    | { type: "micDead" }
    | { type: "spoken"; turn: TurnRecord | null }
    | { type: "speechError"; message: string }
    | { type: "ttsMark"; mark: SpeechMark; turn: TurnRecord | null }
    | { type: "replyTimeout" }
    | { type: "latest"; page: HistoryPage }
    | { type: "latestFailed"; error: unknown }
    | { type: "earlier"; page: HistoryPage }
    | { type: "earlierFailed"; error: unknown }
    | { type: "cleared" }
    | { type: "resync"; page: HistoryPage | null; reconnected: boolean }
    | { type: "poll" }
    | { type: "polled"; page: HistoryPage }
    | DictationEvent
  );

type Emit = (event: SessionEvent) => boolean;

/** What a dropped event still holds is let go: a microphone that opened too late is closed. */
function discard(event: SessionEvent): void {
  if (event.type === "micOpened" || event.type === "dictationOpened") event.capture.stop();
}

export interface SessionParts {
  /** Where microphone captures come from (the tests give a stand-in). */
  openCapture?: OpenCapture;
}

export class VoiceSession {
  state: VoiceState;
  private machine: Machine;
  private listeners = new Set<() => void>();
  private settings: Settings = {};
  private channel: Channel | null = null;
  private queued: string[] = [];
  private capture: CaptureHandle | null = null;
  private captureOpenedAt: number | null = null;
  private releaseKeys: (() => void) | null = null;
  private releaseWake: (() => void) | null = null;
  private turn: TurnRecord | null = null;
  private pendingOptions: string[] | null = null;
  private replyTimer: ReturnType<typeof setTimeout> | undefined;
  private primed = false;
  private micDeadThisSession = false;
  private oldestId: number | null = null;
  private readonly browser = browserEngine();
  private readonly backend = backendEngine();
  private readonly openCapture: OpenCapture;
  private readonly dictation: DictationRecorder;
  private disposed = false;

  constructor(parts: SessionParts = {}) {
    const mode: Mode = storage.get(MODE_KEY) === "text" ? "text" : "voice";
    this.machine = initialMachine(mode);
    this.openCapture = parts.openCapture ?? openCapture;
    this.state = {
      phase: "off",
      mode,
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
    this.dictation = new DictationRecorder({
      state: () => this.state,
      update: (patch) => this.update(patch),
      notice: (level, text) => this.showNotice(level, text),
      captureOptions: () => captureOptionsFromSettings(this.settings),
      prime: () => this.prime(),
      openCapture: this.openCapture,
      arm: () => {
        this.apply({ type: "dictation" });
        return this.tagged("dictation");
      },
    });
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

  /** A function that sends events of the current generation of `source` to `dispatch`. */
  private tagged(source: Source): Emit {
    const generation = this.machine.generations[source];
    return (event) => this.dispatch({ ...event, source, generation });
  }

  /** The one gate: an event of a generation that is no longer current goes no further. */
  private dispatch(event: SessionEvent): boolean {
    if (this.disposed || !isCurrent(this.machine, event)) {
      discard(event);
      if (!this.disposed && event.type !== "level" && event.type !== "chunk") {
        log.debug("voice", "stale event dropped", { type: event.type, source: event.source });
      }
      return false;
    }
    this.handle(event);
    return true;
  }

  /** Moves the machine and does what its new state implies. Returns the state before. */
  private apply(event: MachineEvent): Machine {
    const before = this.machine;
    const after = step(before, event);
    this.machine = after;
    this.react(before, after, event);
    const phase = phaseOf(after);
    const { mode, waiting, lost } = after;
    const s = this.state;
    if (s.phase !== phase || s.mode !== mode || s.waiting !== waiting || s.lost !== lost) {
      this.update({ phase, mode, waiting, lost });
    }
    return before;
  }

  private react(before: Machine, after: Machine, event: MachineEvent): void {
    if (abandonsTurn(before, after, event)) {
      // The server drops the audio of a turn the user gave up on.
      this.sendControl({ type: "cancel" });
      this.endTurn("cancelled");
    }
    if (before.generations.reply !== after.generations.reply) this.stopSpeech();
    if (before.speaking !== after.speaking) this.capture?.setDucked(after.speaking);
    if (before.mic !== "closed" && after.mic === "closed") this.releaseMic();
    if (after.waiting && before.generations.wait !== after.generations.wait) {
      clearTimeout(this.replyTimer);
      const emit = this.tagged("wait");
      this.replyTimer = setTimeout(() => emit({ type: "replyTimeout" }), REPLY_LIMIT_MS);
    } else if (!after.waiting) {
      clearTimeout(this.replyTimer);
    }
    if (before.link !== "off" && after.link === "off") this.releaseSession();
  }

  private engine(): SpeechEngine | null {
    return chooseEngine(this.settings.tts_engine, this.browser, this.backend);
  }

  private tone(name: ToneName): void {
    playTone(name, {
      repliesMuted: this.state.repliesMuted,
      speaking: this.machine.speaking,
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
    if (this.disposed) return;
    this.update({ canSpeak: this.engine() !== null });
    const emit = this.tagged("history");
    try {
      emit({ type: "latest", page: historyPage(await voiceHistory(undefined, HISTORY_PAGE)) });
    } catch (error) {
      emit({ type: "latestFailed", error });
    }
  }

  /** Leaving the screen ends the session. */
  dispose(): void {
    this.endSession();
    this.dictation.cancel();
    this.disposed = true;
  }

  async loadEarlier(): Promise<boolean> {
    if (!this.state.hasMore || this.state.loadingEarlier || this.oldestId === null) return false;
    const emit = this.tagged("history");
    this.update({ loadingEarlier: true });
    try {
      const page = historyPage(await voiceHistory(this.oldestId, HISTORY_PAGE));
      // A page asked for before "New conversation" belongs to the old one.
      return emit({ type: "earlier", page }) && page.turns.length > 0;
    } catch (error) {
      emit({ type: "earlierFailed", error });
      return false;
    }
  }

  async clear(): Promise<void> {
    try {
      await clearVoiceHistory();
      this.dispatch({ type: "cleared" });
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
    if (this.machine.link === "off") this.startSession();
    else this.endSession();
  };

  startSession(): void {
    if (this.machine.link !== "off") return;
    this.prime();
    if (!getToken()) {
      this.queued = [];
      this.showNotice("error", TEXT.noToken);
      return;
    }
    this.update({ notice: null });
    this.apply({ type: "start" });
    this.micDeadThisSession = false;
    this.releaseWake = holdWakeLock(this.settings.voice_wake_lock);
    const emit = this.tagged("channel");
    this.channel = openChannel({
      path: "/api/ws/voice",
      token: getToken,
      source: "voice",
      context: () => ({ phase: this.state.phase }),
      handlers: {
        onOpen: () => emit({ type: "open" }),
        onMessage: (text) => emit({ type: "message", text }),
        onRetry: () => emit({ type: "retry" }),
        onClose: (message, failed) => emit({ type: "close", message, failed }),
      },
    });
  }

  endSession(): void {
    if (this.machine.link !== "off") this.apply({ type: "end" });
  }

  /** What ending a session lets go of, whichever way it ended. */
  private releaseSession(): void {
    const channel = this.channel;
    this.channel = null;
    channel?.close();
    this.queued = [];
    this.releaseWake?.();
    this.releaseWake = null;
    this.endTurn("stopped");
    this.update({ level: 0 });
  }

  private sendControl(message: Record<string, unknown>): boolean {
    const sent = live(this.machine) && !!this.channel?.send(JSON.stringify(message));
    if (!sent) log.debug("voice", "dropped", { type: message.type });
    return sent;
  }

  private startMessage(): Record<string, unknown> {
    return this.capture
      ? { type: "start", sample_rate: this.capture.sampleRate }
      : { type: "start" };
  }

  private handle(event: SessionEvent): void {
    if (isDictationEvent(event)) {
      this.dictation.handle(event);
      return;
    }
    switch (event.type) {
      case "open":
        return this.opened();
      case "message":
        return this.onMessage(event.text);
      case "retry":
        if (this.turn) this.turn.reconnects += 1;
        this.apply({ type: "retry" });
        return;
      case "close":
        this.apply({ type: "closed" });
        this.showNotice(event.failed ? "error" : "warning", event.message);
        return;
      case "micOpened":
        return this.micOpened(event.capture);
      case "micFailed": {
        const denied =
          event.error instanceof DOMException && event.error.name === "NotAllowedError";
        this.showNotice(
          "error",
          denied ? TEXT.micDenied : `could not open the microphone: ${errorText(event.error)}`,
        );
        this.setMode("text");
        return;
      }
      case "chunk":
        if (this.machine.link === "open" && this.channel?.send(event.pcm)) {
          this.turn?.mark("firstAudio");
        } else if (this.turn) {
          this.turn.dropped += event.pcm.byteLength;
        }
        return;
      case "speechStart":
        return this.speechStarted();
      case "endOfTurn":
        if (!this.apply({ type: "endOfTurn" }).talking) return;
        this.turn?.mark("endOfTurn");
        this.sendControl(this.withTurn({ type: "end_of_turn" }));
        this.tone("accepted");
        return;
      case "level":
        this.update({ level: event.rms });
        return;
      case "micDead":
        this.showNotice("error", insideShell() ? TEXT.micDeadShell : TEXT.micDeadBrowser);
        this.micDeadThisSession = true;
        this.apply({ type: "micClosed" });
        this.apply({ type: "mode", mode: "text" });
        return;
      case "spoken":
        event.turn?.mark("ttsEnd");
        this.apply({ type: "spoken" });
        if (event.turn && this.turn === event.turn) this.endTurn("spoken");
        return;
      case "speechError":
        this.showNotice("error", event.message);
        this.tone("error");
        return;
      case "ttsMark":
        event.turn?.mark(event.mark);
        return;
      case "replyTimeout":
        this.showNotice("error", TEXT.noReply);
        this.apply({ type: "settle" });
        return;
      case "latest":
        this.oldestId = event.page.turns[0]?.id ?? null;
        this.update({
          turns: [...event.page.turns, ...this.state.turns],
          hasMore: event.page.hasMore,
        });
        return;
      case "latestFailed":
        this.showNotice("error", `could not load the conversation: ${errorText(event.error)}`);
        return;
      case "earlier":
        if (event.page.turns.length) this.oldestId = event.page.turns[0].id ?? this.oldestId;
        this.update({
          turns: [...event.page.turns, ...this.state.turns],
          hasMore: event.page.hasMore,
          loadingEarlier: false,
        });
        return;
      case "earlierFailed":
        this.update({ loadingEarlier: false });
        this.showNotice("error", `could not load earlier turns: ${errorText(event.error)}`);
        return;
      case "cleared":
        this.apply({ type: "newConversation" });
        this.oldestId = null;
        this.update({ turns: [], hasMore: false, loadingEarlier: false });
        return;
      case "resync":
        return this.resynced(event.page, event.reconnected);
      case "poll":
        return this.poll();
      case "polled":
        return this.polled(event.page);
      default:
        return exhaustive(event);
    }
  }

  private opened(): void {
    const before = this.apply({ type: "open" });
    const reconnected = before.link === "reconnecting";
    this.sendControl(this.startMessage());
    if (reconnected) this.tone("reconnected");
    if (this.machine.link === "resyncing") {
      // A question was lost in the drop. The backend finishes it anyway and
      // stores the reply, so the newest history page says what became of it
      // before anything else is sent or said.
      const emit = this.tagged("resync");
      voiceHistory(undefined, HISTORY_PAGE).then(
        (raw) => emit({ type: "resync", page: historyPage(raw), reconnected }),
        () => emit({ type: "resync", page: null, reconnected }),
      );
    } else {
      this.sendQueued();
    }
    this.openMic();
  }

  private sendQueued(): number {
    const queued = this.queued;
    this.queued = [];
    for (const text of queued) this.sendSay(text);
    return queued.length;
  }

  // ------------------------------------------------------------ a question lost in a drop

  private resynced(page: HistoryPage | null, reconnected: boolean): void {
    const missed = page ? missedTurns(this.state.turns, page.turns) : [];
    const recovery = page ? recoveryOf(missed, page.turns) : "lost";
    this.apply({ type: "resynced", recovery });
    const answer = this.takeMissed(missed);
    const sent = this.sendQueued();
    if (answer) {
      this.deliverReply(answer);
    } else if (recovery === "inHand") {
      this.schedulePoll();
    } else if (reconnected && sent === 0 && !this.state.repliesMuted) {
      this.apply({ type: "reply", muted: false });
      this.speak(TEXT.lost);
    }
  }

  /** Shows missed turns; the last missed reply is returned to be delivered as the answer. */
  private takeMissed(missed: Turn[]): Turn | null {
    const last = missed.findLastIndex((t) => t.who === "brindle");
    const shown = last < 0 ? missed : missed.filter((_, i) => i !== last);
    if (shown.length) this.update({ turns: [...this.state.turns, ...shown] });
    return last < 0 ? null : missed[last];
  }

  private schedulePoll(): void {
    const emit = this.tagged("resync");
    setTimeout(() => emit({ type: "poll" }), RESYNC_POLL_MS);
  }

  private poll(): void {
    if (!this.machine.waiting) return;
    const emit = this.tagged("resync");
    voiceHistory(undefined, HISTORY_PAGE).then(
      (raw) => emit({ type: "polled", page: historyPage(raw) }),
      () => emit({ type: "poll" }),
    );
  }

  private polled(page: HistoryPage): void {
    if (!this.machine.waiting) return;
    const answer = this.takeMissed(missedTurns(this.state.turns, page.turns));
    if (answer) this.deliverReply(answer);
    else this.schedulePoll();
  }

  // ------------------------------------------------------------ microphone

  private openMic(): void {
    const m = this.machine;
    if (m.mode !== "voice" || m.link === "off" || m.mic !== "closed") return;
    if (this.micDeadThisSession) return;
    this.apply({ type: "micOpening" });
    const emit = this.tagged("mic");
    this.openCapture(
      {
        onChunk: (pcm) => emit({ type: "chunk", pcm }),
        onSpeechStart: () => emit({ type: "speechStart" }),
        onEndOfTurn: () => emit({ type: "endOfTurn" }),
        onLevel: (rms) => emit({ type: "level", rms }),
        onInputDead: () => emit({ type: "micDead" }),
      },
      captureOptionsFromSettings(this.settings),
    ).then(
      (capture) => emit({ type: "micOpened", capture }),
      (error: unknown) => emit({ type: "micFailed", error }),
    );
  }

  private micOpened(capture: CaptureHandle): void {
    this.apply({ type: "micOpened" });
    this.capture = capture;
    this.captureOpenedAt = performance.now();
    this.releaseKeys = claimMediaKeys(() => this.toggleMic());
    capture.setMuted(this.state.micMuted);
    capture.setDucked(this.machine.speaking);
    this.sendControl(this.startMessage());
  }

  private releaseMic(): void {
    this.capture?.stop();
    this.capture = null;
    this.captureOpenedAt = null;
    this.releaseKeys?.();
    this.releaseKeys = null;
    this.update({ level: 0 });
  }

  private speechStarted(): void {
    const before = this.apply({ type: "speechStart" });
    if (!this.machine.talking || before.talking) return;
    // Barge-in: the reply being spoken has stopped (its generation moved on);
    // the server hears that the turn it was for is over.
    if (before.speaking) this.sendControl({ type: "cancel" });
    this.beginTurn();
  }

  toggleMic = (): void => {
    if (!this.capture) return;
    const micMuted = !this.state.micMuted;
    this.capture.setMuted(micMuted);
    this.update({ micMuted });
    if (micMuted) this.apply({ type: "drop" });
  };

  toggleReplies = (): void => {
    const repliesMuted = !this.state.repliesMuted;
    storage.set(MUTED_KEY, repliesMuted ? "1" : "0");
    if (repliesMuted) this.apply({ type: "hush" });
    this.update({ repliesMuted });
  };

  setMode = (mode: Mode): void => {
    storage.set(MODE_KEY, mode);
    this.dictation.cancel();
    this.apply({ type: "mode", mode });
    if (mode === "voice") {
      this.prime();
      this.openMic();
    }
  };

  // ------------------------------------------------------------ turns

  private beginTurn(): TurnRecord {
    this.endTurn("superseded");
    this.turn = new TurnRecord();
    return this.turn;
  }

  private endTurn(reason: string): void {
    const turn = this.turn;
    if (!turn) return;
    this.turn = null;
    turn.complete(reason, this.captureOpenedAt);
  }

  private withTurn(message: Record<string, unknown>): Record<string, unknown> {
    return this.turn ? { ...message, turn: this.turn.id } : message;
  }

  // ------------------------------------------------------------ server messages

  private onMessage(text: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(text) as Record<string, unknown>;
    } catch {
      return;
    }
    const str = (v: unknown) => (typeof v === "string" ? v : "");
    switch (message.type) {
      case "transcript": {
        this.pendingOptions = null;
        const heard = str(message.text).trim();
        this.turn?.mark("transcript");
        if (heard) {
          this.append({ who: "you", text: heard });
        } else {
          this.endTurn("unheard");
          this.apply({ type: "settle" });
        }
        break;
      }
      case "choices":
        if (Array.isArray(message.options) && message.options.length) {
          this.pendingOptions = message.options.map(String);
        }
        break;
      case "reply": {
        const options = this.pendingOptions ?? undefined;
        this.pendingOptions = null;
        const kind = typeof message.kind === "string" ? message.kind : undefined;
        this.deliverReply({
          key: liveKey(),
          who: "brindle",
          text: str(message.text),
          options,
          kind,
        });
        break;
      }
      case "notice":
        this.showNotice("warning", str(message.message));
        break;
      case "error":
        this.endTurn("failed");
        this.showNotice("error", str(message.message) || TEXT.failed);
        this.tone("error");
        this.apply({ type: "settle" });
        break;
      case "progress":
        if (this.machine.waiting) {
          this.update({ progressTick: this.state.progressTick + 1 });
          this.tone("progress");
        }
        break;
      case "state":
        this.apply({ type: "serverState", state: str(message.state) });
        break;
      default:
        break;
    }
  }

  private append(turn: Omit<Turn, "key">): void {
    this.update({ turns: [...this.state.turns, { key: liveKey(), ...turn }] });
  }

  /** A reply for the outstanding question: shown, then spoken unless replies are muted. */
  private deliverReply(turn: Turn): void {
    this.turn?.mark("reply");
    this.update({ turns: [...this.state.turns, turn] });
    if (this.state.repliesMuted) {
      this.apply({ type: "reply", muted: true });
      this.endTurn("unspoken");
      return;
    }
    this.apply({ type: "reply", muted: false });
    this.tone("reply");
    this.speak(turn.text);
  }

  /** Speaks for the reply generation the machine has just started. */
  private speak(text: string): void {
    const engine = this.engine();
    const turn = this.turn;
    if (!engine) {
      this.apply({ type: "spoken" });
      if (turn) this.endTurn("unspoken");
      return;
    }
    turn?.mark("ttsRequest");
    const emit = this.tagged("reply");
    engine.speak(
      text,
      () => emit({ type: "spoken", turn }),
      (message) => emit({ type: "speechError", message }),
      (mark) => emit({ type: "ttsMark", mark, turn }),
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
    this.apply({ type: "hush" });
    this.append({ who: "you", text });
    if (this.machine.link !== "open") {
      this.queued.push(text);
      if (this.machine.link === "off") this.startSession();
      return;
    }
    this.sendSay(text);
  };

  private sendSay(text: string): void {
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "say", text }));
    this.apply({ type: "ask", work: "thinking" });
  }

  choose = (turnKey: string, option: string): void => {
    if (this.machine.link === "off") return;
    const turns = this.state.turns;
    const index = turns.findIndex((t) => t.key === turnKey);
    if (index < 0 || turns[index].answer !== undefined) return;
    this.apply({ type: "hush" });
    const updated = [...turns];
    updated[index] = { ...turns[index], answer: option };
    this.update({ turns: [...updated, { key: liveKey(), who: "you", text: option }] });
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "choice", text: option }));
    this.apply({ type: "ask", work: "thinking" });
  };

  // ------------------------------------------------------------ dictation

  toggleDictation = (): void => this.dictation.toggle();
}

function exhaustive(value: never): never {
  throw new Error(`unexpected session event ${JSON.stringify(value)}`);
}
