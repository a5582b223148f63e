// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MEDIA_TOGGLE_EVENT, claimMediaKeys, keepAliveWav, pressFilter } from "./mediaKeys";

describe("press filter", () => {
  // times of presses in ms → which were accepted
  it.each<[number[], boolean[]]>([
    [
      [0, 300],
      [true, false],
    ], // two presses 300 ms apart toggle once
    [
      [0, 400],
      [true, true],
    ], // 400 ms is far enough
    [
      [0, 399, 401],
      [true, false, true],
    ], // a dropped press does not restart the wait
    [
      [0, 200, 350, 500],
      [true, false, false, true],
    ],
  ])("presses at %j → %j", (times, accepted) => {
    let now = 0;
    const accept = pressFilter(() => now);
    expect(
      times.map((t) => {
        now = t;
        return accept();
      }),
    ).toEqual(accepted);
  });
});

describe("claimMediaKeys", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["performance"] });
  });
  afterEach(() => vi.useRealTimers());

  const press = () => window.dispatchEvent(new Event(MEDIA_TOGGLE_EVENT));

  it("toggles on the shell's event while claimed, debounced, and not after release", () => {
    const onToggle = vi.fn();
    press(); // nothing holds the microphone yet
    const release = claimMediaKeys(onToggle);
    press();
    vi.advanceTimersByTime(300);
    press();
    expect(onToggle).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(100);
    press();
    expect(onToggle).toHaveBeenCalledTimes(2);
    release();
    release(); // releasing twice is harmless
    vi.advanceTimersByTime(1_000);
    press();
    expect(onToggle).toHaveBeenCalledTimes(2);
  });
});

describe("keep-alive sound", () => {
  it("is one second of 16-bit mono PCM at 8 kHz alternating +3 and -3", () => {
    const view = new DataView(keepAliveWav());
    const text = (at: number, n: number) =>
      String.fromCharCode(...Array.from({ length: n }, (_, i) => view.getUint8(at + i)));
    expect(text(0, 4)).toBe("RIFF");
    expect(text(8, 4)).toBe("WAVE");
    expect(view.getUint16(20, true)).toBe(1); // PCM
    expect(view.getUint16(22, true)).toBe(1); // mono
    expect(view.getUint32(24, true)).toBe(8_000);
    expect(view.getUint16(34, true)).toBe(16);
    expect(view.getUint32(40, true)).toBe(16_000);
    expect(view.byteLength).toBe(44 + 16_000);
    const samples = [0, 1, 2, 3, 7_999].map((i) => view.getInt16(44 + i * 2, true));
    expect(samples).toEqual([3, -3, 3, -3, -3]);
  });
});
