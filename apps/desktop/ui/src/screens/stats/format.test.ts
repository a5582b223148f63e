import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { counted, dayBuckets, durationText, percentText, turnsText, windowDays } from "./format";

describe("duration text", () => {
  it.each<[unknown, string]>([
    [undefined, "—"],
    [null, "—"],
    ["90", "—"], // not a number
    [-5, "—"],
    [0, "0s"],
    [59, "59s"],
    [59.6, "1m"], // rounds to a whole minute
    [60, "1m"],
    [61, "1m 1s"],
    [3_600, "1h"],
    [3_725, "1h 2m"],
    [86_400, "1d"],
    [90_000, "1d 1h"],
    [90_061, "1d 1h"], // only the two largest units
  ])("%j reads %j", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

it.each<[unknown, string]>([
  [3, "3"],
  [2.5, "2.5"],
  [2.25, "2.3"],
  [null, "—"],
])("turns %j read %j", (turns, text) => {
  expect(turnsText(turns)).toBe(text);
});

it("rounds percentages to whole ones", () => {
  expect([percentText(0), percentText(0.666), percentText(1)]).toEqual(["0%", "67%", "100%"]);
});

it.each<[unknown, number]>([
  [undefined, 14],
  [7, 7],
  [0, 14],
  ["30", 14],
  [10_000, 366],
])("a window of %j days is %i", (value, days) => {
  expect(windowDays(value)).toBe(days);
});

// The viewer's days, far from UTC on both sides: the buckets follow the
// local calendar, not the date written in the timestamp.
describe.each(["Pacific/Kiritimati", "Pacific/Pago_Pago"])("day buckets in %s", (zone) => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = zone;
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it("counts each timestamp under its local date and keeps 14 days, oldest first", () => {
    // Midday local time on 20 March.
    const now = new Date(2026, 2, 20, 12);
    const stamps = [
      new Date(2026, 2, 20, 0, 5).toISOString(), // just after local midnight: today
      new Date(2026, 2, 19, 23, 55).toISOString(), // just before it: yesterday
      new Date(2026, 2, 19, 12).toISOString(),
      new Date(2026, 2, 7, 9).toISOString(), // the oldest day in the window
      new Date(2026, 2, 6, 23).toISOString(), // one day too old
      "not a time",
      "",
      null,
      42e15, // out of range for a date
    ];
    const buckets = dayBuckets(stamps, 14, now);
    expect(buckets).toHaveLength(14);
    expect(buckets[0].key).toBe("2026-03-07");
    expect(buckets[13]).toMatchObject({ key: "2026-03-20", day: 20, count: 1 });
    expect(buckets[12]).toMatchObject({ key: "2026-03-19", count: 2 });
    expect(buckets[0].count).toBe(1);
    expect(buckets.reduce((sum, b) => sum + b.count, 0)).toBe(4);
  });

  it("reads a UTC timestamp on the viewer's date", () => {
    const buckets = dayBuckets(["2026-03-20T23:30:00Z"], 3, new Date("2026-03-21T00:00:00Z"));
    const expected = zone === "Pacific/Kiritimati" ? "2026-03-21" : "2026-03-20";
    expect(buckets.find((b) => b.count === 1)?.key).toBe(expected);
  });

  it("makes 14 buckets over a change of the clocks, and for nothing at all", () => {
    expect(dayBuckets(undefined, 14, new Date(2026, 9, 30))).toHaveLength(14);
    expect(new Set(dayBuckets([], 14, new Date(2026, 3, 6)).map((b) => b.key)).size).toBe(14);
  });
});

describe("counted nouns", () => {
  it.each<[number, string, string | undefined, string]>([
    [1, "ticket", undefined, "1 ticket"],
    [0, "ticket", undefined, "0 tickets"],
    [3, "run", undefined, "3 runs"],
    [2, "ticket done", "tickets done", "2 tickets done"],
  ])("%i %s", (n, one, many, text) => {
    expect(counted(n, one, many)).toBe(text);
  });
});
