import { describe, expect, it } from "vitest";
import type { Agent } from "../api/types";
import { defaultParams, modelChoices } from "./agents";
import { instructionsHelp } from "./NewTicketDialog";
import { ageText, elapsedText } from "./time";

const aider: Agent = {
  name: "aider",
  label: "Aider",
  models: ["gpt-4o", "o3"],
  default_model: "gpt-4o",
  efforts: ["low", "high"],
  default_effort: "high",
};
const plain: Agent = { ...aider, name: "plain", efforts: [], default_effort: "high" };

describe("agent parameters", () => {
  it.each([
    [aider, { model: "gpt-4o", effort: "high" }],
    [plain, { model: "gpt-4o" }], // no efforts: no effort, whatever the default says
    [undefined, {}],
  ])("defaults of %#", (agent, expected) => {
    expect(defaultParams(agent)).toEqual(expected);
  });

  it.each([
    ["gpt-4o", ["gpt-4o", "o3"]],
    ["gpt-3.5", ["gpt-3.5", "gpt-4o", "o3"]], // no longer listed: still the first choice
    [null, ["gpt-4o", "o3"]],
  ])("model %s offers %o", (current, expected) => {
    expect(modelChoices(aider, current)).toEqual(expected);
  });
});

describe("age", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10 11:59:30", "30s"],
    ["2026-03-10 11:58:59", "1m"],
    ["2026-03-10 09:00:00", "3h"],
    ["2026-03-01 12:00:00", "9d"],
    ["2026-03-10 12:00:05", "0s"], // a clock a little ahead
    ["garbage", "—"],
  ])("%s is %s old", (stamp, text) => {
    expect(ageText(stamp, now)).toBe(text);
  });
});

describe("a run's running time", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10 11:59:15", "45s"],
    ["2026-03-10 11:55:48", "4m 12s"],
    ["2026-03-10 10:57:00", "1h 3m"],
    ["2026-03-08 10:00:00", "2d 2h"],
    [null, "—"],
  ])("since %s is %s", (stamp, text) => {
    expect(elapsedText(stamp, now)).toBe(text);
  });
});

describe("the new ticket's instructions help", () => {
  it.each<[string, Agent | undefined, string]>([
    [
      "Claude Code",
      { ...aider, name: "claude", label: "Claude Code", kind: "cli" },
      "a fresh Claude session",
    ],
    [
      "opencode",
      { ...aider, name: "opencode", label: "opencode", kind: "cli" },
      "a fresh opencode session",
    ],
    ["a command agent", { ...aider, kind: "command" }, "Aider, started fresh for each run"],
    ["no agent", undefined, "a fresh agent session"],
  ])("names %s", (_, agent, reader) => {
    expect(instructionsHelp(agent)).toBe(
      `Self-contained: the worker hands this to ${reader}. Include acceptance criteria and how to test.`,
    );
  });
});
