// The start-up's first questions (the ticket list, the agents, the features
// and, with a token, the onboarding record), asked as soon as the code is in
// rather than after the frame's first render: that render (the header, and
// the theme's styles on first use) takes longer than the answers do, and
// the board can be drawn only once they are in. The frame takes each answer
// once; its own later asks go out as before.
//
// A refusal (401) that comes back before the frame has set its handler is
// kept and reported to the frame when it takes the answers.
//
// The requests go out from the page's small first script, while the rest of
// the code is still arriving and being compiled; the answers are usually in
// before it is. The frame then draws its first render with them (the list,
// and the landing decided) instead of drawing an empty frame first and the
// screen a render later.

import {
  agents,
  features,
  listTicketsIfChanged,
  onboarding,
  setUnauthorizedHandler,
} from "../api/client";
import { getToken } from "../api/token";
import type { Onboarding } from "../api/types";

export interface EarlyAnswers {
  tickets: ReturnType<typeof listTicketsIfChanged>;
  agents: ReturnType<typeof agents>;
  features: ReturnType<typeof features>;
  /** Asked only with a stored token, as the frame does. */
  onboarding: ReturnType<typeof onboarding> | null;
  /** Whether a request was refused before the frame could hear of it. */
  refused: boolean;
  /** The answers that are already in, for the frame's first render. */
  settled: { tickets?: Awaited<EarlyAnswers["tickets"]>; onboarding?: Onboarding };
  /** Resolves once the list and the onboarding record are in, or have failed. */
  answered: Promise<void>;
}

let asked: EarlyAnswers | null = null;

/** Sends the start-up's requests; called once, before the frame renders. */
export function askEarly(): void {
  const answers: EarlyAnswers = {
    tickets: listTicketsIfChanged(null),
    agents: agents(),
    features: features(),
    onboarding: getToken() ? onboarding() : null,
    refused: false,
    settled: {},
    answered: Promise.resolve(),
  };
  const settled = answers.settled;
  answers.answered = Promise.allSettled([
    answers.tickets.then((list) => (settled.tickets = list)),
    answers.onboarding?.then((record) => (settled.onboarding = record)),
  ]).then(() => undefined);
  setUnauthorizedHandler(() => {
    answers.refused = true;
  });
  // Each is taken by the frame, which handles its failure; none is left
  // rejected without a listener meanwhile.
  for (const answer of [answers.tickets, answers.agents, answers.features, answers.onboarding]) {
    answer?.catch(() => undefined);
  }
  asked = answers;
}

/**
 * Resolves once the early answers are in, or after `ms` milliseconds if they
 * are slow: the first render need not wait long for them.
 */
export function earlyAnswered(ms: number): Promise<void> {
  const answers = asked;
  if (answers === null) return Promise.resolve();
  return Promise.race([answers.answered, new Promise<void>((done) => setTimeout(done, ms))]);
}

/** The answers already in, without taking them; empty when none are. */
export function peekEarly(): EarlyAnswers["settled"] {
  return asked?.settled ?? {};
}

/** The answers asked early, once; null when they were taken or never asked. */
export function takeEarly(): EarlyAnswers | null {
  const answers = asked;
  asked = null;
  return answers;
}
