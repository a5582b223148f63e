// The WebRTC project's GMM voice activity detector, ported to fixed-point
// JavaScript. It must decide exactly as the C library does, frame for frame,
// so every intermediate keeps the C types' widths: int16 values wrap through
// `s16`, int32 values through `| 0` and `Math.imul`. The tables are the
// library's published ones (six sub-bands, two Gaussians per band for speech
// and for noise, four aggressiveness modes).
//
// Only 10 ms frames are used (80 samples after downsampling to 8 kHz), at
// 8, 16 or 32 kHz. Nothing is allocated per frame: the filter bank works in
// scratch arrays made once per instance.

/** Wraps a number to a signed 16-bit value, as a C `(int16_t)` cast does. */
const s16 = (x: number): number => (x << 16) >> 16;

const NUM_CHANNELS = 6;
const NUM_GAUSSIANS = 2;
const TABLE_SIZE = NUM_CHANNELS * NUM_GAUSSIANS;
const MIN_ENERGY = 10;

// Spectrum weighting of the per-band log-likelihood ratios in the global test.
const SPECTRUM_WEIGHT = [6, 8, 10, 12, 14, 16];
const NOISE_UPDATE_CONST = 655; // Q15
const SPEECH_UPDATE_CONST = 6554; // Q15
const BACK_ETA = 154; // Q8
// Minimum difference between the two models, Q5.
const MINIMUM_DIFFERENCE = [544, 544, 576, 576, 576, 576];
// Upper limit of the speech model's mean, Q7.
const MAXIMUM_SPEECH = [11392, 11392, 11520, 11520, 11520, 11520];
const MINIMUM_MEAN = [640, 768];
// Upper limit of the noise model's mean, Q7.
const MAXIMUM_NOISE = [9216, 9088, 8960, 8832, 8704, 8576];
// Start values of the models, Q7: weights, means and deviations per Gaussian.
const NOISE_DATA_WEIGHTS = [34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103];
const SPEECH_DATA_WEIGHTS = [48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81];
const NOISE_DATA_MEANS = [6738, 4892, 7065, 6715, 6771, 3369, 7646, 3863, 7820, 7266, 5020, 4362];
const SPEECH_DATA_MEANS = [
  8306, 10085, 10078, 11823, 11843, 6309, 9473, 9571, 10879, 7581, 8180, 7483,
];
const NOISE_DATA_STDS = [378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455];
const SPEECH_DATA_STDS = [555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850];
// At most this many speech frames in a row are counted before the longer hangover applies.
const MAX_SPEECH_FRAMES = 6;
const MIN_STD = 384;

/**
 * The four modes' settings for 10 ms frames: the over-hang after a short and
 * after a long run of speech, the per-band (local) and the global threshold.
 * Switching mode changes only these; no filter or model state is reset.
 */
const MODES = [
  { overHang1: 8, overHang2: 14, individual: 24, total: 57 }, // quality
  { overHang1: 8, overHang2: 14, individual: 37, total: 100 }, // low bitrate
  { overHang1: 6, overHang2: 9, individual: 82, total: 285 }, // aggressive
  { overHang1: 6, overHang2: 9, individual: 94, total: 1100 }, // very aggressive
] as const;

/** The setting's mode names, in the order of the modes they select. */
export const VAD_MODE_NAMES = ["quality", "low-bitrate", "aggressive", "very-aggressive"] as const;

/** The mode number of a setting's name; an unknown name gives the least aggressive mode. */
export function vadModeNumber(name: unknown): number {
  const index = (VAD_MODE_NAMES as readonly unknown[]).indexOf(name);
  return index < 0 ? 0 : index;
}

/** The rates the detector accepts. */
export const WEBRTC_RATES = [8000, 16000, 32000] as const;

