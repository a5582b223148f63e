// Moves the user has dropped but the API has not confirmed yet. The board
// shows each ticket in its new column at once; a refusal removes the entry
// (the card snaps back), and a list that shows the ticket there makes the
// entry redundant.

import type { Ticket, TicketStatus } from "../tickets/model";

export type PendingMoves = ReadonlyMap<number, TicketStatus>;

/** The tickets as the board should show them, with pending moves applied. */
export function applyMoves(tickets: Ticket[], moves: PendingMoves): Ticket[] {
  if (moves.size === 0) return tickets;
  return tickets.map((t) => {
    const to = moves.get(t.id);
    return to === undefined || to === t.status ? t : { ...t, status: to };
  });
}

/**
 * Drops the moves that a fresh list already shows, and those of tickets that
 * are gone. Returns the same map when nothing was dropped.
 */
export function pruneMoves(moves: PendingMoves, tickets: Ticket[]): PendingMoves {
  if (moves.size === 0) return moves;
  const status = new Map(tickets.map((t) => [t.id, t.status]));
  let next: Map<number, TicketStatus> | null = null;
  for (const [id, to] of moves) {
    const now = status.get(id);
    if (now === undefined || now === to) {
      next ??= new Map(moves);
      next.delete(id);
    }
  }
  return next ?? moves;
}
