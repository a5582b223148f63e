import { readFileSync } from "node:fs";
import * as ort from "onnxruntime-node";
import { describe, expect, it } from "vitest";
import { SileroDetector, makeDetector, sileroThreshold } from "./detectors";
import { SILERO_CONTEXT, SILERO_HOP, SileroNetwork } from "./silero";
import { SILERO_MODEL_FILE } from "./sileroFiles";
import { parseSileroModel } from "./sileroModel";
import { detectorCorpus, joined, noise, speech } from "./testAudio";

const RATE = 16000;
const model = readFileSync(SILERO_MODEL_FILE);
const weights = parseSileroModel(model);
const words = speech("Please file a ticket to fix the flaky upload test, and mark it ready.", RATE);
const noDebug = () => undefined;

describe("the Silero network", () => {
  it("gives onnxruntime's probabilities within 1e-4, carrying its state across 3,000 windows", async () => {
    // About 96 s: the detector corpus (speech, silence, tones, noise) over and over.
    const corpus = detectorCorpus(RATE, words);
    const audio = joined(
      ...Array.from({ length: Math.ceil((3000 * SILERO_HOP) / corpus.length) }, (_, i) =>
        i % 2 ? corpus : corpus.map((s, j) => s + 0.01 * Math.sin(j * (0.01 + i / 100))),
      ),
    );
    const session = await ort.InferenceSession.create(model, { executionProviders: ["cpu"] });
    const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
    let state: ort.Tensor = new ort.Tensor("float32", new Float32Array(2 * 128), [2, 1, 128]);
    const network = new SileroNetwork(weights);
    const window = new Float32Array(SILERO_CONTEXT + SILERO_HOP);
    let worst = 0;
    const probabilities: number[] = [];
    for (let n = 0; n < 3000; n++) {
      window.copyWithin(0, SILERO_HOP);
      window.set(audio.subarray(n * SILERO_HOP, (n + 1) * SILERO_HOP), SILERO_CONTEXT);
      const input = new ort.Tensor("float32", window.slice(), [1, window.length]);
      const out = await session.run({ input, state, sr });
      state = out.stateN as ort.Tensor;
      const theirs = (out.output as ort.Tensor).data[0] as number;
      const ours = network.probability(window);
      probabilities.push(theirs);
      worst = Math.max(worst, Math.abs(ours - theirs));
    }
    expect(worst).toBeLessThan(1e-4);
    // Both clear speech and clear silence occur, so agreement means something.
    expect(Math.max(...probabilities)).toBeGreaterThan(0.9);
    expect(Math.min(...probabilities)).toBeLessThan(0.05);
  }, 120_000);
});

describe("the Silero detector", () => {
  it.each([
    ["0.3", 0.3],
    ["0.9", 0.9],
    [0.7, 0.7],
    ["1.5", 0.5],
    ["1", 0.5],
    ["0", 0.5],
    ["-0.2", 0.5],
    ["", 0.5],
    ["half", 0.5],
    [undefined, 0.5],
  ])("reads the threshold setting %j as %d", (setting, threshold) => {
    expect(sileroThreshold(setting)).toBe(threshold);
  });

  it('with the setting "1.5" hears speech exactly as at 0.5', () => {
    const audio = joined(noise(0.002, 1, RATE), words, noise(0.002, 1, RATE), words);
    const decide = (setting: string) => {
      const detector = new SileroDetector(RATE, weights, setting, noDebug);
      const out: boolean[] = [];
      for (let at = 0; at + 128 <= audio.length; at += 128)
        out.push(detector.isSpeech(audio.subarray(at, at + 128)));
      return out;
    };
    const strict = decide("1.5");
    expect(strict).toContain(true);
    expect(strict).toEqual(decide("0.5"));
    expect(strict).not.toEqual(decide("0.9"));
  });

  it("runs only at 16 kHz and with weights; otherwise the energy detector runs", () => {
    const options = { detector: "silero", sileroWeights: weights, threshold: 0.02, duckFactor: 3 };
    expect(makeDetector(options, 16000, noDebug).detector.engine).toBe("silero");
    expect(makeDetector(options, 48000, noDebug).detector.engine).toBe("energy");
    expect(makeDetector({ ...options, sileroWeights: null }, 16000, noDebug).detector.engine).toBe(
      "energy",
    );
    const partial = { ...weights };
    delete partial["decoder.rnn.bias_hh"];
    const refused = makeDetector({ ...options, sileroWeights: partial }, 16000, noDebug);
    expect(refused.detector.engine).toBe("energy");
    expect(refused.error).toBe("silero: decoder.rnn.bias_hh is not in the model");
    expect(makeDetector({ ...options, detector: "webrtc" }, 32000, noDebug).detector.engine).toBe(
      "webrtc",
    );
    expect(makeDetector({ ...options, detector: "webrtc" }, 44100, noDebug).detector.engine).toBe(
      "energy",
    );
  });
});