// Filter bank constants.
const LOG_CONST = 24660; // 160 * log10(2) in Q9.
const LOG_ENERGY_INT_PART = 14336; // 14 in Q10.
const HP_ZERO_COEFS = [6631, -13262, 6631]; // Q14
const HP_POLE_COEFS = [16384, -7756, 5620]; // Q14
const ALL_PASS_COEFS_Q15 = [20972, 5571]; // upper 0.64, lower 0.17
// Adjustment for the division by two in the split filter.
const OFFSET_VECTOR = [368, 368, 272, 176, 176, 176];
// Downsampling all-pass coefficients, Q13.
const ALL_PASS_COEFS_Q13 = [5243, 1392];
const SMOOTHING_DOWN = 6553; // 0.2 in Q15
const SMOOTHING_UP = 32439; // 0.99 in Q15

// Gaussian probability constants.
const COMP_VAR = 22005;
const LOG2_EXP = 5909; // log2(e) in Q12.

function normW32(a: number): number {
  if (a === 0) return 0;
  if (a < 0) a = ~a;
  let zeros = (0xffff8000 & a) === 0 ? 16 : 0;
  if ((0xff800000 & (a << zeros)) === 0) zeros += 8;
  if ((0xf8000000 & (a << zeros)) === 0) zeros += 4;
  if ((0xe0000000 & (a << zeros)) === 0) zeros += 2;
  if ((0xc0000000 & (a << zeros)) === 0) zeros += 1;
  return zeros;
}

function normU32(a: number): number {
  if (a === 0) return 0;
  return Math.clz32(a);
}

function sizeInBits(n: number): number {
  return n === 0 ? 0 : 32 - Math.clz32(n);
}

/** C's truncating 32-by-16 division, with the library's answer for a zero divisor. */
function divW32W16(num: number, den: number): number {
  return den !== 0 ? (num / den) | 0 : 0x7fffffff;
}

/**
 * The probability of `input` (Q4) under a normal distribution with `mean` and
 * `std` (Q7), in Q20; `deltas[at]` receives (x - m) / s^2 in Q11 for the
 * model update.
 */
function gaussianProbability(
  input: number,
  mean: number,
  std: number,
  deltas: Int16Array,
  at: number,
): number {
  // 1 / s in Q10, rounded.
  const invStd = s16(divW32W16(131072 + (std >> 1), std));
  let tmp16 = invStd >> 2;
  const invStd2 = s16((tmp16 * tmp16) >> 2); // 1 / s^2 in Q14
  tmp16 = s16(input << 3);
  tmp16 = s16(tmp16 - mean);
  const delta = s16((invStd2 * tmp16) >> 10);
  deltas[at] = delta;
  const tmp32 = (delta * tmp16) >> 9;
  let expValue = 0;
  if (tmp32 < COMP_VAR) {
    // exp(-x) as 2^(-log2(e) x), in Q10.
    tmp16 = s16((LOG2_EXP * s16(tmp32)) >> 12);
    tmp16 = s16(-tmp16);
    expValue = 0x0400 | (tmp16 & 0x03ff);
    tmp16 = s16(tmp16 ^ 0xffff);
    tmp16 >>= 10;
    tmp16 = s16(tmp16 + 1);
    expValue >>= tmp16;
  }
  return Math.imul(invStd, expValue);
}

/** The per-instance state of one detector. */
export class WebRtcVad {
  private mode = 0;
  private readonly downsamplingState = new Int32Array(4);
  private readonly noiseMeans = Int16Array.from(NOISE_DATA_MEANS);
  private readonly speechMeans = Int16Array.from(SPEECH_DATA_MEANS);
  private readonly noiseStds = Int16Array.from(NOISE_DATA_STDS);
  private readonly speechStds = Int16Array.from(SPEECH_DATA_STDS);
  private frameCounter = 0;
  private overHang = 0;
  private numOfSpeech = 0;
  private readonly ageVector = new Int16Array(16 * NUM_CHANNELS);
  private readonly lowValueVector = new Int16Array(16 * NUM_CHANNELS).fill(10000);
  private readonly meanValue = new Int16Array(NUM_CHANNELS).fill(1600);
  private readonly upperState = new Int16Array(5);
  private readonly lowerState = new Int16Array(5);
  private readonly hpFilterState = new Int16Array(4);
  private readonly features = new Int16Array(NUM_CHANNELS);

