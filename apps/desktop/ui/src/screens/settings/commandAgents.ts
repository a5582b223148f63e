// Command agents as the Agents card edits them: the definitions stored in the
// settings under "agents", the editor's form values, and the one-line preview
// of what a run executes.

import { DEFAULT_TIMEOUT_S, PLACEHOLDERS } from "./agentRules";

/** One stored definition; keys the board does not edit are kept as they are. */
export type Definition = Record<string, unknown> & { name: string };

export interface AgentForm {
  name: string;
  label: string;
  command: string[];
  models: string[];
  efforts: string[];
  input: "argument" | "stdin";
  /** The time limit in minutes, as the card asks for it. */
  minutes: number;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const strings = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];

/** The command agents in a settings object; anything that is not a definition is skipped. */
export function readDefinitions(settings: Record<string, unknown> | null): Definition[] {
  const list = settings?.agents;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (d): d is Definition =>
      d !== null && typeof d === "object" && !Array.isArray(d) && typeof d.name === "string",
  );
}

export const EMPTY_FORM: AgentForm = {
  name: "",
  label: "",
  command: ["", "{instructions}"],
  models: [],
  efforts: [],
  input: "argument",
  minutes: DEFAULT_TIMEOUT_S / 60,
};

export function toForm(d: Definition): AgentForm {
  const timeout = typeof d.timeout_s === "number" ? d.timeout_s : DEFAULT_TIMEOUT_S;
  const models = strings(d.models);
  const efforts = strings(d.efforts);
  // The stored default goes first, which is where the form keeps its default.
  const first = (list: string[], choice: unknown) =>
    typeof choice === "string" && list.includes(choice)
      ? [choice, ...list.filter((m) => m !== choice)]
      : list;
  return {
    name: d.name,
    label: str(d.label),
    command: strings(d.command).length ? strings(d.command) : [""],
    models: first(models, d.default_model),
    efforts: first(efforts, d.default_effort),
    input: d.input === "stdin" ? "stdin" : "argument",
    minutes: Math.round((timeout / 60) * 100) / 100,
  };
}

/**
 * The definition the form describes, on top of the one it edits (so keys
 * the board does not know survive). The first model and effort are the
 * defaults; a label equal to the name is not stored.
 */
export function fromForm(form: AgentForm, original?: Definition): Definition {
  const out: Definition = { ...(original ?? {}), name: form.name.trim() };
  const label = form.label.trim();
  if (label && label !== out.name) out.label = label;
  else delete out.label;
  out.command = form.command;
  out.models = form.models;
  out.efforts = form.efforts;
  if (form.models.length) out.default_model = form.models[0];
  else delete out.default_model;
  if (form.efforts.length) out.default_effort = form.efforts[0];
  else delete out.default_effort;
  out.input = form.input;
  out.timeout_s = Math.round(form.minutes * 60);
  return out;
}

const PLACEHOLDER_RE = new RegExp(`\\{(${PLACEHOLDERS.join("|")})\\}`, "g");

/** A run's command line as a person reads it: placeholders as ‹names›, spaced arguments quoted. */
export function commandPreview(command: readonly string[], input: string): string {
  const shown = command.map((arg) => {
    const text = arg.replace(PLACEHOLDER_RE, "‹$1›");
    return /\s/.test(text) || text === "" ? `'${text}'` : text;
  });
  const hasInstructions = command.slice(1).some((a) => a.includes("{instructions}"));
  if (input === "stdin") return `${shown.join(" ")} < ‹instructions›`;
  if (!hasInstructions) shown.push("‹instructions›");
  return shown.join(" ");
}
