// What the Runs tab says about a run beyond its log: the summary line (turns,
// duration, cost), what its agent was allowed to do, and how each line of a
// readable log is drawn.

import type { Run, RunPermissions } from "../api/types";

/** Stored timestamps are UTC without a zone. */
function parseStamp(stamp: string | null | undefined): number | null {
  if (!stamp) return null;
  const at = Date.parse(stamp.replace(" ", "T") + "Z");
  return Number.isNaN(at) ? null : at;
}

/** "0.4 s", "12 s", "3 min 5 s", "1 h 2 min". */
export function durationText(ms: number): string {
  const seconds = ms / 1000;
  if (seconds < 10) return `${Math.max(seconds, 0).toFixed(1)} s`;
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const total = Math.round(seconds);
  if (total < 3600) {
    const rest = total % 60;
    return rest ? `${Math.floor(total / 60)} min ${rest} s` : `${total / 60} min`;
  }
  const minutes = Math.round((total % 3600) / 60);
  return minutes ? `${Math.floor(total / 3600)} h ${minutes} min` : `${Math.floor(total / 3600)} h`;
}

/** The run's length: what the CLI reported, else from its start to its end. */
export function runDuration(run: Run): number | null {
  if (typeof run.duration_ms === "number") return run.duration_ms;
  const start = parseStamp(run.started_at);
  const end = parseStamp(run.ended_at);
  return start !== null && end !== null && end >= start ? end - start : null;
}

/** "$0.0123" below a dollar, "$1.25" from one up. */
export function costText(usd: number): string {
  return usd >= 1 ? `$${usd.toFixed(2)}` : `$${usd.toFixed(4)}`;
}

export function tokensText(run: Run): string | null {
  if (run.input_tokens == null && run.output_tokens == null) return null;
  return `${(run.input_tokens ?? 0).toLocaleString("en-US")} tokens in, ${(run.output_tokens ?? 0).toLocaleString("en-US")} out`;
}

export function runSummary(run: Run): string {
  let text = `${run.kind} · ${run.status}`;
  if (run.exit_code !== null && run.exit_code !== undefined) text += ` · exit ${run.exit_code}`;
  if (run.num_turns !== null && run.num_turns !== undefined) {
    text += ` · ${run.num_turns} ${run.num_turns === 1 ? "turn" : "turns"}`;
  }
  const duration = runDuration(run);
  if (duration !== null && run.status !== "running") text += ` · ${durationText(duration)}`;
  if (typeof run.cost_usd === "number") text += ` · ${costText(run.cost_usd)}`;
  return text;
}

/** The tag that says what the run's agent could do, with its colour and explanation. */
export function permissionsTag(
  permissions: RunPermissions | null | undefined,
): { label: string; color: string; hint: string } | null {
  switch (permissions) {
    case "sandbox":
      return {
        label: "sandbox",
        color: "green",
        hint: "The agent could run commands, inside a sandbox that keeps your keys and Brindle's tokens out of reach.",
      };
    case "edits":
      return {
        label: "edits only",
        color: "default",
        hint: "The agent could edit files but not run commands, so it could not test its work.",
      };
    case "everything":
      return {
        label: "no sandbox",
        color: "orange",
        hint: "The agent could run any command as you, with access to everything you have.",
      };
    case null:
    case undefined:
      return null;
    default:
      return exhaustive(permissions);
  }
}

function exhaustive(value: never): null {
  void value;
  return null;
}

export type LineKind = "note" | "command" | "change" | "failed" | "error" | "text";

/** How a line of a readable run log is drawn. */
export function lineKind(line: string): LineKind {
  if (line.startsWith("[brindle] ")) return "note";
  if (line.startsWith("Error: ")) return "error";
  if (/ — (failed|did not finish)/.test(line)) return "failed";
  if (line.startsWith("$ ")) {
    const exit = / → exit (-?\d+)/.exec(line);
    if (exit) return exit[1] === "0" ? "command" : "failed";
    return / → /.test(line) ? "failed" : "command";
  }
  // A file the agent changed: the step's name and one path, nothing else.
  if (/^(Edit|Write) \S+$/.test(line)) return "change";
  return "text";
}
