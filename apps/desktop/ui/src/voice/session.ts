// The voice conversation behind the screen: the channel to /api/ws/voice, the
// microphone, spoken replies, the transcript and its history pages. The
// screen renders `state` and calls the methods; everything here runs on the
// page's main thread. What each event does is here; how late events are
// dropped and what the machine's state implies is in core.ts.

import { openChannel } from "../api/channel";
import { errorText, getSettings, voiceHistory } from "../api/client";
import { setLogLevel } from "../api/log";
import { getToken } from "../api/token";
import { insideShell } from "../shell/shell";
import { captureOptionsFromSettings, openCapture, type CaptureHandle } from "./capture";
import { SessionCore, type SessionEvent } from "./core";
import { DictationRecorder, isDictationEvent, type OpenCapture } from "./dictation";
import { HistoryPager, isHistoryEvent } from "./history";
import type { Mode } from "./phase";
import { readServerMessage, type ServerMessage } from "./serverMessages";
import { primeTones } from "./speech/tones";
import { holdWakeLock } from "./speech/wakeLock";
import {
  HISTORY_PAGE,
  MODE_KEY,
  MUTED_KEY,
  RESYNC_POLL_MS,
  TEXT,
  storage,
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

export * from "./state";
export type { Turn } from "./transcript";
export { idlePhase } from "./phase";

export interface SessionParts {
  /** Where microphone captures come from (the tests give a stand-in). */
  openCapture?: OpenCapture;
}

export class VoiceSession extends SessionCore {
  private pendingOptions: string[] | null = null;
  /**
   * The transcript's turn for the question asked last, or null while a
   * spoken one has not come back as a transcript: after a drop, the history
   * is read back for that question and no other.
   */
  private question: string | null = null;
  private primed = false;
  private micDeadThisSession = false;
  private readonly openCapture: OpenCapture;
  private readonly dictation: DictationRecorder;
  private readonly history: HistoryPager;

  constructor(parts: SessionParts = {}) {
    super(storage.get(MODE_KEY) === "text" ? "text" : "voice", storage.get(MUTED_KEY) === "1");
    this.openCapture = parts.openCapture ?? openCapture;
    const host = {
      state: (): VoiceState => this.state,
      update: (patch: Partial<VoiceState>) => this.update(patch),
      notice: (level: "error" | "warning", text: string) => this.showNotice(level, text),
    };
    this.dictation = new DictationRecorder({
      ...host,
      captureOptions: () => captureOptionsFromSettings(this.settings),
      prime: () => this.prime(),
      openCapture: this.openCapture,
      arm: () => {
        this.apply({ type: "dictation" });
        return this.tagged("dictation");
      },
    });
    this.history = new HistoryPager({
      ...host,
      tagged: () => this.tagged("history"),
      newConversation: () => this.apply({ type: "newConversation" }),
    });
  }

  dismissNotice = (): void => this.update({ notice: null });

  setDraft = (draft: string): void => this.update({ draft });

  // ------------------------------------------------------------ screen life

  /** Loads the settings and the latest turns; called when the screen opens. */
  async open(): Promise<void> {
    try {
      this.settings = (await getSettings()) as Record<string, unknown>;
      if (typeof this.settings.log_level === "string") setLogLevel(this.settings.log_level);
    } catch {
      this.settings = {};
    }
    if (this.disposed) return;
    this.update({ canSpeak: this.engine() !== null });
    await this.history.latest();
  }

  /** Leaving the screen ends the session. */
  dispose(): void {
    this.endSession();
    this.dictation.cancel();
    this.disposed = true;
  }

  loadEarlier = (): Promise<boolean> => this.history.earlier();

  clear = (): Promise<void> => this.history.clear();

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
        onMessage: (text) => {
          const message = readServerMessage(text);
          if (message) emit({ type: "message", message });
        },
        onRetry: () => emit({ type: "retry" }),
        onClose: (message, failed) => emit({ type: "close", message, failed }),
      },
    });
  }

  endSession(): void {
    if (this.machine.link !== "off") this.apply({ type: "end" });
  }

  protected handle(event: SessionEvent): void {
    if (isDictationEvent(event)) return this.dictation.handle(event);
    if (isHistoryEvent(event)) return this.history.handle(event);
    switch (event.type) {
      case "open":
        return this.opened();
      case "message":
        return this.onMessage(event.message);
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
        // Audio goes only on an open socket; what is dropped is counted.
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
        this.question = null;
        this.sendControl(this.withTurn({ type: "end_of_turn" }));
        this.tone("accepted");
        return;
      case "level":
        this.update({ level: event.rms });
        return;
      case "micDead":
        // The microphone is of no further use: this session goes on typed.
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
    const reconnected = this.apply({ type: "open" }).link === "reconnecting";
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
    for (const { text, key } of queued) this.sendSay(text, key);
    return queued.length;
  }

  // ------------------------------------------------------------ a question lost in a drop

  private resynced(page: HistoryPage | null, reconnected: boolean): void {
    const missed = page ? missedTurns(this.state.turns, page.turns) : [];
    const recovery = page ? recoveryOf(this.state.turns, page.turns, this.question) : "lost";
    this.apply({ type: "resynced", recovery });
    const answer = this.showMissed(missed);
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

  /** Shows the turns the channel missed; the last missed reply is returned to be delivered. */
  private showMissed(missed: Turn[]): Turn | null {
    const last = missed.findLastIndex((t) => t.who === "brindle");
    const shown = missed.filter((_, i) => i !== last);
    if (shown.length) this.update({ turns: [...this.state.turns, ...shown] });
    return last < 0 ? null : missed[last];
  }

  /** The backend still has the question in hand: its history is read again until it answers. */
  private schedulePoll(): void {
    const emit = this.tagged("resync");
    setTimeout(() => emit({ type: "poll" }), RESYNC_POLL_MS);
  }

  private poll(): void {
    if (!this.machine.waiting) return;
    const emit = this.tagged("resync");
    voiceHistory(undefined, HISTORY_PAGE).then(
      (raw) => emit({ type: "polled", page: historyPage(raw) }),
      () => emit({ type: "polled", page: null }),
    );
  }

  private polled(page: HistoryPage | null): void {
    if (!this.machine.waiting) return;
    const answer = page && this.showMissed(missedTurns(this.state.turns, page.turns));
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
    this.mic.hold(capture, this.state.micMuted, this.machine.speaking, () => this.toggleMic());
    this.sendControl(this.startMessage());
  }

  private speechStarted(): void {
    const before = this.apply({ type: "speechStart" });
    if (!this.machine.talking || before.talking) return;
    // Barge-in: the reply being spoken has stopped (its generation moved on);
    // the server hears that the turn it belonged to is over.
    if (before.speaking) this.sendControl({ type: "cancel" });
    this.beginTurn();
  }

  toggleMic = (): void => {
    if (!this.mic.isOpen) return;
    const micMuted = !this.state.micMuted;
    this.mic.setMuted(micMuted);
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

  // ------------------------------------------------------------ server messages

  private onMessage(message: ServerMessage): void {
    switch (message.type) {
      case "transcript": {
        this.pendingOptions = null;
        const heard = message.text.trim();
        this.turn?.mark("transcript");
        if (heard) {
          this.question = this.append({ who: "you", text: heard });
        } else {
          this.endTurn("unheard");
          this.apply({ type: "settle" });
        }
        return;
      }
      case "choices":
        if (message.options.length) this.pendingOptions = message.options;
        return;
      case "reply": {
        const options = this.pendingOptions ?? undefined;
        this.pendingOptions = null;
        const { text, kind } = message;
        this.deliverReply({ key: liveKey(), who: "brindle", text, options, kind });
        return;
      }
      case "notice":
        this.showNotice("warning", message.message);
        return;
      case "error":
        this.endTurn("failed");
        this.showNotice("error", message.message || TEXT.failed);
        this.tone("error");
        this.apply({ type: "settle" });
        return;
      case "progress":
        if (this.machine.waiting) {
          this.update({ progressTick: this.state.progressTick + 1 });
          this.tone("progress");
        }
        return;
      case "state":
        this.apply({ type: "serverState", state: message.state });
        return;
      default:
        return exhaustive(message);
    }
  }

  /** Adds a turn that arrived live; returns its key. */
  private append(turn: Omit<Turn, "key">): string {
    const key = liveKey();
    this.update({ turns: [...this.state.turns, { key, ...turn }] });
    return key;
  }

  /** A reply to the outstanding question: shown, then spoken unless replies are muted. */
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

  // ------------------------------------------------------------ typing and choices

  send = (): void => {
    const text = this.state.draft.trim();
    if (!text) return;
    this.update({ draft: "" });
    this.apply({ type: "hush" });
    const key = this.append({ who: "you", text });
    if (this.machine.link !== "open") {
      // Sent when the channel opens (or once a lost question has been read back).
      this.queued.push({ text, key });
      if (this.machine.link === "off") this.startSession();
      return;
    }
    this.sendSay(text, key);
  };

  private sendSay(text: string, key: string): void {
    this.question = key;
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "say", text }));
    this.apply({ type: "ask", work: "thinking" });
  }

  choose = (turnKey: string, option: string): void => {
    // A choice is taken only when the channel can carry it; while it is down
    // the buttons stay as they are rather than marking an answer nobody sent.
    if (this.machine.link !== "open") return;
    const turns = this.state.turns;
    const index = turns.findIndex((t) => t.key === turnKey);
    if (index < 0 || turns[index].answer !== undefined) return;
    this.apply({ type: "hush" });
    const updated = [...turns];
    updated[index] = { ...turns[index], answer: option };
    const key = liveKey();
    this.question = key;
    this.update({ turns: [...updated, { key, who: "you", text: option }] });
    this.beginTurn();
    this.sendControl(this.withTurn({ type: "choice", text: option }));
    this.apply({ type: "ask", work: "thinking" });
  };

  // ------------------------------------------------------------ dictation

  toggleDictation = (): void => this.dictation.toggle();
}

function exhaustive(value: never): never {
  throw new Error(`unexpected voice event ${JSON.stringify(value)}`);
}
