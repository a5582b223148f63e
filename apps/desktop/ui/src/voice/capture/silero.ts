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
// Large enough for every stage: the padded window (640), the spectrum with
// its padding columns (129 x 6) and the first convolution's output (128 x 6).
const SCRATCH = 1024;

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
  private readonly a = new Float32Array(SCRATCH);
  private readonly b = new Float32Array(SCRATCH);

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
    for (let i = 0; i < WINDOW; i++) a[i] = window[i];
    for (let i = 0; i < PAD; i++) a[WINDOW + i] = window[WINDOW - 2 - i];

    // Magnitude spectrum of four frames, bin by bin. The four frames are
    // summed in one pass over each pair of basis rows, which reads the basis
    // once instead of four times.
    const basis = this.basis;
    for (let bin = 0; bin < BINS; bin++) {
      const re = bin * FRAME;
      const im = (bin + BINS) * FRAME;
      let r0 = 0;
      let r1 = 0;
      let r2 = 0;
      let r3 = 0;
      let i0 = 0;
      let i1 = 0;
      let i2 = 0;
      let i3 = 0;
      // The frames overlap by half: frame f's second half is frame f + 1's
      // first, so each quarter of the window is loaded once per pass.
      for (let k = 0; k < STFT_HOP; k++) {
        const br = basis[re + k];
        const bi = basis[im + k];
        const cr = basis[re + STFT_HOP + k];
        const ci = basis[im + STFT_HOP + k];
        const q0 = a[k];
        const q1 = a[k + STFT_HOP];
        const q2 = a[k + 2 * STFT_HOP];
        const q3 = a[k + 3 * STFT_HOP];
        const q4 = a[k + 4 * STFT_HOP];
        r0 += br * q0 + cr * q1;
        r1 += br * q1 + cr * q2;
        r2 += br * q2 + cr * q3;
        r3 += br * q3 + cr * q4;
        i0 += bi * q0 + ci * q1;
        i1 += bi * q1 + ci * q2;
        i2 += bi * q2 + ci * q3;
        i3 += bi * q3 + ci * q4;
      }
      // Stored with a zero column either side: the convolutions' padding.
      const at = bin * (FRAMES + 2) + 1;
      b[at - 1] = 0;
      b[at + 4] = 0;
      b[at] = Math.sqrt(r0 * r0 + i0 * i0);
      b[at + 1] = Math.sqrt(r1 * r1 + i1 * i1);
      b[at + 2] = Math.sqrt(r2 * r2 + i2 * i2);
      b[at + 3] = Math.sqrt(r3 * r3 + i3 * i3);
    }

    // Four convolutions (kernel 3, padding 1), each with ReLU, ending in one column.
    let input = b;
    let output = a;
    let length = FRAMES;
    for (let l = 0; l < this.layers.length; l++) {
      length = this.convolve(this.layers[l], input, output, length);
      const swap = input;
      input = output;
      output = swap;
    }
    // `input` holds 128 features, each between its padding zeros; they are
    // gathered behind the gates' place in the other buffer.
    const gates = output;
    const X = 4 * HIDDEN;
    for (let k = 0; k < HIDDEN; k++) gates[X + k] = input[3 * k + 1];
    const { weightIh, weightHh, hidden, cell } = this;
    // Four gate rows at a time share each load of the input and the state.
    for (let g = 0; g < 4 * HIDDEN; g += 4) {
      let s0 = this.bias[g];
      let s1 = this.bias[g + 1];
      let s2 = this.bias[g + 2];
      let s3 = this.bias[g + 3];
      const r0 = g * HIDDEN;
      const r1 = r0 + HIDDEN;
      const r2 = r1 + HIDDEN;
      const r3 = r2 + HIDDEN;
      for (let k = 0; k < HIDDEN; k++) {
        const xk = gates[X + k];
        const hk = hidden[k];
        s0 += weightIh[r0 + k] * xk + weightHh[r0 + k] * hk;
        s1 += weightIh[r1 + k] * xk + weightHh[r1 + k] * hk;
        s2 += weightIh[r2 + k] * xk + weightHh[r2 + k] * hk;
        s3 += weightIh[r3 + k] * xk + weightHh[r3 + k] * hk;
      }
      gates[g] = s0;
      gates[g + 1] = s1;
      gates[g + 2] = s2;
      gates[g + 3] = s3;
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

  /**
   * One convolution with ReLU; returns the output length. Rows of `x` hold
   * `length` values between two zero columns (the padding), and rows of `y`
   * are written the same way, so no tap needs a bounds test.
   */
  private convolve(layer: ConvLayer, x: Float32Array, y: Float32Array, length: number): number {
    const { weight, bias, inChannels, outChannels, stride } = layer;
    const inRow = length + 2;
    const outLength = Math.floor((length + 2 - 3) / stride) + 1;
    const outRow = outLength + 2;
    for (let o = 0; o < outChannels; o++) {
      const rows = o * inChannels * 3;
      const out = o * outRow;
      y[out] = 0;
      y[out + outRow - 1] = 0;
      if (outLength === 4 && stride === 1) {
        // The widest layer: its four outputs share each weight load.
        let s0 = bias[o];
        let s1 = s0;
        let s2 = s0;
        let s3 = s0;
        let w = rows;
        let at = 0;
        for (let c = 0; c < inChannels; c++) {
          const w0 = weight[w];
          const w1 = weight[w + 1];
          const w2 = weight[w + 2];
          const x0 = x[at];
          const x1 = x[at + 1];
          const x2 = x[at + 2];
          const x3 = x[at + 3];
          const x4 = x[at + 4];
          const x5 = x[at + 5];
          s0 += w0 * x0 + w1 * x1 + w2 * x2;
          s1 += w0 * x1 + w1 * x2 + w2 * x3;
          s2 += w0 * x2 + w1 * x3 + w2 * x4;
          s3 += w0 * x3 + w1 * x4 + w2 * x5;
          w += 3;
          at += inRow;
        }
        y[out + 1] = s0 > 0 ? s0 : 0;
        y[out + 2] = s1 > 0 ? s1 : 0;
        y[out + 3] = s2 > 0 ? s2 : 0;
        y[out + 4] = s3 > 0 ? s3 : 0;
        continue;
      }
      for (let t = 0; t < outLength; t++) {
        let sum = bias[o];
        let w = rows;
        let at = t * stride;
        for (let c = 0; c < inChannels; c++) {
          sum += weight[w] * x[at] + weight[w + 1] * x[at + 1] + weight[w + 2] * x[at + 2];
          w += 3;
          at += inRow;
        }
        y[out + 1 + t] = sum > 0 ? sum : 0;
      }
    }
    return outLength;
  }
}
