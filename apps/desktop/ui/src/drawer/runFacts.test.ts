import { describe, expect, it } from "vitest";
import type { Run } from "../api/types";
import {
  costText,
  durationText,
  lineKind,
  permissionsTag,
  runSummary,
  tokensText,
} from "./runFacts";

const run = (over: Partial<Run> = {}): Run => ({
  id: 7,
  kind: "work",
  status: "succeeded",
  exit_code: 0,
  num_turns: null,
  started_at: "2026-01-01 10:00:00",
  ended_at: "2026-01-01 10:02:05",
  ...over,
});

describe("runSummary", () => {
  it.each<[string, Partial<Run>, string]>([
    // A command agent: exit status and the run's own length.
    ["command agent", {}, "work · succeeded · exit 0 · 2 min 5 s"],
    // A coding CLI: its turns, its own time and its cost.
    [
      "coding CLI",
      { num_turns: 3, duration_ms: 42_400, cost_usd: 0.0027 },
      "work · succeeded · exit 0 · 3 turns · 42 s · $0.0027",
    ],
    [
      "one turn",
      { num_turns: 1, duration_ms: 900, cost_usd: 1.5 },
      "work · succeeded · exit 0 · 1 turn · 0.9 s · $1.50",
    ],
    // While it runs, a length would only be a stale number.
    ["running", { status: "running", exit_code: null, ended_at: null }, "work · running"],
    [
      "never ended",
      { status: "interrupted", exit_code: null, ended_at: null },
      "work · interrupted",
    ],
  ])("%s", (_name, over, text) => {
    expect(runSummary(run(over))).toBe(text);
  });
});

it.each([
  [400, "0.4 s"],
  [12_400, "12 s"],
  [125_000, "2 min 5 s"],
  [120_000, "2 min"],
  [3_720_000, "1 h 2 min"],
])("durationText(%d) is %s", (ms, text) => expect(durationText(ms)).toBe(text));

it("costs and tokens", () => {
  expect(costText(0.01234)).toBe("$0.0123");
  expect(costText(12)).toBe("$12.00");
  expect(tokensText(run())).toBeNull();
  expect(tokensText(run({ input_tokens: 12_345, output_tokens: 678 }))).toBe(
    "12,345 tokens in, 678 out",
  );
});

it("what the agent was allowed is a tag, and an unknown or absent value none", () => {
  expect(permissionsTag("sandbox")?.label).toBe("sandbox");
  expect(permissionsTag("edits")?.label).toBe("edits only");
  expect(permissionsTag("everything")?.label).toBe("no sandbox");
  expect(permissionsTag(null)).toBeNull();
});

it.each([
  ["[brindle] worktree /w on branch b", "note"],
  ["$ npm test → exit 0 (12 s)", "command"],
  ["$ npm test → exit 1 (12 s)", "failed"],
  ["$ make test → This command requires approval", "failed"],
  ["$ sleep 999 — did not finish", "failed"],
  ["Edit a.py — failed: String to replace not found", "failed"],
  ["Error: API Error: 400", "error"],
  ["Write docs/x.md", "change"],
  ["Edit src/app.py", "change"],
  ["Write the docs first, then the code.", "text"],
  ["Read README.md", "text"],
  ["The tests pass.", "text"],
])("%s is drawn as %s", (line, kind) => expect(lineKind(line)).toBe(kind));
