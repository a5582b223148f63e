// The pending review of each ticket: comments written on lines and not yet
// sent. They are kept in this device's local storage, so that closing the
// drawer, a reload or a crash loses none of them; sending them, or discarding
// them, clears the ticket's entry.

import { useCallback, useSyncExternalStore } from "react";
import type { PendingComment } from "./reviewText";

const KEY_PREFIX = "brindle.review.pending.";
const listeners = new Set<() => void>();
// What each ticket's entry last read as, so that a snapshot is the same array
// until the entry changes (useSyncExternalStore compares by identity).
const cache = new Map<number, { raw: string | null; value: PendingComment[] }>();
const EMPTY: PendingComment[] = [];

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function isComment(v: unknown): v is PendingComment {
  if (v === null || typeof v !== "object") return false;
  const c = v as Record<string, unknown>;
  return (
    typeof c.id === "string" &&
    typeof c.path === "string" &&
    (c.side === "new" || c.side === "old") &&
    typeof c.start === "number" &&
    typeof c.end === "number" &&
    typeof c.body === "string" &&
    Array.isArray(c.lines)
  );
}

export function readPending(ticketId: number): PendingComment[] {
  const raw = storage()?.getItem(KEY_PREFIX + ticketId) ?? null;
  const known = cache.get(ticketId);
  if (known && known.raw === raw) return known.value;
  let value = EMPTY;
  if (raw !== null) {
    try {
      const parsed: unknown = JSON.parse(raw);
      value = Array.isArray(parsed) ? parsed.filter(isComment) : EMPTY;
    } catch {
      value = EMPTY;
    }
  }
  cache.set(ticketId, { raw, value });
  return value;
}

export function writePending(ticketId: number, comments: PendingComment[]): void {
  const store = storage();
  if (store) {
    if (comments.length === 0) store.removeItem(KEY_PREFIX + ticketId);
    else store.setItem(KEY_PREFIX + ticketId, JSON.stringify(comments));
  }
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  // Another window of the board (a second tab) writes the same storage.
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key.startsWith(KEY_PREFIX)) listener();
  };
  window.addEventListener("storage", onStorage);
  return () => {
    listeners.delete(listener);
    window.removeEventListener("storage", onStorage);
  };
}

/** The ticket's pending comments, and the function that replaces them. */
export function usePending(
  ticketId: number,
): [PendingComment[], (update: (current: PendingComment[]) => PendingComment[]) => void] {
  const comments = useSyncExternalStore(subscribe, () => readPending(ticketId));
  const update = useCallback(
    (change: (current: PendingComment[]) => PendingComment[]) =>
      writePending(ticketId, change(readPending(ticketId))),
    [ticketId],
  );
  return [comments, update];
}
