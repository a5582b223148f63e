import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { checkDefinitions } from "./agentRules";

// The API runs the same table (backend/tests/test_worker_agents.py): a rule
// changed on one side only fails here or there.
const TABLE = resolve(__dirname, "../../../../../../backend/tests/fixtures/agent_definitions.json");

interface Case {
  why: string;
  agents: unknown;
  problems: [number | null, string, string][];
}

const cases = (JSON.parse(readFileSync(TABLE, "utf8")) as { cases: Case[] }).cases;

describe("command agent definitions", () => {
  it.each(cases.map((c) => [c.why, c] as const))("%s", (_why, c) => {
    expect(checkDefinitions(c.agents)).toEqual(c.problems);
  });
});
