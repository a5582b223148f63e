// The reference library (libfvad compiled to WebAssembly), wrapped for the
// tests and benchmarks that hold the port to it. Only used in Node.

import createFvad from "@echogarden/fvad-wasm";

export interface ReferenceVad {
  setMode(mode: number): void;
  /** One frame of 16-bit samples: 1 speech, 0 not, -1 refused. */
  process(frame: Int16Array): number;
  free(): void;
}

interface FvadModule {
  _fvad_new(): number;
  _fvad_free(inst: number): void;
  _fvad_set_mode(inst: number, mode: number): number;
  _fvad_set_sample_rate(inst: number, rate: number): number;
  _fvad_process(inst: number, frame: number, length: number): number;
  _malloc(bytes: number): number;
  _free(pointer: number): void;
  HEAP16: Int16Array;
}

let module: Promise<FvadModule> | null = null;

export async function referenceVad(rate: number, mode: number): Promise<ReferenceVad> {
  module ??= createFvad() as Promise<FvadModule>;
  const m = await module;
  const inst = m._fvad_new();
  if (m._fvad_set_sample_rate(inst, rate) !== 0) throw new Error(`fvad refused ${rate} Hz`);
  m._fvad_set_mode(inst, mode);
  const frameBytes = 2 * (rate / 100);
  const buffer = m._malloc(frameBytes);
  return {
    setMode: (next) => void m._fvad_set_mode(inst, next),
    process(frame) {
      m.HEAP16.set(frame, buffer >> 1);
      return m._fvad_process(inst, buffer, frame.length);
    },
    free() {
      m._free(buffer);
      m._fvad_free(inst);
    },
  };
}
