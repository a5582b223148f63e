import { afterEach, describe, expect, it, vi } from "vitest";
import { log, setLogLevel, setLogSink, type LogRecord } from "./log";

afterEach(() => {
  setLogSink(null);
  setLogLevel("debug");
  vi.restoreAllMocks();
});

describe("client log", () => {
  it("builds records with data only when given, and sends every level to the sink", () => {
    const records: LogRecord[] = [];
    setLogSink((r) => records.push(r));
    vi.spyOn(console, "debug").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    log.debug("board", "tick");
    log.warn("board", "move refused", { ticket: 3 });
    expect(records).toEqual([
      { at: expect.any(Number), source: "board", message: "tick", level: "debug" },
      {
        at: expect.any(Number),
        source: "board",
        message: "move refused",
        level: "warn",
        data: { ticket: 3 },
      },
    ]);
    expect("data" in records[0]).toBe(false);
  });

  it.each([
    ["debug", ["error", "warn", "info", "debug"]],
    ["info", ["error", "warn", "info"]],
    ["warn", ["error", "warn"]],
    ["error", ["error"]],
    ["loud", ["error", "warn", "info", "debug"]], // unknown names are ignored
  ])("threshold %s prints %j", (level, printed) => {
    const out: string[] = [];
    for (const name of ["error", "warn", "info", "debug"] as const) {
      vi.spyOn(console, name).mockImplementation(
        (line: string) => void out.push(`${name} ${line}`),
      );
    }
    const records: LogRecord[] = [];
    setLogSink((r) => records.push(r));
    setLogLevel(level);
    log.error("s", "m");
    log.warn("s", "m");
    log.info("s", "m");
    log.debug("s", "m");
    expect(out).toEqual(printed.map((l) => `${l} [s] m`));
    expect(records).toHaveLength(4); // the sink gets everything regardless
  });

  it("survives a sink that throws", () => {
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    setLogSink(() => {
      throw new Error("full");
    });
    expect(() => log.info("s", "m")).not.toThrow();
  });
});
