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
 * Which turn of the transcript each turn of a history page is, by key, or
 * null for a turn the transcript does not show. Turns with an id are known
 * by it, and so is everything older than the newest of them; the turns that
 * arrived live have no id and are matched in order by who said what (the
 * backend stores exactly what it sent).
 */
function matchPage(local: readonly Turn[], page: readonly Turn[]): (string | null)[] {
  const ids = local.flatMap((t) => (t.id === undefined ? [] : [t.id]));
  const newestKnown = ids.length ? Math.max(...ids) : -Infinity;
  const live = local.filter((t) => t.id === undefined);
  let at = 0;
  return page.map((turn) => {
    if (turn.id !== undefined && turn.id <= newestKnown) return turn.key;
    const match = live.findIndex((t, i) => i >= at && t.who === turn.who && t.text === turn.text);
    if (match < 0) return null;
    at = match + 1;
    return live[match].key;
  });
}

/** The turns of the newest history page that the transcript does not show. */
export function missedTurns(local: readonly Turn[], page: readonly Turn[]): Turn[] {
  const matched = matchPage(local, page);
  return page.filter((_, i) => matched[i] === null);
}

/**
 * What became of the question outstanding when the channel dropped.
 * `question` is the key of its turn in the transcript; for a spoken question
 * whose transcript never arrived it is null, and the question is the first
 * stored turn of the user's that the transcript does not show. Not stored:
 * it never got there (an earlier question left unanswered is not it). A
 * reply stored after it: it was answered. Otherwise the backend still has it
 * in hand.
 */
export function recoveryOf(
  local: readonly Turn[],
  page: readonly Turn[],
  question: string | null,
): Recovery {
  const matched = matchPage(local, page);
  const at =
    question === null
      ? page.findIndex((t, i) => t.who === "you" && matched[i] === null)
      : matched.lastIndexOf(question);
  if (at < 0) return "lost";
  return page.slice(at + 1).some((t) => t.who === "brindle") ? "answered" : "inHand";
}
