import { describe, expect, it } from "vitest";
import { referenceVad } from "./fvadReference";
import { detectorCorpus, speech, toInt16 } from "./testAudio";
import { WebRtcVad, vadModeNumber } from "./webrtcVad";

const WORDS = "Move the login ticket to ready, then tell me what is in review.";

/** Frame-by-frame decisions of the port and of the library on the same samples. */
async function decisions(samples: Int16Array, rate: number, modeAt: (frame: number) => number) {
  const port = new WebRtcVad(rate, modeAt(0));
  const reference = await referenceVad(rate, modeAt(0));
  const frame = rate / 100;
  const ours: number[] = [];
  const theirs: number[] = [];
  try {
    for (let at = 0, n = 0; at + frame <= samples.length; at += frame, n++) {
      port.setMode(modeAt(n));
      reference.setMode(modeAt(n));
      const chunk = samples.subarray(at, at + frame);
      ours.push(port.process(chunk) ? 1 : 0);
      theirs.push(reference.process(chunk));
    }
  } finally {
    reference.free();
  }
  return { ours, theirs };
}

describe("the WebRTC detector port", () => {
  // Speech is made once per rate; every mode hears the same corpus.
  describe.each([8000, 16000, 32000])("at %i Hz", (rate) => {
    const corpus = toInt16(detectorCorpus(rate, speech(WORDS, rate)));

    it.each([0, 1, 2, 3])("decides like the library in mode %i", async (mode) => {
      const { ours, theirs } = await decisions(corpus, rate, () => mode);
      expect(theirs).not.toContain(-1);
      // Both kinds of decision occur, so agreement means something.
      expect(theirs).toContain(0);
      expect(theirs).toContain(1);
      expect(ours).toEqual(theirs);
    });

    it("keeps deciding like the library while the mode switches (ducking)", async () => {
      // Two seconds ducked (most aggressive), then back, repeatedly.
      const { ours, theirs } = await decisions(corpus, rate, (n) => (n % 400 < 200 ? 1 : 3));
      expect(ours).toEqual(theirs);
    });
  });

  it("refuses rates other than 8, 16 and 32 kHz", () => {
    for (const rate of [44100, 48000, 22050, 0, NaN]) {
      expect(() => new WebRtcVad(rate)).toThrow(`webrtc: unsupported sample rate ${rate}`);
    }
  });

  it("maps the setting's mode names in order; unknown names give the first", () => {
    expect(
      ["quality", "low-bitrate", "aggressive", "very-aggressive", "loud", undefined].map(
        vadModeNumber,
      ),
    ).toEqual([0, 1, 2, 3, 0, 0]);
  });
});
