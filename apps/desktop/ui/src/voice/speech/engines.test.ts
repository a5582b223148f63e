import { describe, expect, it } from "vitest";
import { backendSafetyMs, browserSafetyMs, chooseEngine, type SpeechEngine } from "./engines";

const engine = (name: "browser" | "local", supported: boolean): SpeechEngine => ({
  name,
  supported: () => supported,
  prime: () => undefined,
  speak: () => undefined,
  stop: () => undefined,
});

describe("speech engines", () => {
  it.each([
    [0, 8_000, 3_000],
    [13, 9_000, 4_000],
    [2_600, 208_000, 203_000],
  ])(
    "a %i-character reply waits %i ms on the backend and %i ms in the browser",
    (chars, backend, browser) => {
      expect(backendSafetyMs(chars)).toBe(backend);
      expect(browserSafetyMs(chars)).toBe(browser);
    },
  );

  it.each([
    ["local", true, true, "local"],
    ["local", true, false, "browser"], // no audio elements: the browser speaks
    ["browser", true, true, "browser"],
    ["anything", false, true, "local"],
    ["local", false, false, null],
  ] as const)(
    "setting %s (browser %s, audio %s) speaks with %s",
    (setting, browserOk, localOk, picked) => {
      const chosen = chooseEngine(setting, engine("browser", browserOk), engine("local", localOk));
      expect(chosen?.name ?? null).toBe(picked);
    },
  );
});
