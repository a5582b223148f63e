// The start-up's first questions (the ticket list, the agents, the features
// and, with a token, the onboarding record), asked as soon as the code is in
// rather than after the frame's first render: that render (the header, and
// the theme's styles on first use) takes longer than the answers do, and
// the board can be drawn only once they are in. The frame takes each answer
// once; its own later asks go out as before.
//
// A refusal (401) that comes back before the frame has set its handler is
// kept and reported to the frame when it takes the answers.

import {
  agents,
  features,
  listTicketsIfChanged,
  onboarding,
  setUnauthorizedHandler,
} from "../api/client";
import { getToken } from "../api/token";

export interface EarlyAnswers {
  tickets: ReturnType<typeof listTicketsIfChanged>;
  agents: ReturnType<typeof agents>;
  features: ReturnType<typeof features>;
  /** Asked only with a stored token, as the frame does. */
  onboarding: ReturnType<typeof onboarding> | null;
  /** Whether a request was refused before the frame could hear of it. */
  refused: boolean;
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
  };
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

/** The answers asked early, once; null when they were taken or never asked. */
export function takeEarly(): EarlyAnswers | null {
  const answers = asked;
  asked = null;
  return answers;
}
