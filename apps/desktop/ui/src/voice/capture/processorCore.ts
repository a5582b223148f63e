// What the "brindle-vad" audio-worklet processor does with each block of
// microphone samples: the level meter, the dead-input watch, the detector
// with its pre-roll and hangover, and the 16-bit output chunks. It is kept
// apart from the worklet's registration so that it runs unchanged in Node.
//
// The audio thread must never stall: durations are counted in blocks, every
// buffer is made once at construction (the pre-roll is a ring of blocks),
// the debug function is bound once, and nothing in here throws on bad input.

import { makeDetector, type Detector, type DebugFn, type Engine } from "./detectors";
import type { SileroWeights } from "./sileroModel";

/** A block is 128 samples (8 ms at 16 kHz); durations are counted in blocks. */
export const BLOCK = 128;

export interface ProcessorOptions {
  minSpeechMs: number;
  hangoverMs: number;
  prerollMs: number;
  chunkSamples: number;
  /** RMS above which the energy detector hears speech. */
  threshold: number;
  /** How much higher the energy threshold is while the device is talking. */
  duckFactor: number;
  /** Dictation: every block is sent, with no detector and no turn messages. */
  continuous: boolean;
  detector: string;
  vadMode?: unknown;
  sileroThreshold?: unknown;
  sileroWeights?: SileroWeights | null;
  debug: boolean;
}

export const DEFAULT_PROCESSOR_OPTIONS: ProcessorOptions = {
  minSpeechMs: 180,
  hangoverMs: 1300,
  prerollMs: 800,
  chunkSamples: 1024,
  threshold: 0.02,
  duckFactor: 3,
  continuous: false,
  detector: "energy",
  debug: false,
};

/** Exact zeros for this long mean the microphone stopped delivering. */
export const DEAD_INPUT_MS = 2000;
/** Level messages per second, roughly. */
const LEVELS_PER_SECOND = 20;
/** A debug heartbeat about once a second, when debug records are wanted. */
const HEARTBEAT_MS = 1000;

/** The number of blocks in `ms` milliseconds: at least one. */
export function blocksFor(ms: number, rate: number): number {
  return Math.max(1, Math.round((ms * rate) / BLOCK / 1000));
}

export type ProcessorMessage =
  | { type: "audio"; pcm: ArrayBuffer }
  | { type: "speech-start" }
  | { type: "speech-end" }
  | { type: "level"; rms: number }
  | { type: "debug"; source: string; message: string; data: Record<string, unknown> }
  | { type: "detector"; engine: Engine; error?: string }
  | { type: "dead-input"; blocks: number }
  | { type: "flushed" };

export type Post = (message: ProcessorMessage, transfer?: Transferable[]) => void;

export class ProcessorCore {
  speaking = false;
  ducked = false;
  loudBlocks = 0;
  quietBlocks = 0;
  zeroBlocks = 0;

  readonly minSpeechBlocks: number;
  readonly hangoverBlocks: number;
  readonly prerollBlocks: number;
  readonly deadBlocks: number;
  readonly levelEvery: number;
  readonly detector: Detector | null;

  private readonly options: ProcessorOptions;
  // The pre-roll: a ring of copied blocks, oldest at `prerollStart`.
  private readonly preroll: Float32Array[];
  private readonly prerollLengths: Int32Array;
  private prerollStart = 0;
  private prerollCount = 0;
  private readonly chunkSamples: number;
  private chunk: Int16Array<ArrayBuffer>;
  private chunkLength = 0;
  private levelCountdown: number;
  private heartbeatCountdown: number;
  private readonly heartbeatEvery: number;
  private readonly clean = new Float32Array(BLOCK);
  private readonly debug: DebugFn;

  constructor(
    options: Partial<ProcessorOptions>,
    readonly rate: number,
    private readonly post: Post,
    private readonly clock: () => number = () => 0,
  ) {
    this.options = { ...DEFAULT_PROCESSOR_OPTIONS, ...options };
    const o = this.options;
    this.minSpeechBlocks = blocksFor(o.minSpeechMs, rate);
    this.hangoverBlocks = blocksFor(o.hangoverMs, rate);
    this.prerollBlocks = blocksFor(o.prerollMs, rate);
    this.deadBlocks = blocksFor(DEAD_INPUT_MS, rate);
    this.levelEvery = Math.max(1, Math.round(rate / BLOCK / LEVELS_PER_SECOND));
    this.heartbeatEvery = blocksFor(HEARTBEAT_MS, rate);
    this.levelCountdown = this.levelEvery;
    this.heartbeatCountdown = this.heartbeatEvery;
    this.chunkSamples = Math.max(1, Math.floor(o.chunkSamples) || 1024);
    this.chunk = new Int16Array(this.chunkSamples);
    // Bound once: without debug the function does nothing and builds nothing.
    this.debug = o.debug ? this.record.bind(this) : () => undefined;
    if (o.continuous) {
      this.preroll = [];
      this.prerollLengths = new Int32Array(0);
      this.detector = null;
    } else {
      this.preroll = Array.from({ length: this.prerollBlocks }, () => new Float32Array(BLOCK));
      this.prerollLengths = new Int32Array(this.prerollBlocks);
      const made = makeDetector(o, rate, this.debug);
      this.detector = made.detector;
      post({
        type: "detector",
        engine: made.detector.engine,
        ...(made.error === undefined ? {} : { error: made.error }),
      });
    }
  }

