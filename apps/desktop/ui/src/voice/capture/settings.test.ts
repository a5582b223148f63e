import { describe, expect, it } from "vitest";
import { captureOptionsFromSettings } from "./settings";

describe("capture options from the settings", () => {
  it.each([
    [
      {
        vad_engine: "webrtc",
        vad_mode: "very-aggressive",
        silero_threshold: "0.7",
        log_level: "debug",
      },
      { detector: "webrtc", vadMode: "very-aggressive", sileroThreshold: "0.7", debug: true },
    ],
    [
      { vad_engine: "silero", silero_threshold: "1.5", log_level: "info" },
      { detector: "silero", vadMode: undefined, sileroThreshold: "1.5", debug: false },
    ],
    // Missing or malformed values fall back to the energy detector.
    [
      { vad_engine: 3 },
      { detector: "energy", vadMode: undefined, sileroThreshold: undefined, debug: false },
    ],
  ])("%j", (settings, options) => {
    expect(captureOptionsFromSettings(settings)).toEqual(options);
  });
});
