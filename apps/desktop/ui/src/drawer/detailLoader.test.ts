import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/client";
import type { TicketDetail } from "../api/types";
import { ticket } from "../test/fixtures";
import {
  DETAIL_POLL_MS,
  DetailLoader,
  isGone,
  prefetchTicket,
  prefetchedTicket,
} from "./detailLoader";

const detail = (over: Partial<TicketDetail>): TicketDetail => ({
  ...ticket(),
  instructions: "",
  session_id: null,
  depends_on: [],
  blocks: [],
  comments: [],
  runs: [],
  ...over,
});

/** A promise and the functions that settle it, for answers that arrive when the test says. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("ticket detail loader", () => {
  it("loads at once and every three seconds until stopped", async () => {
    const fetch = vi.fn(async () => detail({ id: 5 }));
    const loader = new DetailLoader({ id: 5, fetch, onTicket: vi.fn(), onGone: vi.fn() });
    loader.start();
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS * 2);
    expect(fetch).toHaveBeenCalledTimes(3);
    loader.stop();
    await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS * 3);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  // Each case: when the poll's answer arrives relative to the save, and
  // whether that answer may be shown.
  it.each([
    ["a poll started before the save and answering after it", "before", false],
    ["a poll started during the save and answering after it", "during", false],
    ["a poll started after the save", "after", true],
  ] as const)("%s: shown = %s", async (_, when, shown) => {
    const shownPriorities: number[] = [];
    const answers: ReturnType<typeof deferred<TicketDetail>>[] = [];
    const fetch = vi.fn(() => {
      const d = deferred<TicketDetail>();
      answers.push(d);
      return d.promise;
    });
    const loader = new DetailLoader({
      id: 7,
      fetch,
      onTicket: (t) => shownPriorities.push(t.priority),
      onGone: vi.fn(),
    });
    loader.start(); // answers[0]: the first load, still in flight
    const patch = deferred<TicketDetail>();
    if (when === "before") await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS); // answers[1]
    const saving = loader.save(() => patch.promise);
    if (when === "during") await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS); // answers[1]
    patch.resolve(detail({ id: 7, priority: 1 }));
    await saving;
    if (when === "after") await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS); // answers[1]
    // The poll answers with what the server held when it read: the old priority
    // for the racing polls, the saved one for the poll after.
    answers[1].resolve(detail({ id: 7, priority: when === "after" ? 1 : 3 }));
    answers[0].resolve(detail({ id: 7, priority: 3 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(shownPriorities).toEqual(shown ? [1, 1] : [1]);
    loader.stop();
  });

  it("a 404 reports once, stops polling and is never fetched again", async () => {
    const fetch = vi.fn(async () => {
      throw new ApiError(404, '{"detail": "Ticket 9 not found"}');
    });
    const onGone = vi.fn();
    const loader = new DetailLoader({ id: 9, fetch, onTicket: vi.fn(), onGone });
    loader.start();
    await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS * 3);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(onGone).toHaveBeenCalledTimes(1);
    expect(isGone(9)).toBe(true);
    new DetailLoader({ id: 9, fetch, onTicket: vi.fn(), onGone }).start();
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("keeps polling through other failures", async () => {
    const fetch = vi
      .fn<() => Promise<TicketDetail>>()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockRejectedValueOnce(new ApiError(500, "boom"))
      .mockResolvedValue(detail({ id: 4, title: "back" }));
    const onTicket = vi.fn();
    const loader = new DetailLoader({ id: 4, fetch, onTicket, onGone: vi.fn() });
    loader.start();
    await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS * 2);
    expect(onTicket).toHaveBeenCalledWith(expect.objectContaining({ title: "back" }));
    loader.stop();
  });
});

describe("a ticket prefetched as the pointer goes down", () => {
  const open = (id: number, fetch: (id: number) => Promise<TicketDetail>) => {
    const onTicket = vi.fn();
    const loader = new DetailLoader({ id, fetch, onTicket, onGone: vi.fn() });
    loader.start();
    return { loader, onTicket };
  };

  it("is the drawer's first load, once, and shown as soon as it is in", async () => {
    const early = vi.fn(async (id: number) => detail({ id, title: "early" }));
    prefetchTicket(7, early);
    expect(prefetchedTicket(7)).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(prefetchedTicket(7)).toMatchObject({ id: 7, title: "early" });
    expect(prefetchedTicket(8)).toBeNull();
    const fetch = vi.fn(async (id: number) => detail({ id, title: "asked" }));
    const { loader, onTicket } = open(7, fetch);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).not.toHaveBeenCalled();
    expect(onTicket).toHaveBeenLastCalledWith(expect.objectContaining({ title: "early" }));
    await vi.advanceTimersByTimeAsync(DETAIL_POLL_MS);
    expect(fetch).toHaveBeenCalledTimes(1);
    loader.stop();
    // Opened again at once: the answer has been taken, and is asked for anew.
    open(7, fetch).loader.stop();
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["another ticket's", 8, 0],
    ["one older than a second", 7, 1_500],
  ])("is not taken when it is %s", async (_, prefetchedId, waited) => {
    prefetchTicket(prefetchedId, async (id) => detail({ id, title: "early" }));
    await vi.advanceTimersByTimeAsync(waited);
    const fetch = vi.fn(async (id: number) => detail({ id, title: "asked" }));
    const { loader, onTicket } = open(7, fetch);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(onTicket).toHaveBeenLastCalledWith(expect.objectContaining({ title: "asked" }));
    loader.stop();
  });
});