  // Scratch: the downsampled frames and the filter bank's bands.
  private readonly wide = new Int16Array(160);
  private readonly narrow = new Int16Array(80);
  private readonly hp120 = new Int16Array(120);
  private readonly lp120 = new Int16Array(120);
  private readonly hp60 = new Int16Array(60);
  private readonly lp60 = new Int16Array(60);
  private readonly deltaN = new Int16Array(TABLE_SIZE);
  private readonly deltaS = new Int16Array(TABLE_SIZE);
  private readonly ngprvec = new Int16Array(TABLE_SIZE);
  private readonly sgprvec = new Int16Array(TABLE_SIZE);
  private readonly noiseProbability = new Int32Array(NUM_GAUSSIANS);
  private readonly speechProbability = new Int32Array(NUM_GAUSSIANS);
  private totalEnergy = 0;

  readonly frameLength: number;

  /** Throws for a rate other than 8, 16 or 32 kHz. */
  constructor(
    readonly sampleRate: number,
    mode = 0,
  ) {
    if (!(WEBRTC_RATES as readonly number[]).includes(sampleRate)) {
      throw new Error(`webrtc: unsupported sample rate ${sampleRate}`);
    }
    this.frameLength = sampleRate / 100;
    this.setMode(mode);
  }

  /** Selects one of the four modes (0 to 3); anything else is ignored. */
  setMode(mode: number): void {
    if (mode >= 0 && mode < MODES.length && Number.isInteger(mode)) this.mode = mode;
  }

  /** Decides one 10 ms frame of 16-bit samples: true for speech. */
  process(frame: Int16Array): boolean {
    let narrow: Int16Array;
    if (this.sampleRate === 8000) {
      narrow = frame;
    } else if (this.sampleRate === 16000) {
      this.downsample(frame, 160, this.narrow, 0);
      narrow = this.narrow;
    } else {
      this.downsample(frame, 320, this.wide, 2);
      this.downsample(this.wide, 160, this.narrow, 0);
      narrow = this.narrow;
    }
    const totalPower = this.calculateFeatures(narrow);
    return this.gmmProbability(totalPower) > 0;
  }

  private downsample(input: Int16Array, length: number, out: Int16Array, stateAt: number): void {
    let state1 = this.downsamplingState[stateAt];
    let state2 = this.downsamplingState[stateAt + 1];
    const half = length >> 1;
    let i = 0;
    for (let n = 0; n < half; n++) {
      const a = input[i++];
      const t1 = s16((state1 >> 1) + ((ALL_PASS_COEFS_Q13[0] * a) >> 14));
      state1 = (a - ((ALL_PASS_COEFS_Q13[0] * t1) >> 12)) | 0;
      const b = input[i++];
      const t2 = s16((state2 >> 1) + ((ALL_PASS_COEFS_Q13[1] * b) >> 14));
      state2 = (b - ((ALL_PASS_COEFS_Q13[1] * t2) >> 12)) | 0;
      out[n] = s16(t1 + t2);
    }
    this.downsamplingState[stateAt] = state1;
    this.downsamplingState[stateAt + 1] = state2;
  }

  /** All-pass filter over every other sample of `input` from `start`. */
  private allPass(
    input: Int16Array,
    start: number,
    length: number,
    coefficient: number,
    states: Int16Array,
    band: number,
    out: Int16Array,
  ): void {
    let state32 = states[band] << 16;
    let at = start;
    for (let i = 0; i < length; i++) {
      const x = input[at];
      const tmp32 = (state32 + coefficient * x) | 0;
      const tmp16 = tmp32 >> 16;
      out[i] = tmp16;
      state32 = ((x << 14) - coefficient * tmp16) | 0;
      state32 = state32 << 1;
      at += 2;
    }
    states[band] = state32 >> 16;
  }

  private splitFilter(
    input: Int16Array,
    length: number,
    band: number,
    hp: Int16Array,
    lp: Int16Array,
  ): void {
    const half = length >> 1;
    this.allPass(input, 0, half, ALL_PASS_COEFS_Q15[0], this.upperState, band, hp);
    this.allPass(input, 1, half, ALL_PASS_COEFS_Q15[1], this.lowerState, band, lp);
    for (let i = 0; i < half; i++) {
      const h = hp[i];
      hp[i] = s16(h - lp[i]);
      lp[i] = s16(lp[i] + h);
    }
  }

