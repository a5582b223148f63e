// The transcript's turns: those read from the history pages (with their ids)
// and those that arrived live on the channel (without), and how the newest
// history page is read back after a dropped connection to find what the
// channel could no longer carry.

import type { Recovery } from "./phase";

export interface Turn {
  key: string;
  id?: number;
  who: "you" | "brindle";
  text: string;
  options?: string[];
  answer?: string;
  kind?: string;
}

export interface HistoryPage {
  turns: Turn[];
  hasMore: boolean;
}

let key = 0;
/** A key for a turn that arrived live; history turns are keyed by their id. */
export const liveKey = (): string => `t${++key}`;

/** A history page as the API answers it, oldest turn first; anything malformed is skipped. */
export function historyPage(raw: unknown): HistoryPage {
  const page = (raw ?? {}) as { turns?: unknown; has_more?: unknown };
  const turns = Array.isArray(page.turns) ? page.turns : [];
  return {
    turns: turns
      .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
      .map((t) => ({
        key: `h${String(t.id)}`,
        id: typeof t.id === "number" ? t.id : undefined,
        who: t.who === "you" ? "you" : "brindle",
        text: typeof t.text === "string" ? t.text : "",
        options: Array.isArray(t.options) ? t.options.map(String) : undefined,
        answer: typeof t.answer === "string" ? t.answer : undefined,
        kind: typeof t.kind === "string" ? t.kind : undefined,
      })),
    hasMore: page.has_more === true,
  };
}

/**
 * The turns of the newest history page that the transcript does not show.
 * Turns with an id are known by it, and so is everything older than the
 * newest of them; the turns that arrived live have no id and are matched in
 * order by who said what (the backend stores exactly what it sent).
 */
export function missedTurns(local: readonly Turn[], page: readonly Turn[]): Turn[] {
  const ids = local.flatMap((t) => (t.id === undefined ? [] : [t.id]));
  const newestKnown = ids.length ? Math.max(...ids) : -Infinity;
  const live = local.filter((t) => t.id === undefined);
  const missed: Turn[] = [];
  let at = 0;
  for (const turn of page) {
    if (turn.id !== undefined && turn.id <= newestKnown) continue;
    const match = live.findIndex((t, i) => i >= at && t.who === turn.who && t.text === turn.text);
    if (match >= 0) at = match + 1;
    else missed.push(turn);
  }
  return missed;
}

/**
 * What became of a question lost in a drop: a reply the transcript missed
 * means it was answered; a newest stored turn that is the user's means the
 * backend still has it in hand; otherwise it never got there.
 */
export function recoveryOf(missed: readonly Turn[], page: readonly Turn[]): Recovery {
  if (missed.some((t) => t.who === "brindle")) return "answered";
  return page.at(-1)?.who === "you" ? "inHand" : "lost";
}
