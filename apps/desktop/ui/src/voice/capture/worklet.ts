// The audio-worklet processor "brindle-vad". This file is bundled on its own
// at build time and handed to the page as text (see workletPlugin.ts), which
// loads it from an in-memory script: no file is fetched for it, so it works
// the same from the shell's own scheme, the backend's origin and a phone.

import { ProcessorCore, type ProcessorOptions } from "./processorCore";

// The audio thread's global scope, which the DOM typings do not describe.
declare const sampleRate: number;
declare const currentTime: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
  constructor(options?: unknown);
}
declare function registerProcessor(name: string, processor: unknown): void;

class BrindleVad extends AudioWorkletProcessor {
  private readonly core: ProcessorCore;

  constructor(options: { processorOptions?: Partial<ProcessorOptions> }) {
    super(options);
    const port = this.port;
    this.core = new ProcessorCore(
      options.processorOptions ?? {},
      sampleRate,
      (message, transfer) => port.postMessage(message, transfer ?? []),
      () => currentTime,
    );
    port.onmessage = (event) => this.core.handle(event.data);
  }

  process(inputs: Float32Array[][]): boolean {
    // Only the first channel is used; a block without input (the source not
    // yet connected, or gone) is skipped rather than counted.
    const channel = inputs[0]?.[0];
    if (channel !== undefined) {
      try {
        this.core.process(channel);
      } catch {
        // Nothing may throw on the audio thread: a failing block is dropped.
      }
    }
    return true;
  }
}

registerProcessor("brindle-vad", BrindleVad);