  private highPass(input: Int16Array, length: number, out: Int16Array): void {
    const state = this.hpFilterState;
    for (let i = 0; i < length; i++) {
      const x = input[i];
      let tmp32 = HP_ZERO_COEFS[0] * x + HP_ZERO_COEFS[1] * state[0] + HP_ZERO_COEFS[2] * state[1];
      state[1] = state[0];
      state[0] = x;
      tmp32 -= HP_POLE_COEFS[1] * state[2];
      tmp32 -= HP_POLE_COEFS[2] * state[3];
      tmp32 |= 0;
      state[3] = state[2];
      state[2] = tmp32 >> 14;
      out[i] = state[2];
    }
  }

  /** Stores 10 log10 of the band's energy (Q4) plus `offset` in features[index]. */
  private logOfEnergy(data: Int16Array, length: number, offset: number, index: number): void {
    // The energy is computed with a right shift that keeps the sum in 32 bits.
    let smax = -1;
    for (let i = 0; i < length; i++) {
      const v = data[i];
      const abs = s16(v > 0 ? v : -v);
      if (abs > smax) smax = abs;
    }
    let scaling = 0;
    if (smax !== 0) {
      const t = normW32(Math.imul(smax, smax));
      const bits = sizeInBits(length);
      scaling = t > bits ? 0 : bits - t;
    }
    let energy = 0;
    for (let i = 0; i < length; i++) {
      energy = (energy + ((data[i] * data[i]) >> scaling)) | 0;
    }
    energy >>>= 0;
    let totRshifts = scaling;
    if (energy === 0) {
      this.features[index] = offset;
      return;
    }
    const normalizing = 17 - normU32(energy);
    let log2Energy = LOG_ENERGY_INT_PART;
    totRshifts += normalizing;
    energy = normalizing < 0 ? (energy << -normalizing) >>> 0 : energy >>> normalizing;
    log2Energy = s16(log2Energy + ((energy & 0x3fff) >> 4));
    let logEnergy = s16(((LOG_CONST * log2Energy) >> 19) + ((totRshifts * LOG_CONST) >> 9));
    if (logEnergy < 0) logEnergy = 0;
    this.features[index] = s16(logEnergy + offset);
    if (this.totalEnergy <= MIN_ENERGY) {
      if (totRshifts >= 0) {
        this.totalEnergy = s16(this.totalEnergy + MIN_ENERGY + 1);
      } else {
        this.totalEnergy = s16(this.totalEnergy + s16(energy >>> -totRshifts));
      }
    }
  }

  private calculateFeatures(data: Int16Array): number {
    this.totalEnergy = 0;
    const half = 80 >> 1;
    let length = half;
    this.splitFilter(data, 80, 0, this.hp120, this.lp120);
    // The upper band (2 to 4 kHz), split at 3 kHz.
    this.splitFilter(this.hp120, length, 1, this.hp60, this.lp60);
    length >>= 1;
    this.logOfEnergy(this.hp60, length, OFFSET_VECTOR[5], 5);
    this.logOfEnergy(this.lp60, length, OFFSET_VECTOR[4], 4);
    // The lower band (0 to 2 kHz), split at 1 kHz.
    length = half;
    this.splitFilter(this.lp120, length, 2, this.hp60, this.lp60);
    length >>= 1;
    this.logOfEnergy(this.hp60, length, OFFSET_VECTOR[3], 3);
    // 0 to 1 kHz, split at 500 Hz.
    this.splitFilter(this.lp60, length, 3, this.hp120, this.lp120);
    length >>= 1;
    this.logOfEnergy(this.hp120, length, OFFSET_VECTOR[2], 2);
    // 0 to 500 Hz, split at 250 Hz.
    this.splitFilter(this.lp120, length, 4, this.hp60, this.lp60);
    length >>= 1;
    this.logOfEnergy(this.hp60, length, OFFSET_VECTOR[1], 1);
    // 80 to 250 Hz: the lowest band without its hum.
    this.highPass(this.lp60, length, this.hp120);
    this.logOfEnergy(this.hp120, length, OFFSET_VECTOR[0], 0);
    return this.totalEnergy;
  }

