// Keeps one open ticket's details fresh: loads at once and every three
// seconds, and lets saves go through it so that a slow poll never puts back
// what a save has just changed. A ticket the API no longer has is reported
// once and never asked for again.

import { ApiError } from "../api/client";
import type { TicketDetail } from "../api/types";

/** How often an open ticket is reloaded. */
export const DETAIL_POLL_MS = 3_000;

/** Ticket ids the API answered 404 for; the drawer does not fetch them again. */
const gone = new Set<number>();
export const isGone = (id: number): boolean => gone.has(id);

/** A prefetched answer is taken only this soon after it was asked for. */
const PREFETCH_FRESH_MS = 1_000;
interface Prefetched {
  id: number;
  at: number;
  answer: Promise<TicketDetail>;
  /** The answer, once it has come. */
  ticket?: TicketDetail;
  /** Whether a loader has taken it as its first load. */
  taken?: boolean;
}
let prefetched: Prefetched | null = null;

/**
 * Asks for a ticket as the pointer goes down on it, a click before the drawer
 * opens: the drawer's first load then takes this answer instead of asking
 * again once it has mounted. One ticket at a time, taken by one load, and
 * nothing is kept past a second.
 */
export function prefetchTicket(id: number, fetch: (id: number) => Promise<TicketDetail>): void {
  if (isGone(id)) return;
  const answer = fetch(id);
  const entry: Prefetched = { id, at: performance.now(), answer };
  // Taken by the drawer, which handles a failure; never left unheard meanwhile.
  answer.then((ticket) => (entry.ticket = ticket)).catch(() => undefined);
  prefetched = entry;
}

/**
 * The prefetched ticket if its answer is in already (a person's click comes a
 * tenth of a second after the pointer went down): the drawer shows it in the
 * render that opens it, rather than one frame later.
 */
export function prefetchedTicket(id: number): TicketDetail | null {
  return fresh(id)?.ticket ?? null;
}

function fresh(id: number): Prefetched | null {
  const entry = prefetched;
  return entry !== null && entry.id === id && performance.now() - entry.at <= PREFETCH_FRESH_MS
    ? entry
    : null;
}

function takePrefetched(id: number): Promise<TicketDetail> | null {
  const entry = fresh(id);
  if (entry === null || entry.taken) return null;
  entry.taken = true;
  return entry.answer;
}

export interface DetailLoaderOptions {
  id: number;
  fetch: (id: number) => Promise<TicketDetail>;
  onTicket: (ticket: TicketDetail) => void;
  /** The ticket is gone (404); the error is the API's. Called once. */
  onGone: (error: unknown) => void;
}

export class DetailLoader {
  // Bumped when a save starts and again when it ends: a load that started
  // before either may carry the state from before the save, so its answer is
  // dropped. The next poll brings the saved state.
  private saves = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private stopped = false;
  private readonly options: DetailLoaderOptions;

  constructor(options: DetailLoaderOptions) {
    this.options = options;
  }

  /** The ticket this loader keeps fresh. */
  get id(): number {
    return this.options.id;
  }

  start(): void {
    if (isGone(this.options.id)) {
      this.stopped = true;
      return;
    }
    void this.load(takePrefetched(this.options.id));
    this.timer = setInterval(() => void this.load(), DETAIL_POLL_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Loads the ticket, or takes `asked`, an answer already on its way. */
  async load(asked?: Promise<TicketDetail> | null): Promise<void> {
    if (this.stopped) return;
    const started = this.saves;
    let ticket: TicketDetail;
    try {
      ticket = await (asked ?? this.options.fetch(this.options.id));
    } catch (error) {
      if (error instanceof ApiError && error.status === 404 && !this.stopped) {
        gone.add(this.options.id);
        this.stop();
        this.options.onGone(error);
      }
      // Any other failure (the API restarting, a network hiccup): the drawer
      // keeps what it shows and the next poll tries again.
      return;
    }
    if (this.stopped || started !== this.saves) return;
    this.options.onTicket(ticket);
  }

  /**
   * Runs a save. Its answer, when it is the ticket, is shown at once; loads
   * that overlapped the save are discarded. Errors are the caller's.
   */
  async save<T>(operation: () => Promise<T>, isTicket = true): Promise<T> {
    this.saves += 1;
    try {
      const result = await operation();
      if (isTicket && !this.stopped) this.options.onTicket(result as TicketDetail);
      return result;
    } finally {
      this.saves += 1;
    }
  }
}
