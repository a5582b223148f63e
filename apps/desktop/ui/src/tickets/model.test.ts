import { describe, expect, it } from "vitest";
import {
  STATUSES,
  canCancel,
  canMove,
  moveLabel,
  normalizeTicket,
  priorityOf,
  rebaseState,
  reconcileTickets,
  repoName,
  typeColor,
  type Ticket,
  type TicketStatus,
} from "./model";
import { ticket } from "../test/fixtures";

describe("allowed moves", () => {
  // Every pair of statuses; only these hand moves are allowed.
  const allowed = new Set([
    "backlog>ready",
    "ready>backlog",
    "in_review>done",
    "in_review>ready",
    "in_review>backlog",
    "blocked>ready",
  ]);
  const pairs = STATUSES.flatMap((from) => STATUSES.map((to) => [from, to] as const));

  it.each(pairs)("%s → %s", (from, to) => {
    expect(canMove(from, to)).toBe(allowed.has(`${from}>${to}`));
  });

  it("refuses statuses the board does not know", () => {
    expect(canMove("archived", "ready")).toBe(false);
    expect(canMove("ready", "archived")).toBe(false);
  });

  it.each<[TicketStatus, TicketStatus, string]>([
    ["backlog", "ready", "→ ready"],
    ["in_review", "done", "→ done"],
    ["in_review", "backlog", "send back to backlog"],
    ["ready", "backlog", "→ backlog"],
  ])("labels %s → %s as %s", (from, to, label) => {
    expect(moveLabel(from, to)).toBe(label);
  });
});

describe("ticket attributes", () => {
  it.each([
    [1, "high", "red"],
    [2, "normal", "blue"],
    [3, "low", undefined], // the default grey tag
    [7, "normal", "blue"], // out of range counts as normal
    [0, "normal", "blue"],
    [null, "normal", "blue"],
    ["1", "normal", "blue"], // a string is not a priority
  ])("priority %s is %s", (value, label, color) => {
    expect(priorityOf(value)).toMatchObject({ label, color });
  });

  it.each([
    ["feature", "green"],
    ["bug", "volcano"],
    ["chore", "geekblue"],
    ["mystery", undefined],
    ["constructor", undefined], // not confused with Object.prototype
  ])("type %s has colour %s", (type, color) => {
    expect(typeColor(type)).toBe(color);
  });

  it.each<[Partial<Ticket>, string | null]>([
    [{ pending_run_kind: "rebase", status: "ready" }, "active"],
    [{ last_run_kind: "rebase", status: "in_progress" }, "active"],
    [{ last_run_kind: "rebase", status: "blocked" }, "failed"],
    [{ last_run_kind: "rebase", status: "in_review" }, null],
    [{ last_run_kind: "agent", status: "blocked" }, null],
    [{}, null],
  ])("rebase state of %o is %s", (over, state) => {
    expect(rebaseState(ticket(over))).toBe(state);
  });

  it.each<[TicketStatus, boolean]>([
    ["backlog", true],
    ["ready", false],
    ["in_progress", true],
    ["in_review", true],
    ["blocked", true],
    ["done", false],
  ])("a %s ticket can be cancelled: %s", (status, expected) => {
    expect(canCancel({ status })).toBe(expected);
  });

  it.each([
    ["/home/me/code/app", "app"],
    ["/home/me/code/app/", "app"],
    ["app", "app"],
    ["", ""],
    [null, ""],
  ])("repository %s is named %s", (path, name) => {
    expect(repoName(path)).toBe(name);
  });
});

describe("normalizeTicket", () => {
  it("returns a well-formed ticket as it is", () => {
    const t = ticket();
    expect(normalizeTicket(t)).toBe(t);
  });

  it("drops entries without a numeric id", () => {
    expect(normalizeTicket({ title: "x" })).toBeNull();
    expect(normalizeTicket("x")).toBeNull();
    expect(normalizeTicket(null)).toBeNull();
  });

  it("coerces fields that would break rendering", () => {
    const t = normalizeTicket({
      id: 5,
      title: 42,
      status: "ready",
      tags: "ui",
      blocked_by: [3, "x"],
      params: "opus",
      agent: 7,
      pr_url: { href: "x" },
    });
    expect(t).toMatchObject({
      id: 5,
      title: "42",
      tags: [],
      blocked_by: [3],
      params: null,
      agent: null,
      pr_url: null,
      type: "",
      repo_path: "",
      priority: 2,
    });
  });
});

describe("reconcileTickets", () => {
  const a = ticket({ id: 1, tags: ["x"], params: { model: "m" } });
  const b = ticket({ id: 2, blocked_by: [1] });

  it("keeps the previous list when a poll brings nothing new", () => {
    const prev = [a, b];
    const next = [structuredClone(a), structuredClone(b)];
    expect(reconcileTickets(prev, next)).toBe(prev);
  });

  it("keeps unchanged tickets as the same objects when one changes", () => {
    const prev = [a, b];
    const changed = { ...structuredClone(b), tags: ["new"] };
    const out = reconcileTickets(prev, [structuredClone(a), changed]);
    expect(out).not.toBe(prev);
    expect(out[0]).toBe(a);
    expect(out[1]).toBe(changed);
  });

  it.each([
    ["a nested field changes", [{ ...a, params: { model: "other" } }, b]],
    ["a ticket is added", [a, b, ticket({ id: 3 })]],
    ["a ticket is removed", [a]],
    ["the order changes", [b, a]],
  ])("gives a new list when %s", (_, next) => {
    expect(reconcileTickets([a, b], next as Ticket[])).not.toEqual([a, b]);
  });
});
