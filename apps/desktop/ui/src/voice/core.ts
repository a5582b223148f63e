// The machinery under the voice session: the state the screen renders, the
// machine of phase.ts, and the one gate every late event goes through.
//
// Everything that arrives later than it was started for (a channel event, a
// microphone that finishes opening, a reply that ends, a timer, a history
// page, a dictation's transcript) is an event tagged with its source's
// generation and goes through `dispatch`, the one place where an event of a
// generation no longer current is dropped. What the machine's state implies
// (the channel closed, the microphone released, speech stopped, the
// microphone ducked, a `cancel` sent, the reply timer armed) follows from its
// transitions in `react`, not from each caller remembering it.

import type { Channel } from "../api/channel";
import { log } from "../api/log";
import type { CaptureHandle } from "./capture";
import type { DictationEvent } from "./dictation";
import type { HistoryEvent } from "./history";
import { Microphone } from "./microphone";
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
import type { ServerMessage } from "./serverMessages";
import {
  backendEngine,
  browserEngine,
  chooseEngine,
  type SpeechEngine,
  type SpeechMark,
} from "./speech/engines";
import { playTone, type ToneName } from "./speech/tones";
import { REPLY_LIMIT_MS, type Notice, type VoiceState } from "./state";
import type { HistoryPage } from "./transcript";
import { TurnRecord } from "./turnRecord";

/** Events that arrive after they were started for, each from one source. */
export type SessionEvent = Tagged &
  (
    | { type: "open" }
    | { type: "message"; message: ServerMessage }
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
    | { type: "resync"; page: HistoryPage | null; reconnected: boolean }
    | { type: "poll" }
    | { type: "polled"; page: HistoryPage | null }
    | DictationEvent
    | HistoryEvent
  );

export type Emit = (event: SessionEvent) => boolean;

/** What a dropped event still holds is let go: a microphone that opened too late is closed. */
function discard(event: SessionEvent): void {
  if (event.type === "micOpened" || event.type === "dictationOpened") event.capture.stop();
}

export abstract class SessionCore {
  state: VoiceState;
  protected machine: Machine;
  protected settings: Record<string, unknown> = {};
  protected channel: Channel | null = null;
  /**
   * Messages typed while the channel could not carry them, sent when it can,
   * each with the key of its turn in the transcript.
   */
  protected queued: { text: string; key: string }[] = [];
  protected readonly mic = new Microphone();
  protected releaseWake: (() => void) | null = null;
  protected turn: TurnRecord | null = null;
  protected readonly browser = browserEngine();
  protected readonly backend = backendEngine();
  protected disposed = false;
  private readonly listeners = new Set<() => void>();
  private replyTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(mode: Mode, repliesMuted: boolean) {
    this.machine = initialMachine(mode);
    this.state = {
      phase: "off",
      mode,
      repliesMuted,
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

  /** What each current event does. */
  protected abstract handle(event: SessionEvent): void;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): VoiceState => this.state;

  protected update(patch: Partial<VoiceState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  /** A function that sends events of the current generation of `source` to `dispatch`. */
  protected tagged(source: Source): Emit {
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
  protected apply(event: MachineEvent): Machine {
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
    // A reply whose generation moved on is over: it stops, and the
    // microphone is ducked exactly while one is being spoken.
    if (before.generations.reply !== after.generations.reply) this.stopSpeech();
    if (before.speaking !== after.speaking) this.mic.setDucked(after.speaking);
    if (before.mic !== "closed" && after.mic === "closed") {
      this.mic.release();
      this.update({ level: 0 });
    }
    if (after.waiting && before.generations.wait !== after.generations.wait) {
      clearTimeout(this.replyTimer);
      const emit = this.tagged("wait");
      this.replyTimer = setTimeout(() => emit({ type: "replyTimeout" }), REPLY_LIMIT_MS);
    } else if (!after.waiting) {
      clearTimeout(this.replyTimer);
    }
    if (before.link !== "off" && after.link === "off") this.releaseSession();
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

  protected engine(): SpeechEngine | null {
    return chooseEngine(this.settings.tts_engine, this.browser, this.backend);
  }

  protected stopSpeech(): void {
    this.browser.stop();
    this.backend.stop();
  }

  protected tone(name: ToneName): void {
    playTone(name, { repliesMuted: this.state.repliesMuted, speaking: this.machine.speaking });
  }

  protected showNotice(level: Notice["level"], text: string): void {
    this.update({ notice: { level, text } });
  }

  /** Control messages go only on an open socket; otherwise they are dropped. */
  protected sendControl(message: Record<string, unknown>): boolean {
    const sent = live(this.machine) && !!this.channel?.send(JSON.stringify(message));
    if (!sent) log.debug("voice", "dropped", { type: message.type });
    return sent;
  }

  protected startMessage(): Record<string, unknown> {
    const rate = this.mic.sampleRate;
    return rate === null ? { type: "start" } : { type: "start", sample_rate: rate };
  }

  protected beginTurn(): void {
    this.endTurn("superseded");
    this.turn = new TurnRecord();
  }

  protected endTurn(reason: string): void {
    const turn = this.turn;
    if (!turn) return;
    this.turn = null;
    turn.complete(reason, this.mic.openedAt);
  }

  protected withTurn(message: Record<string, unknown>): Record<string, unknown> {
    return this.turn ? { ...message, turn: this.turn.id } : message;
  }
}
