// The rules a command agent's definition must pass, as the API applies them
// when the settings are written (backend/lib/agents.py, check_definitions).
// The Agents card checks them as the user types, so a mistake is said next to
// its field instead of coming back as a refused save. Both sides run the case
// table in backend/tests/fixtures/agent_definitions.json, which keeps them equal:
// a rule changed on one side only fails that table on the other.

/** The placeholders replaced inside each argument of a command. */
export const PLACEHOLDERS = ["instructions", "model", "effort", "ticket_id", "title"] as const;
export const INPUT_MODES = ["argument", "stdin"] as const;
export const DEFAULT_TIMEOUT_S = 3600;
export const MAX_AGENTS = 50;
export const LABEL_MAX = 100;
export const MAX_ARGS = 100;
export const ARG_MAX = 4096;
export const MAX_MODELS = 50;
export const TIMEOUT_MAX_S = 7 * 24 * 3600;

const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$/;
const PLAIN_RE = /^[A-Za-z0-9][A-Za-z0-9_.:/@+=-]{0,199}$/;

/** A field of the definition and what is wrong with it. */
export type Problem = [field: string, text: string];
/** A problem of a whole list: the definition's index (null for the list itself). */
export type ListProblem = [index: number | null, field: string, text: string];

/** Length in characters as Python counts them (code points, not UTF-16 units). */
const chars = (text: string) => [...text].length;
const isStringList = (v: unknown): v is string[] =>
  Array.isArray(v) && v.every((x) => typeof x === "string");

/** A model or effort name that no program reads as an option or as two arguments. */
export function plainValue(value: string): boolean {
  return PLAIN_RE.test(value);
}

export function definitionProblems(
  spec: unknown,
  taken: ReadonlySet<string> = new Set(),
): Problem[] {
  if (spec === null || typeof spec !== "object" || Array.isArray(spec)) {
    return [["agent", "Each agent must be an object"]];
  }
  const o = spec as Record<string, unknown>;
  const problems: Problem[] = [];
  const name = o.name;
  if (typeof name !== "string" || !NAME_RE.test(name)) {
    problems.push([
      "name",
      "A name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit",
    ]);
  } else if (taken.has(name)) {
    problems.push(["name", `Another agent is already called ${name}`]);
  }
  const label = o.label;
  if (
    label !== undefined &&
    label !== null &&
    (typeof label !== "string" || chars(label) > LABEL_MAX)
  ) {
    problems.push(["label", `A label is text of at most ${LABEL_MAX} characters`]);
  }
  const command = o.command;
  if (!isStringList(command) || command.length === 0) {
    problems.push(["command", "The command is a list of arguments, the program first"]);
  } else if (command.length > MAX_ARGS) {
    problems.push(["command", `A command has at most ${MAX_ARGS} arguments`]);
  } else if (command.some((a) => chars(a) > ARG_MAX || a.includes("\0"))) {
    problems.push(["command", `An argument is at most ${ARG_MAX} characters, without NUL`]);
  } else if (!command[0].trim() || command[0] !== command[0].trim()) {
    problems.push([
      "command",
      "The program is a name on PATH or a path, without surrounding spaces",
    ]);
  } else if (command[0].includes("{")) {
    problems.push(["command", "The program is a name on PATH or a path, not a placeholder"]);
  }
  for (const [key, what] of [
    ["models", "model"],
    ["efforts", "effort"],
  ] as const) {
    const values = o[key] === undefined ? [] : o[key];
    if (!isStringList(values)) {
      problems.push([key, `The ${key} are a list of names`]);
    } else if (values.length > MAX_MODELS) {
      problems.push([key, `At most ${MAX_MODELS} ${key}`]);
    } else if (values.some((v) => !plainValue(v))) {
      const bad = values.find((v) => !plainValue(v));
      problems.push([
        key,
        `The ${what} “${bad}” is not a plain name: letters, digits and . _ : / @ + = -`,
      ]);
    } else if (new Set(values).size !== values.length) {
      problems.push([key, `A ${what} is listed twice`]);
    } else {
      const fallback = o[`default_${what}`];
      if (
        fallback !== undefined &&
        fallback !== null &&
        fallback !== "" &&
        !values.includes(fallback as string)
      ) {
        problems.push([`default_${what}`, `The default ${what} must be one of the ${key}`]);
      }
    }
  }
  const mode = o.input === undefined ? "argument" : o.input;
  if (!(INPUT_MODES as readonly unknown[]).includes(mode)) {
    problems.push(["input", "The input is either argument or stdin"]);
  }
  const timeout = o.timeout_s === undefined ? DEFAULT_TIMEOUT_S : o.timeout_s;
  if (typeof timeout !== "number" || !(timeout >= 1 && timeout <= TIMEOUT_MAX_S)) {
    problems.push([
      "timeout_s",
      `The time limit is from 1 second to ${Math.floor(TIMEOUT_MAX_S / 86400)} days`,
    ]);
  }
  return problems;
}

/** Every problem of a whole `agents` setting, in the order the API finds them. */
export function checkDefinitions(specs: unknown): ListProblem[] {
  if (!Array.isArray(specs)) return [[null, "agents", "agents must be a list"]];
  if (specs.length > MAX_AGENTS) return [[null, "agents", `At most ${MAX_AGENTS} agents`]];
  const found: ListProblem[] = [];
  const names = new Set<string>();
  specs.forEach((spec, index) => {
    for (const [field, text] of definitionProblems(spec, names)) found.push([index, field, text]);
    if (spec && typeof spec === "object" && typeof (spec as { name?: unknown }).name === "string") {
      names.add((spec as { name: string }).name);
    }
  });
  return found;
}
