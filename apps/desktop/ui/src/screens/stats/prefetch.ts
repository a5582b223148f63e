// The stats screen's first answer, asked for as the pointer reaches the Stats
// tab (or the menu that holds it opens) rather than once the screen has been
// drawn: the answer takes about as long as the click's own render, and the
// figures can be drawn only once it is in. An answer asked for more than a
// few seconds before the screen opens is not used.

import { stats } from "../../api/client";
import type { Json } from "../../api/types";

const FRESH_MS = 3_000;

let asked: { at: number; answer: Promise<Json> } | null = null;

const fresh = (entry: typeof asked): entry is NonNullable<typeof asked> =>
  entry !== null && performance.now() - entry.at < FRESH_MS;

/** Asks for the stats, unless they were asked for a moment ago. */
export function prefetchStats(): void {
  if (fresh(asked)) return;
  const answer = stats();
  answer.catch(() => undefined); // taken, and its failure handled, by the screen
  asked = { at: performance.now(), answer };
}

/** The screen's first answer: the one asked for just before, once, or a new request. */
export function firstStats(): Promise<Json> {
  const entry = asked;
  asked = null;
  return fresh(entry) ? entry.answer : stats();
}