  /** The median of the five smallest recent values of a band, smoothed. */
  private findMinimum(featureValue: number, channel: number): number {
    const offset = channel << 4;
    const age = this.ageVector;
    const values = this.lowValueVector;
    for (let i = 0; i < 16; i++) {
      if (age[offset + i] !== 100) {
        age[offset + i]++;
      } else {
        // Too old: drop it and shift the larger values down.
        for (let j = i; j < 15; j++) {
          values[offset + j] = values[offset + j + 1];
          age[offset + j] = age[offset + j + 1];
        }
        age[offset + 15] = 101;
        values[offset + 15] = 10000;
      }
    }
    // Where the new value belongs among the 16 sorted ones (a binary search
    // written out, as the reference does); -1 when it is larger than all.
    let position = -1;
    const o = offset;
    if (featureValue < values[o + 7]) {
      if (featureValue < values[o + 3]) {
        if (featureValue < values[o + 1]) position = featureValue < values[o] ? 0 : 1;
        else position = featureValue < values[o + 2] ? 2 : 3;
      } else if (featureValue < values[o + 5]) {
        position = featureValue < values[o + 4] ? 4 : 5;
      } else {
        position = featureValue < values[o + 6] ? 6 : 7;
      }
    } else if (featureValue < values[o + 15]) {
      if (featureValue < values[o + 11]) {
        if (featureValue < values[o + 9]) position = featureValue < values[o + 8] ? 8 : 9;
        else position = featureValue < values[o + 10] ? 10 : 11;
      } else if (featureValue < values[o + 13]) {
        position = featureValue < values[o + 12] ? 12 : 13;
      } else {
        position = featureValue < values[o + 14] ? 14 : 15;
      }
    }
    if (position > -1) {
      for (let i = 15; i > position; i--) {
        values[offset + i] = values[offset + i - 1];
        age[offset + i] = age[offset + i - 1];
      }
      values[offset + position] = featureValue;
      age[offset + position] = 1;
    }
    let currentMedian = 1600;
    if (this.frameCounter > 2) currentMedian = values[offset + 2];
    else if (this.frameCounter > 0) currentMedian = values[offset];
    let alpha = 0;
    if (this.frameCounter > 0) {
      alpha = currentMedian < this.meanValue[channel] ? SMOOTHING_DOWN : SMOOTHING_UP;
    }
    let tmp32 = (alpha + 1) * this.meanValue[channel];
    tmp32 += (32767 - alpha) * currentMedian;
    tmp32 += 16384;
    this.meanValue[channel] = tmp32 >> 15;
    return this.meanValue[channel];
  }

  private weightedAverage(data: Int16Array, channel: number, offset: number, weights: number[]) {
    let average = 0;
    for (let k = 0; k < NUM_GAUSSIANS; k++) {
      const at = channel + k * NUM_CHANNELS;
      data[at] = s16(data[at] + offset);
      average = (average + data[at] * weights[at]) | 0;
    }
    return average;
  }