  private record(message: string, data?: Record<string, unknown>): void {
    const at = Math.round(this.clock() * 10000) / 10000;
    this.post({ type: "debug", source: "vad", message, data: { ...data, at } });
  }

  /** Handles a message from the page: ducking and flushing. */
  handle(message: unknown): void {
    if (typeof message !== "object" || message === null) return;
    const m = message as { type?: unknown; value?: unknown };
    if (m.type === "ducked") {
      this.ducked = m.value === true;
      this.detector?.setDucked(this.ducked);
    } else if (m.type === "flush") {
      this.sendChunk();
      this.post({ type: "flushed" });
    }
  }

  /** One block of samples from the microphone (normally 128). */
  process(input: Float32Array): void {
    // NaN and out-of-range samples are tamed once, here, so that the
    // meter, the detectors and the conversion all see the same sane block.
    let length = input.length;
    if (length > BLOCK) length = BLOCK;
    const block = length === BLOCK ? this.clean : this.clean.subarray(0, length);
    let sum = 0;
    for (let i = 0; i < length; i++) {
      let s = input[i];
      if (s !== s) s = 0;
      else if (s > 1) s = 1;
      else if (s < -1) s = -1;
      block[i] = s;
      sum += s * s;
    }
    const rms = length > 0 ? Math.sqrt(sum / length) : 0;

    if (--this.levelCountdown <= 0) {
      this.levelCountdown = this.levelEvery;
      this.post({ type: "level", rms });
    }
    if (--this.heartbeatCountdown <= 0) {
      this.heartbeatCountdown = this.heartbeatEvery;
      if (this.options.debug) {
        this.debug("heartbeat", { rms, speaking: this.speaking, ducked: this.ducked });
      }
    }

    if (rms === 0) {
      this.zeroBlocks++;
      if (this.zeroBlocks === this.deadBlocks) {
        this.post({ type: "dead-input", blocks: this.zeroBlocks });
      }
    } else {
      if (this.zeroBlocks >= this.deadBlocks)
        this.debug("input returned", { blocks: this.zeroBlocks });
      this.zeroBlocks = 0;
    }

    if (this.detector === null) {
      this.append(block);
      return;
    }

    const speech = this.detector.isSpeech(block, rms);
    if (!this.speaking) {
      this.loudBlocks = speech ? this.loudBlocks + 1 : 0;
      this.keep(block);
      if (this.loudBlocks >= this.minSpeechBlocks) {
        this.speaking = true;
        this.quietBlocks = 0;
        this.post({ type: "speech-start" });
        this.debug("speech-start", { blocks: this.loudBlocks });
        for (let i = 0; i < this.prerollCount; i++) {
          const slot = (this.prerollStart + i) % this.prerollBlocks;
          this.append(this.preroll[slot].subarray(0, this.prerollLengths[slot]));
        }
        this.prerollStart = 0;
        this.prerollCount = 0;
      }
    } else {
      this.append(block);
      this.quietBlocks = speech ? 0 : this.quietBlocks + 1;
      if (this.quietBlocks >= this.hangoverBlocks) {
        this.speaking = false;
        this.loudBlocks = 0;
        this.sendChunk();
        this.post({ type: "speech-end" });
        this.debug("speech-end", { blocks: this.quietBlocks });
      }
    }
  }

  /** Copies a block into the pre-roll ring, dropping the oldest when full. */
  private keep(block: Float32Array): void {
    let slot: number;
    if (this.prerollCount < this.prerollBlocks) {
      slot = (this.prerollStart + this.prerollCount) % this.prerollBlocks;
      this.prerollCount++;
    } else {
      slot = this.prerollStart;
      this.prerollStart = (this.prerollStart + 1) % this.prerollBlocks;
    }
    this.preroll[slot].set(block);
    this.prerollLengths[slot] = block.length;
  }

  /** Appends samples to the output as 16-bit values, posting each full chunk. */
  private append(samples: Float32Array): void {
    for (let i = 0; i < samples.length; i++) {
      const s = samples[i];
      this.chunk[this.chunkLength++] = s < 0 ? s * 32768 : s * 32767;
      if (this.chunkLength === this.chunkSamples) this.sendChunk();
    }
  }

  /** Posts the pending chunk (a full one, or what there is), transferring its bytes. */
  private sendChunk(): void {
    if (this.chunkLength === 0) return;
    const full = this.chunkLength === this.chunkSamples;
    const pcm = full ? this.chunk.buffer : this.chunk.slice(0, this.chunkLength).buffer;
    this.post({ type: "audio", pcm }, [pcm]);
    // A transferred buffer is gone from this side, so the next chunk is new.
    if (full) this.chunk = new Int16Array(this.chunkSamples);
    this.chunkLength = 0;
  }
}
