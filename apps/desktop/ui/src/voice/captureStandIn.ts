// A small microphone capture with a loudness turn detector, standing in for
// the full capture module (its detectors and recovery) until that lands. It
// keeps the same shape — openCapture(callbacks, options) → handle — so the
// screen does not change when it is replaced; capture.ts picks which one runs.

import { log } from "../api/log";

export interface CaptureCallbacks {
  onChunk(pcm: ArrayBuffer): void;
  onSpeechStart(): void;
  onEndOfTurn(): void;
  onLevel(rms: number): void;
  onInputDead(): void;
}

export interface CaptureOptions {
  continuous?: boolean;
  detector?: string;
  vadMode?: string;
  sileroThreshold?: string;
}

export interface CaptureHandle {
  readonly sampleRate: number;
  setMuted(muted: boolean): void;
  setDucked(ducked: boolean): void;
  flush(): Promise<void>;
  stop(): void;
}

const FLUSH_TIMEOUT_MS = 160;

// The processor: 128-sample blocks in, 16-bit chunks of 1,024 samples out.
// Counts are in blocks: 180 ms of speech starts a turn, 1.3 s of quiet ends
// it, 800 ms before the start is sent ahead, 2 s of exact zeros is a dead input.
const PROCESSOR = `
const ms = (d) => Math.max(1, Math.round((d * sampleRate) / 128 / 1000));
class StandIn extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions || {};
    this.continuous = !!o.continuous;
    this.threshold = 0.02; this.duckFactor = 3; this.ducked = false;
    this.minSpeech = ms(180); this.hangover = ms(1300); this.prerollBlocks = ms(800);
    this.deadBlocks = ms(2000); this.levelEvery = Math.max(1, Math.round(sampleRate / 128 / 20));
    this.speaking = false; this.loud = 0; this.quiet = 0; this.zero = 0; this.levelCount = 0;
    this.preroll = []; this.chunk = new Int16Array(1024); this.filled = 0;
    this.port.onmessage = (e) => {
      if (e.data.type === "ducked") this.ducked = !!e.data.value;
      if (e.data.type === "flush") { this.emit(); this.port.postMessage({ type: "flushed" }); }
    };
  }
  emit() {
    if (this.filled === 0) return;
    const out = this.chunk.slice(0, this.filled);
    this.port.postMessage({ type: "audio", pcm: out.buffer }, [out.buffer]);
    this.filled = 0;
  }
  append(block) {
    for (let i = 0; i < block.length; i++) {
      const s = Math.max(-1, Math.min(1, block[i]));
      this.chunk[this.filled++] = s < 0 ? s * 32768 : s * 32767;
      if (this.filled === this.chunk.length) this.emit();
    }
  }
  process(inputs) {
    const block = inputs[0] && inputs[0][0];
    if (!block) return true;
    let sum = 0;
    for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
    const rms = Math.sqrt(sum / block.length);
    if (++this.levelCount >= this.levelEvery) { this.levelCount = 0; this.port.postMessage({ type: "level", rms }); }
    if (rms === 0) { if (++this.zero === this.deadBlocks) this.port.postMessage({ type: "dead-input" }); }
    else this.zero = 0;
    if (this.continuous) { this.append(block); return true; }
    const speech = rms > (this.ducked ? this.threshold * this.duckFactor : this.threshold);
    if (!this.speaking) {
      this.loud = speech ? this.loud + 1 : 0;
      this.preroll.push(block.slice());
      if (this.preroll.length > this.prerollBlocks) this.preroll.shift();
      if (this.loud >= this.minSpeech) {
        this.speaking = true; this.quiet = 0;
        this.port.postMessage({ type: "speech-start" });
        for (const b of this.preroll) this.append(b);
        this.preroll = [];
      }
    } else {
      this.append(block);
      this.quiet = speech ? 0 : this.quiet + 1;
      if (this.quiet >= this.hangover) {
        this.speaking = false; this.loud = 0; this.emit();
        this.port.postMessage({ type: "speech-end" });
      }
    }
    return true;
  }
}
registerProcessor("brindle-vad-stand-in", StandIn);
`;

export async function openCapture(
  callbacks: CaptureCallbacks,
  options: CaptureOptions = {},
): Promise<CaptureHandle> {
  log.info("capture", "starting", { continuous: !!options.continuous });
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: true,
        noiseSuppression: true,
        autoGainControl: true,
        channelCount: 1,
      },
    });
  } catch (error) {
    log.error("capture", "microphone refused", { error: String(error) });
    throw error;
  }
  let context: AudioContext;
  try {
    context = new AudioContext({ sampleRate: 16000, latencyHint: "interactive" });
  } catch {
    context = new AudioContext({ latencyHint: "interactive" });
  }
  if (context.state === "suspended") await context.resume().catch(() => undefined);
  const moduleUrl = URL.createObjectURL(new Blob([PROCESSOR], { type: "text/javascript" }));
  try {
    await context.audioWorklet.addModule(moduleUrl);
  } finally {
    URL.revokeObjectURL(moduleUrl);
  }
  const source = context.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(context, "brindle-vad-stand-in", {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    processorOptions: { continuous: !!options.continuous },
  });
  const silent = context.createGain();
  silent.gain.value = 0;
  source.connect(node).connect(silent).connect(context.destination);
  log.info("capture", "audio graph up", { rate: context.sampleRate });
  log.info("capture", "detector running", {
    asked: options.detector ?? "energy",
    engine: "energy",
  });

  let muted = false;
  let stopped = false;
  let pendingFlush: (() => void) | null = null;
  node.port.onmessage = (event: MessageEvent) => {
    const data = event.data as { type: string; pcm?: ArrayBuffer; rms?: number };
    if (data.type === "flushed") {
      pendingFlush?.();
      return;
    }
    if (data.type === "level") return callbacks.onLevel(data.rms ?? 0);
    if (muted || stopped) return;
    if (data.type === "audio" && data.pcm) callbacks.onChunk(data.pcm);
    else if (data.type === "speech-start") callbacks.onSpeechStart();
    else if (data.type === "speech-end") callbacks.onEndOfTurn();
    else if (data.type === "dead-input") callbacks.onInputDead();
  };
  const track = stream.getAudioTracks()[0];
  if (track) track.onended = () => !stopped && callbacks.onInputDead();

  return {
    sampleRate: context.sampleRate,
    setMuted(next) {
      muted = next;
      if (track) track.enabled = !next;
    },
    setDucked(ducked) {
      node.port.postMessage({ type: "ducked", value: ducked });
    },
    flush() {
      return new Promise<void>((resolve) => {
        const timer = setTimeout(() => {
          log.warn("capture", "flush timed out");
          pendingFlush = null;
          resolve();
        }, FLUSH_TIMEOUT_MS);
        pendingFlush = () => {
          clearTimeout(timer);
          pendingFlush = null;
          resolve();
        };
        node.port.postMessage({ type: "flush" });
      });
    },
    stop() {
      if (stopped) return;
      stopped = true;
      source.disconnect();
      node.disconnect();
      for (const t of stream.getTracks()) t.stop();
      void context.close().catch(() => undefined);
    },
  };
}
