// Dictation in text mode: one recording with a continuous capture (no turn
// detector), uploaded as WAV and transcribed into the typing box. Its
// asynchronous parts (the microphone opening, the recording clock, the flush,
// the transcription) report through events of one dictation generation, so a
// dictation that was cancelled or replaced cannot touch the one after it.

import { errorText, transcribe } from "../api/client";
import { insideShell } from "../shell/shell";
import type { CaptureCallbacks, CaptureHandle, CaptureOptions } from "./capture";
import {
  DICTATION_LIMIT_MS,
  DICTATION_MIN_S,
  TEXT,
  TRANSCRIBE_LIMIT_MS,
  type Notice,
  type VoiceState,
} from "./state";
import { writeWav } from "./speech/wav";

/** How often the recording's clock on the screen moves on. */
const TICK_MS = 250;

export type OpenCapture = (
  callbacks: CaptureCallbacks,
  options?: CaptureOptions,
) => Promise<CaptureHandle>;

export type DictationEvent =
  | { type: "dictationOpened"; capture: CaptureHandle }
  | { type: "dictationFailed"; error: unknown }
  | { type: "dictationChunk"; pcm: ArrayBuffer }
  | { type: "dictationLevel"; rms: number }
  | { type: "dictationDead" }
  | { type: "dictationTick" }
  | { type: "dictationFlushed"; capture: CaptureHandle; heldMs: number }
  | { type: "transcribed"; answer: { text?: unknown; notice?: unknown } }
  | { type: "transcribeFailed"; error: unknown; timedOut: boolean };

export interface DictationHost {
  state(): VoiceState;
  update(patch: Partial<VoiceState>): void;
  notice(level: Notice["level"], text: string): void;
  captureOptions(): CaptureOptions;
  prime(): void;
  readonly openCapture: OpenCapture;
  /**
   * Starts a new dictation generation. Events sent through the returned
   * function reach `handle` only while that generation is current.
   */
  arm(): (event: DictationEvent) => void;
}

export const isDictationEvent = (event: { type: string }): event is DictationEvent =>
  event.type.startsWith("dictation") || event.type.startsWith("transcribe");

export class DictationRecorder {
  private emit: (event: DictationEvent) => void = () => undefined;
  private capture: CaptureHandle | null = null;
  private chunks: Uint8Array[] = [];
  private started = 0;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private dead = false;
  private abort: AbortController | null = null;

  constructor(private readonly host: DictationHost) {}

  toggle(): void {
    if (this.host.state().dictation === "idle") this.start();
    else if (this.host.state().dictation === "recording") this.stop();
  }

  /** Ends a dictation wherever it is; what it still reports is dropped. */
  cancel(): void {
    this.emit = this.host.arm();
    clearInterval(this.ticker);
    this.capture?.stop();
    this.capture = null;
    this.chunks = [];
    this.abort?.abort();
    this.abort = null;
    if (this.host.state().dictation !== "idle") this.host.update({ dictation: "idle" });
  }

  private start(): void {
    this.host.prime();
    const emit = (this.emit = this.host.arm());
    this.host.update({ dictation: "starting", dictationMs: 0 });
    this.chunks = [];
    this.dead = false;
    this.host
      .openCapture(
        {
          onChunk: (pcm) => emit({ type: "dictationChunk", pcm }),
          onSpeechStart: () => undefined,
          onEndOfTurn: () => undefined,
          onLevel: (rms) => emit({ type: "dictationLevel", rms }),
          onInputDead: () => emit({ type: "dictationDead" }),
        },
        { ...this.host.captureOptions(), continuous: true },
      )
      .then(
        (capture) => emit({ type: "dictationOpened", capture }),
        (error: unknown) => emit({ type: "dictationFailed", error }),
      );
  }

  private stop(): void {
    const capture = this.capture;
    if (!capture) return;
    clearInterval(this.ticker);
    this.capture = null;
    const heldMs = performance.now() - this.started;
    const emit = this.emit;
    void capture.flush().then(() => emit({ type: "dictationFlushed", capture, heldMs }));
  }

  handle(event: DictationEvent): void {
    const { host } = this;
    switch (event.type) {
      case "dictationOpened": {
        this.capture = event.capture;
        this.started = performance.now();
        host.update({ dictation: "recording" });
        const emit = this.emit;
        this.ticker = setInterval(() => emit({ type: "dictationTick" }), TICK_MS);
        break;
      }
      case "dictationFailed": {
        const denied =
          event.error instanceof DOMException && event.error.name === "NotAllowedError";
        host.update({ dictation: "idle" });
        host.notice(
          "error",
          denied
            ? TEXT.dictationDenied
            : `could not open the microphone: ${errorText(event.error)}`,
        );
        break;
      }
      case "dictationChunk":
        this.chunks.push(new Uint8Array(event.pcm));
        break;
      case "dictationLevel":
        host.update({ level: event.rms });
        break;
      case "dictationDead":
        this.dead = true;
        break;
      case "dictationTick": {
        const elapsed = performance.now() - this.started;
        host.update({ dictationMs: elapsed });
        if (elapsed >= DICTATION_LIMIT_MS) this.stop();
        break;
      }
      case "dictationFlushed":
        this.flushed(event.capture, event.heldMs);
        break;
      case "transcribed": {
        this.abort = null;
        const { answer } = event;
        const text = typeof answer.text === "string" ? answer.text.trim() : "";
        if (typeof answer.notice === "string" && answer.notice)
          host.notice("warning", answer.notice);
        if (!text) host.notice("error", TEXT.nothingHeard);
        else host.update({ draft: host.state().draft ? `${host.state().draft} ${text}` : text });
        host.update({ dictation: "idle" });
        break;
      }
      case "transcribeFailed":
        this.abort = null;
        host.notice(
          "error",
          event.timedOut ? TEXT.tooLong : `could not transcribe that: ${errorText(event.error)}`,
        );
        host.update({ dictation: "idle" });
        break;
      default:
        return exhaustive(event);
    }
  }

  private flushed(capture: CaptureHandle, heldMs: number): void {
    const { host } = this;
    capture.stop();
    const size = this.chunks.reduce((n, c) => n + c.byteLength, 0);
    const pcm = new Uint8Array(size);
    let at = 0;
    for (const chunk of this.chunks) {
      pcm.set(chunk, at);
      at += chunk.byteLength;
    }
    this.chunks = [];
    host.update({ level: 0 });
    if (size / 2 / capture.sampleRate < DICTATION_MIN_S) {
      host.update({ dictation: "idle" });
      if (this.dead) host.notice("error", insideShell() ? TEXT.micDeadShell : TEXT.micDeadBrowser);
      else if (heldMs >= DICTATION_MIN_S * 1000) host.notice("error", TEXT.noAudio);
      return;
    }
    host.update({ dictation: "transcribing" });
    const abort = (this.abort = new AbortController());
    const timer = setTimeout(() => abort.abort(), TRANSCRIBE_LIMIT_MS);
    const emit = this.emit;
    transcribe(writeWav(pcm, capture.sampleRate), abort.signal)
      .then(
        (answer) => emit({ type: "transcribed", answer: (answer ?? {}) as { text?: unknown } }),
        (error: unknown) =>
          emit({ type: "transcribeFailed", error, timedOut: abort.signal.aborted }),
      )
      .finally(() => clearTimeout(timer));
  }
}

function exhaustive(value: never): never {
  throw new Error(`unexpected dictation event ${JSON.stringify(value)}`);
}
