// "Runs at once" and the per-repository "at most one run in this repository
// at a time" as the settings object holds them: `runs_at_once` (1 to 8) and
// `repositories` ({path: {one_run_at_a_time}}), read defensively and changed
// without losing what else an entry holds.

import type { Json } from "../../api/types";

export const RUNS_AT_ONCE_MAX = 8;
export const RUNS_CHOICES = Array.from({ length: RUNS_AT_ONCE_MAX }, (_, i) => i + 1);
export const ONE_RUN = "one_run_at_a_time";

/** The stored "Runs at once"; 1 for anything the worker would not take either. */
export function runsAtOnce(settings: Json | null): number {
  const value = settings?.runs_at_once;
  return typeof value === "number" && Number.isInteger(value) && value >= 1
    ? Math.min(value, RUNS_AT_ONCE_MAX)
    : 1;
}

type Repositories = Record<string, Json>;

function repositories(settings: Json | null): Repositories {
  const value = settings?.repositories;
  if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
  const out: Repositories = {};
  for (const [path, options] of Object.entries(value as Record<string, unknown>)) {
    if (options !== null && typeof options === "object" && !Array.isArray(options)) {
      out[path] = options as Json;
    }
  }
  return out;
}

/** Whether the repository at `path` runs one ticket at a time. */
export function oneRunAtATime(settings: Json | null, path: string): boolean {
  return repositories(settings)[path]?.[ONE_RUN] === true;
}

/**
 * The `repositories` value with `path` switched to `on`. An entry that held
 * nothing else is dropped when switched off; one that did keeps the rest.
 */
export function withOneRun(settings: Json | null, path: string, on: boolean): Repositories {
  const next = { ...repositories(settings) };
  const rest = { ...(next[path] ?? {}) };
  delete rest[ONE_RUN];
  if (on) next[path] = { ...rest, [ONE_RUN]: true };
  else if (Object.keys(rest).length > 0) next[path] = rest;
  else delete next[path];
  return next;
}

/** The repositories the card lists: those found under the working directory, then any other that has options. */
export function listedRepositories(found: readonly string[], settings: Json | null): string[] {
  const extra = Object.keys(repositories(settings)).filter(
    (p) => !found.includes(p) && oneRunAtATime(settings, p),
  );
  return [...found, ...extra.sort()];
}

/** What the picked number means, under the choice. */
export function runsHint(n: number): string {
  if (n === 1) return "One ticket at a time — the default.";
  return (
    `Up to ${n} tickets at once, each in its own worktree and branch. When a run ends, its branch is ` +
    "checked against the base and the other branches in review, and a conflict shows on its card."
  );
}
