import { describe, expect, it } from "vitest";
import { listedRepositories, oneRunAtATime, runsAtOnce, withOneRun } from "./runsSettings";

describe("runs settings", () => {
  it.each<[unknown, number]>([
    [undefined, 1],
    [3, 3],
    [8, 8],
    [0, 1],
    [2.5, 1],
    ["4", 1],
    [99, 8],
  ])("runs_at_once %o reads %d", (value, n) => {
    expect(runsAtOnce({ runs_at_once: value })).toBe(n);
  });

  it("switches a repository without losing what else its entry holds", () => {
    const settings = {
      repositories: { "/code/a": { one_run_at_a_time: true, later: 1 }, "/code/b": { x: "y" } },
    };
    expect(oneRunAtATime(settings, "/code/a")).toBe(true);
    expect(oneRunAtATime(settings, "/code/b")).toBe(false);
    expect(withOneRun(settings, "/code/a", false)).toEqual({
      "/code/a": { later: 1 },
      "/code/b": { x: "y" },
    });
    expect(withOneRun(settings, "/code/b", true)["/code/b"]).toEqual({
      x: "y",
      one_run_at_a_time: true,
    });
    // An entry that held only the switch goes when it is turned off.
    expect(
      withOneRun({ repositories: { "/c": { one_run_at_a_time: true } } }, "/c", false),
    ).toEqual({});
    expect(withOneRun({ repositories: "bad" }, "/c", true)).toEqual({
      "/c": { one_run_at_a_time: true },
    });
  });

  it("lists the repositories found, then any other that runs one at a time", () => {
    const settings = {
      repositories: {
        "/old/z": { one_run_at_a_time: true },
        "/old/y": { one_run_at_a_time: false },
      },
    };
    expect(listedRepositories(["/code/a", "/code/b"], settings)).toEqual([
      "/code/a",
      "/code/b",
      "/old/z",
    ]);
  });
});