  private gmmProbability(totalPower: number): number {
    const setting = MODES[this.mode];
    const features = this.features;
    const { deltaN, deltaS, ngprvec, sgprvec, noiseProbability, speechProbability } = this;
    ngprvec.fill(0);
    sgprvec.fill(0);
    let vadflag = 0;

    if (totalPower > MIN_ENERGY) {
      let sumLogLikelihoodRatios = 0;
      for (let channel = 0; channel < NUM_CHANNELS; channel++) {
        let h0Test = 0;
        let h1Test = 0;
        for (let k = 0; k < NUM_GAUSSIANS; k++) {
          const g = channel + k * NUM_CHANNELS;
          let p = gaussianProbability(
            features[channel],
            this.noiseMeans[g],
            this.noiseStds[g],
            deltaN,
            g,
          );
          noiseProbability[k] = Math.imul(NOISE_DATA_WEIGHTS[g], p);
          h0Test = (h0Test + noiseProbability[k]) | 0;
          p = gaussianProbability(
            features[channel],
            this.speechMeans[g],
            this.speechStds[g],
            deltaS,
            g,
          );
          speechProbability[k] = Math.imul(SPEECH_DATA_WEIGHTS[g], p);
          h1Test = (h1Test + speechProbability[k]) | 0;
        }
        // log2 of the likelihood ratio, approximated by the normalising shifts.
        const shiftsH0 = h0Test === 0 ? 31 : normW32(h0Test);
        const shiftsH1 = h1Test === 0 ? 31 : normW32(h1Test);
        const logLikelihoodRatio = s16(shiftsH0 - shiftsH1);
        sumLogLikelihoodRatios =
          (sumLogLikelihoodRatios + logLikelihoodRatio * SPECTRUM_WEIGHT[channel]) | 0;
        if (logLikelihoodRatio * 4 > setting.individual) vadflag = 1;

        const h0 = s16(h0Test >> 12);
        if (h0 > 0) {
          const tmp = ((noiseProbability[0] & 0xfffff000) << 2) | 0;
          ngprvec[channel] = s16(divW32W16(tmp, h0));
          ngprvec[channel + NUM_CHANNELS] = s16(16384 - ngprvec[channel]);
        } else {
          ngprvec[channel] = 16384;
        }
        const h1 = s16(h1Test >> 12);
        if (h1 > 0) {
          const tmp = ((speechProbability[0] & 0xfffff000) << 2) | 0;
          sgprvec[channel] = s16(divW32W16(tmp, h1));
          sgprvec[channel + NUM_CHANNELS] = s16(16384 - sgprvec[channel]);
        }
      }
      if (sumLogLikelihoodRatios >= setting.total) vadflag |= 1;

      // Update the models.
      let maxspe = 12800;
      for (let channel = 0; channel < NUM_CHANNELS; channel++) {
        const featureMinimum = this.findMinimum(features[channel], channel);
        const noiseGlobal = this.weightedAverage(this.noiseMeans, channel, 0, NOISE_DATA_WEIGHTS);
        const tmp1s16 = s16(noiseGlobal >> 6);
        for (let k = 0; k < NUM_GAUSSIANS; k++) {
          const g = channel + k * NUM_CHANNELS;
          const nmk = this.noiseMeans[g];
          const smk = this.speechMeans[g];
          let nsk = this.noiseStds[g];
          let ssk = this.speechStds[g];

          let nmk2 = nmk;
          if (!vadflag) {
            const delt = s16((ngprvec[g] * deltaN[g]) >> 11);
            nmk2 = s16(nmk + s16((delt * NOISE_UPDATE_CONST) >> 22));
          }
          const ndelt = s16((featureMinimum << 4) - tmp1s16);
          let nmk3 = s16(nmk2 + s16((ndelt * BACK_ETA) >> 9));
          let limit = s16((k + 5) << 7);
          if (nmk3 < limit) nmk3 = limit;
          limit = s16((72 + k - channel) << 7);
          if (nmk3 > limit) nmk3 = limit;
          this.noiseMeans[g] = nmk3;

          if (vadflag) {
            const delt = s16((sgprvec[g] * deltaS[g]) >> 11);
            let tmp16 = s16((delt * SPEECH_UPDATE_CONST) >> 21);
            let smk2 = s16(smk + ((tmp16 + 1) >> 1));
            const maxmu = s16(maxspe + 640);
            if (smk2 < MINIMUM_MEAN[k]) smk2 = MINIMUM_MEAN[k];
            if (smk2 > maxmu) smk2 = maxmu;
            this.speechMeans[g] = smk2;

            tmp16 = s16((smk + 4) >> 3);
            tmp16 = s16(features[channel] - tmp16);
            let tmp1s32 = (deltaS[g] * tmp16) >> 3;
            let tmp2s32 = (tmp1s32 - 4096) | 0;
            tmp16 = sgprvec[g] >> 2;
            tmp1s32 = Math.imul(tmp16, tmp2s32);
            tmp2s32 = tmp1s32 >> 4;
            if (tmp2s32 > 0) {
              tmp16 = s16(divW32W16(tmp2s32, s16(ssk * 10)));
            } else {
              tmp16 = s16(divW32W16(-tmp2s32 | 0, s16(ssk * 10)));
              tmp16 = s16(-tmp16);
            }
            tmp16 = s16(tmp16 + 128);
            ssk = s16(ssk + (tmp16 >> 8));
            if (ssk < MIN_STD) ssk = MIN_STD;
            this.speechStds[g] = ssk;
          } else {
            let tmp16 = s16(features[channel] - (nmk >> 3));
            let tmp1s32 = (deltaN[g] * tmp16) >> 3;
            tmp1s32 = (tmp1s32 - 4096) | 0;
            tmp16 = (ngprvec[g] + 2) >> 2;
            const tmp2s32 = Math.imul(tmp16, tmp1s32);
            tmp1s32 = tmp2s32 >> 14;
            if (tmp1s32 > 0) {
              tmp16 = s16(divW32W16(tmp1s32, nsk));
            } else {
              tmp16 = s16(divW32W16(-tmp1s32 | 0, nsk));
              tmp16 = s16(-tmp16);
            }
            tmp16 = s16(tmp16 + 32);
            nsk = s16(nsk + (tmp16 >> 6));
            if (nsk < MIN_STD) nsk = MIN_STD;
            this.noiseStds[g] = nsk;
          }
        }

        // Separate the models when they come too close.
        let noiseGlobalMean = this.weightedAverage(this.noiseMeans, channel, 0, NOISE_DATA_WEIGHTS);
        let speechGlobalMean = this.weightedAverage(
          this.speechMeans,
          channel,
          0,
          SPEECH_DATA_WEIGHTS,
        );
        const diff = s16(s16(speechGlobalMean >> 9) - s16(noiseGlobalMean >> 9));
        if (diff < MINIMUM_DIFFERENCE[channel]) {
          const gap = s16(MINIMUM_DIFFERENCE[channel] - diff);
          const up = s16((13 * gap) >> 2);
          const down = s16((3 * gap) >> 2);
          speechGlobalMean = this.weightedAverage(
            this.speechMeans,
            channel,
            up,
            SPEECH_DATA_WEIGHTS,
          );
          noiseGlobalMean = this.weightedAverage(
            this.noiseMeans,
            channel,
            -down,
            NOISE_DATA_WEIGHTS,
          );
        }
        // Keep the means from drifting too far.
        maxspe = MAXIMUM_SPEECH[channel];
        let excess = s16(speechGlobalMean >> 7);
        if (excess > maxspe) {
          excess = s16(excess - maxspe);
          for (let k = 0; k < NUM_GAUSSIANS; k++) {
            const g = channel + k * NUM_CHANNELS;
            this.speechMeans[g] = s16(this.speechMeans[g] - excess);
          }
        }
        excess = s16(noiseGlobalMean >> 7);
        if (excess > MAXIMUM_NOISE[channel]) {
          excess = s16(excess - MAXIMUM_NOISE[channel]);
          for (let k = 0; k < NUM_GAUSSIANS; k++) {
            const g = channel + k * NUM_CHANNELS;
            this.noiseMeans[g] = s16(this.noiseMeans[g] - excess);
          }
        }
      }
      this.frameCounter = (this.frameCounter + 1) | 0;
    }

    // Hangover: speech continues for a few frames after the last speech frame.
    if (!vadflag) {
      if (this.overHang > 0) {
        vadflag = 2 + this.overHang;
        this.overHang--;
      }
      this.numOfSpeech = 0;
    } else {
      this.numOfSpeech++;
      if (this.numOfSpeech > MAX_SPEECH_FRAMES) {
        this.numOfSpeech = MAX_SPEECH_FRAMES;
        this.overHang = setting.overHang2;
      } else {
        this.overHang = setting.overHang1;
      }
    }
    return vadflag;
  }
}
