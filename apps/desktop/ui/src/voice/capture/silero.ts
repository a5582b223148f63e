// The Silero VAD network (version 5, 16 kHz), evaluated by hand so that the
// audio thread needs no inference runtime: a short-time Fourier transform by
// its stored basis, four 1-D convolutions with ReLU, one LSTM cell whose state
// carries over between windows, and a one-unit head. Each 32 ms window costs
// well under a millisecond; all work happens in two scratch buffers made
// once, so nothing is allocated per window.

import { SILERO_TENSORS, type SileroWeights } from "./sileroModel";

/** New samples per window (32 ms at 16 kHz). */
export const SILERO_HOP = 512;
/** Samples of the previous window carried in front of the new ones. */
export const SILERO_CONTEXT = 64;
const WINDOW = SILERO_CONTEXT + SILERO_HOP; // 576
const PAD = 64;
const PADDED = WINDOW + PAD; // 640
const FRAME = 256;
const STFT_HOP = 128;
const FRAMES = (PADDED - FRAME) / STFT_HOP + 1; // 4
const BINS = FRAME / 2 + 1; // 129
const HIDDEN = 128;

interface ConvLayer {
  weight: Float32Array;
  bias: Float32Array;
  inChannels: number;
  outChannels: number;
  stride: number;
}

const sigmoid = (x: number) => 1 / (1 + Math.exp(-x));

/** One stream's network: weights shared, state and scratch its own. */
export class SileroNetwork {
  private readonly basis: Float32Array;
  private readonly layers: ConvLayer[];
  private readonly weightIh: Float32Array;
  private readonly weightHh: Float32Array;
  private readonly bias: Float32Array;
  private readonly headWeight: Float32Array;
  private readonly headBias: number;
  // The LSTM state, carried from window to window.
  private readonly hidden = new Float32Array(HIDDEN);
  private readonly cell = new Float32Array(HIDDEN);
  // The two scratch buffers; each stage reads one and writes the other.
  private readonly a = new Float32Array(PADDED);
  private readonly b = new Float32Array(PADDED);

  /** Throws when a weight is missing or has the wrong size. */
  constructor(weights: SileroWeights) {
    for (const [name, shape] of Object.entries(SILERO_TENSORS)) {
      const size = shape.reduce((a, b) => a * b, 1);
      const tensor = weights[name];
      if (!(tensor instanceof Float32Array)) throw new Error(`silero: ${name} is not in the model`);
      if (tensor.length !== size) {
        throw new Error(`silero: ${name} has ${tensor.length} values, expected ${size}`);
      }
    }
    this.basis = weights["stft.forward_basis_buffer"];
    const conv = (i: number, inChannels: number, outChannels: number, stride: number) => ({
      weight: weights[`encoder.${i}.reparam_conv.weight`],
      bias: weights[`encoder.${i}.reparam_conv.bias`],
      inChannels,
      outChannels,
      stride,
    });
    this.layers = [
      conv(0, 129, 128, 1),
      conv(1, 128, 64, 2),
      conv(2, 64, 64, 2),
      conv(3, 64, 128, 1),
    ];
    this.weightIh = weights["decoder.rnn.weight_ih"];
    this.weightHh = weights["decoder.rnn.weight_hh"];
    // The two LSTM biases are always added together, so they are summed once.
    const bih = weights["decoder.rnn.bias_ih"];
    const bhh = weights["decoder.rnn.bias_hh"];
    this.bias = new Float32Array(4 * HIDDEN);
    for (let i = 0; i < this.bias.length; i++) this.bias[i] = bih[i] + bhh[i];
    this.headWeight = weights["decoder.decoder.2.weight"];
    this.headBias = weights["decoder.decoder.2.bias"][0];
  }

  /** Forgets the LSTM state, as at the start of a stream. */
  reset(): void {
    this.hidden.fill(0);
    this.cell.fill(0);
  }

  /**
   * The speech probability of one window of 576 samples (64 of context, then
   * 512 new ones), updating the LSTM state.
   */
  probability(window: Float32Array): number {
    const { a, b } = this;
    // Reflect 64 samples on the right, without repeating the last one.
    a.set(window.subarray(0, WINDOW));
    for (let i = 0; i < PAD; i++) a[WINDOW + i] = window[WINDOW - 2 - i];

    // Magnitude spectrum of four frames: b[bin * 4 + frame].
    const basis = this.basis;
    for (let bin = 0; bin < BINS; bin++) {
      const re = bin * FRAME;
      const im = (bin + BINS) * FRAME;
      for (let f = 0; f < FRAMES; f++) {
        const start = f * STFT_HOP;
        let sr = 0;
        let si = 0;
        for (let k = 0; k < FRAME; k++) {
          const x = a[start + k];
          sr += basis[re + k] * x;
          si += basis[im + k] * x;
        }
        b[bin * FRAMES + f] = Math.sqrt(sr * sr + si * si);
      }
    }

    // Four convolutions (kernel 3, padding 1), each with ReLU, ending in one column.
    let input = b;
    let output = a;
    let length = FRAMES;
    for (const layer of this.layers) {
      length = this.convolve(layer, input, output, length);
      const swap = input;
      input = output;
      output = swap;
    }
    // `input` now holds 128 features; `output` is free for the gates.
    const gates = output;
    const x = input;
    const { weightIh, weightHh, hidden, cell } = this;
    for (let g = 0; g < 4 * HIDDEN; g++) {
      let sum = this.bias[g];
      const row = g * HIDDEN;
      for (let k = 0; k < HIDDEN; k++)
        sum += weightIh[row + k] * x[k] + weightHh[row + k] * hidden[k];
      gates[g] = sum;
    }
    let logit = this.headBias;
    for (let k = 0; k < HIDDEN; k++) {
      const i = sigmoid(gates[k]);
      const f = sigmoid(gates[HIDDEN + k]);
      const c = Math.tanh(gates[2 * HIDDEN + k]);
      const o = sigmoid(gates[3 * HIDDEN + k]);
      const next = f * cell[k] + i * c;
      cell[k] = next;
      const h = o * Math.tanh(next);
      hidden[k] = h;
      if (h > 0) logit += this.headWeight[k] * h;
    }
    return sigmoid(logit);
  }

  /** One convolution with ReLU; returns the output length. */
  private convolve(layer: ConvLayer, x: Float32Array, y: Float32Array, length: number): number {
    const { weight, bias, inChannels, outChannels, stride } = layer;
    const outLength = Math.floor((length + 2 - 3) / stride) + 1;
    for (let o = 0; o < outChannels; o++) {
      const rows = o * inChannels * 3;
      for (let t = 0; t < outLength; t++) {
        const centre = t * stride;
        let sum = bias[o];
        for (let c = 0; c < inChannels; c++) {
          const w = rows + c * 3;
          const base = c * length;
          if (centre > 0) sum += weight[w] * x[base + centre - 1];
          sum += weight[w + 1] * x[base + centre];
          if (centre + 1 < length) sum += weight[w + 2] * x[base + centre + 1];
        }
        y[o * outLength + t] = sum > 0 ? sum : 0;
      }
    }
    return outLength;
  }
}
