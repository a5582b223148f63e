// The agent catalogue as the ticket screens use it: an agent's default run
// parameters, and the model choices to offer for a ticket.

import type { Agent } from "../api/types";

export interface RunParams {
  model?: string;
  effort?: string;
}

/** The catalogue from whatever the API sent: a list, or an object holding one. */
export function agentList(answer: unknown): Agent[] {
  const list = Array.isArray(answer) ? answer : (answer as { agents?: unknown } | null)?.agents;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (a): a is Agent => a !== null && typeof a === "object" && typeof (a as Agent).name === "string",
  );
}

export function findAgent(
  agents: readonly Agent[],
  name: string | null | undefined,
): Agent | undefined {
  return name ? agents.find((a) => a.name === name) : undefined;
}

const list = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];

/** An agent's default run: its default model, and its default effort when it has efforts. */
export function defaultParams(agent: Agent | undefined): RunParams {
  if (!agent) return {};
  const out: RunParams = {};
  if (agent.default_model) out.model = agent.default_model;
  if (list(agent.efforts).length > 0 && agent.default_effort) out.effort = agent.default_effort;
  return out;
}

/** The models to offer: the agent's, with the ticket's own first when the agent no longer lists it. */
export function modelChoices(
  agent: Agent | undefined,
  current: string | null | undefined,
): string[] {
  const models = list(agent?.models);
  return current && !models.includes(current) ? [current, ...models] : models;
}

export function effortChoices(agent: Agent | undefined): string[] {
  return list(agent?.efforts);
}
