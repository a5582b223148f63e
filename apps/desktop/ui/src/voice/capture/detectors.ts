// The one-bit speech detectors the capture processor asks about each block:
// a loudness threshold, the WebRTC GMM detector and the Silero network. All
// three run on the audio thread; they allocate nothing per block and report
// their state changes through the processor's debug function, which does
// nothing unless debug records were asked for.

import { SILERO_CONTEXT, SILERO_HOP, SileroNetwork } from "./silero";
import type { SileroWeights } from "./sileroModel";
import { WEBRTC_RATES, WebRtcVad, vadModeNumber } from "./webrtcVad";

export type Engine = "energy" | "webrtc" | "silero";
export type DebugFn = (message: string, data?: Record<string, unknown>) => void;

export interface Detector {
  readonly engine: Engine;
  /** Whether this block (sanitised samples in [-1, 1]) is speech. */
  isSpeech(block: Float32Array, rms: number): boolean;
  setDucked(ducked: boolean): void;
}

/** Loudness: speech above the threshold, raised by the duck factor while the device talks. */
export class EnergyDetector implements Detector {
  readonly engine = "energy";
  private ducked = false;
  private over = false;

  constructor(
    private readonly threshold: number,
    private readonly duckFactor: number,
    private readonly debug: DebugFn,
  ) {}

  isSpeech(_block: Float32Array, rms: number): boolean {
    const limit = this.ducked ? this.threshold * this.duckFactor : this.threshold;
    const over = rms > limit;
    if (over !== this.over) {
      this.over = over;
      this.debug(over ? "over threshold" : "under threshold", { rms, limit });
    }
    return over;
  }

  setDucked(ducked: boolean): void {
    this.ducked = ducked;
  }
}

/** The most aggressive mode, used while the device is talking. */
const DUCKED_MODE = 3;

/** The WebRTC detector on 10 ms frames; each frame's decision holds until the next. */
export class WebRtcDetector implements Detector {
  readonly engine = "webrtc";
  private readonly vad: WebRtcVad;
  private readonly frame: Int16Array;
  private filled = 0;
  private decision = false;
  private readonly mode: number;

  constructor(
    rate: number,
    modeName: unknown,
    private readonly debug: DebugFn,
  ) {
    this.mode = vadModeNumber(modeName);
    this.vad = new WebRtcVad(rate, this.mode);
    this.frame = new Int16Array(this.vad.frameLength);
  }

  isSpeech(block: Float32Array): boolean {
    for (let i = 0; i < block.length; i++) {
      const s = block[i];
      this.frame[this.filled++] = s < 0 ? s * 32768 : s * 32767;
      if (this.filled === this.frame.length) {
        this.filled = 0;
        const speech = this.vad.process(this.frame);
        if (speech !== this.decision) {
          this.decision = speech;
          this.debug(speech ? "speech" : "not speech");
        }
      }
    }
    return this.decision;
  }

  setDucked(ducked: boolean): void {
    // Only the thresholds change; the filters and models keep their state.
    this.vad.setMode(ducked ? DUCKED_MODE : this.mode);
  }
}

/** The threshold a setting asks for: a number strictly between 0 and 1, else 0.5. */
export function sileroThreshold(setting: unknown): number {
  const value =
    typeof setting === "number"
      ? setting
      : typeof setting === "string" && setting.trim() !== ""
        ? Number(setting)
        : NaN;
  return value > 0 && value < 1 ? value : 0.5;
}

const SILERO_DUCKED_THRESHOLD = 0.9;
// Once in speech, a window stays speech until the probability falls this far below the threshold.
const SILERO_RELEASE = 0.15;

/** The Silero network on 32 ms windows; each window's decision holds until the next. */
export class SileroDetector implements Detector {
  readonly engine = "silero";
  private readonly network: SileroNetwork;
  private readonly window = new Float32Array(SILERO_CONTEXT + SILERO_HOP);
  private filled = SILERO_CONTEXT;
  private speech = false;
  private ducked = false;
  private readonly threshold: number;

  /** Throws when the rate is not 16 kHz or a weight is missing. */
  constructor(
    rate: number,
    weights: SileroWeights,
    setting: unknown,
    private readonly debug: DebugFn,
  ) {
    if (rate !== 16000) throw new Error(`silero: unsupported sample rate ${rate}`);
    this.network = new SileroNetwork(weights);
    this.threshold = sileroThreshold(setting);
  }

  /** The probability of the latest window, for tests and debugging. */
  lastProbability = 0;

  isSpeech(block: Float32Array): boolean {
    const window = this.window;
    for (let i = 0; i < block.length; i++) {
      window[this.filled++] = block[i];
      if (this.filled === window.length) {
        const p = this.network.probability(window);
        this.lastProbability = p;
        // The last 64 samples become the next window's context.
        window.copyWithin(0, window.length - SILERO_CONTEXT);
        this.filled = SILERO_CONTEXT;
        this.decide(p);
      }
    }
    return this.speech;
  }

  private decide(p: number): void {
    const threshold = this.ducked ? SILERO_DUCKED_THRESHOLD : this.threshold;
    const speech = this.speech ? p > threshold - SILERO_RELEASE : p >= threshold;
    if (speech !== this.speech) {
      this.speech = speech;
      this.debug(speech ? "speech" : "not speech", { p, threshold });
    }
  }

  setDucked(ducked: boolean): void {
    this.ducked = ducked;
  }
}

export interface DetectorOptions {
  detector?: string;
  vadMode?: unknown;
  sileroThreshold?: unknown;
  sileroWeights?: SileroWeights | null;
  threshold: number;
  duckFactor: number;
}

/**
 * The detector to run: Silero when asked, with weights, at 16 kHz; WebRTC
 * when asked at 8, 16 or 32 kHz; otherwise the energy threshold. A detector
 * that fails to start leaves the next one in line, and its error is returned.
 */
export function makeDetector(
  options: DetectorOptions,
  rate: number,
  debug: DebugFn,
): { detector: Detector; error?: string } {
  let error: string | undefined;
  if (options.detector === "silero" && options.sileroWeights && rate === 16000) {
    try {
      return {
        detector: new SileroDetector(rate, options.sileroWeights, options.sileroThreshold, debug),
      };
    } catch (e) {
      error = e instanceof Error ? e.message : String(e);
      debug("refused to start", { engine: "silero", error });
    }
  }
  if (options.detector === "webrtc" && (WEBRTC_RATES as readonly number[]).includes(rate)) {
    return { detector: new WebRtcDetector(rate, options.vadMode, debug) };
  }
  return {
    detector: new EnergyDetector(options.threshold, options.duckFactor, debug),
    ...(error === undefined ? {} : { error }),
  };
}
