// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ticket } from "../test/fixtures";
import type { Ticket } from "../tickets/model";
import { countText } from "./ColumnHeading";
import { rebaseTexts } from "./RebaseBanner";
import { TicketCard, blockedByText } from "./TicketCard";
import { columnStyle } from "./WorkerBoard";

afterEach(cleanup);

const card = (t: Ticket) =>
  render(
    <App>
      <TicketCard ticket={t} onSelect={vi.fn()} onChanged={vi.fn()} />
    </App>,
  );

describe("ticket card", () => {
  it.each<[string, Partial<Ticket> | Record<string, unknown>]>([
    ["a 2,000-character title", { title: "x".repeat(2_000) }],
    ["no tags", { tags: [] }],
    ["an unknown type", { type: "spike" }],
    ["priority 7", { priority: 7 }],
    ["an unknown status", { status: "archived" }],
    ["no repository", { repo_path: "" }],
  ])("renders with %s", (_, over) => {
    const { container } = card(ticket({ id: 41, ...over } as Partial<Ticket>));
    expect(container.textContent).toContain("#41");
  });

  it("shows three tags and the rest as a count", () => {
    card(ticket({ tags: ["a", "b", "c", "d", "e"] }));
    expect(screen.getByText("c")).toBeTruthy();
    expect(screen.queryByText("d")).toBeNull();
    expect(screen.getByText("+2")).toBeTruthy();
  });

  it("treats an unknown priority as normal", () => {
    card(ticket({ priority: 7 }));
    expect(screen.getByText("normal ▾")).toBeTruthy();
  });

  it.each<[Partial<Ticket>, string | null]>([
    [
      { pr_url: "https://github.com/o/r/pull/3", status: "in_review" },
      "https://github.com/o/r/pull/3/changes",
    ],
    [{ pr_url: "https://github.com/o/r/pull/3", status: "done" }, "https://github.com/o/r/pull/3"],
    [{ pr_url: "javascript:alert(1)", status: "done" }, null], // never a script link
    [{ pr_url: null }, null],
  ])("links the PR of %o to %s", (over, href) => {
    card(ticket(over));
    const link = screen.queryByText("PR");
    if (href === null) expect(link).toBeNull();
    else {
      expect(link?.getAttribute("href")).toBe(href);
      expect(link?.getAttribute("target")).toBe("_blank");
    }
  });

  it.each<[Partial<Ticket>, string[]]>([
    [{ status: "ready" }, ["move ▾"]],
    [{ status: "in_progress" }, ["cancel"]],
    [{ status: "done" }, []],
    [{ status: "blocked", cancel_requested_at: "2026-01-01 00:00:00" }, ["move ▾", "cancelling…"]],
  ])("offers the controls of %o", (over, controls) => {
    card(ticket(over));
    for (const text of ["move ▾", "cancel", "cancelling…"]) {
      expect(screen.queryByText(text) !== null).toBe(controls.includes(text));
    }
  });
});

describe("card and column texts", () => {
  it.each([
    [[4], "blocked by #4", "Won't be picked up until #4 is in review or done"],
    [[4, 9], "blocked by 2", "Won't be picked up until #4, #9 are in review or done"],
  ])("blocked by %j", (ids, label, tooltip) => {
    expect(blockedByText(ids)).toEqual({ label, tooltip });
  });

  it.each<[number, number | undefined, string]>([
    [20, 57, "20 of 57"],
    [20, undefined, "20"],
    [20, 20, "20"],
    [0, undefined, "0"],
  ])("%i shown of %s reads %j", (shown, total, text) => {
    expect(countText(shown, total)).toBe(text);
  });

  it.each<[Partial<Ticket>[], string | null, string | null]>([
    [[], null, null],
    [
      [{ id: 3, pending_run_kind: "rebase" }],
      "Resolving merge conflicts on #3 — main moved since this branch was cut.",
      null,
    ],
    [
      [
        { id: 3, pending_run_kind: "rebase" },
        { id: 5, last_run_kind: "rebase", status: "in_progress" },
      ],
      "Resolving merge conflicts on 2 tickets (#3, #5).",
      null,
    ],
    [
      [{ id: 8, last_run_kind: "rebase", status: "blocked" }],
      null,
      "#8 needs manual conflict resolution.",
    ],
    [
      [
        { id: 8, last_run_kind: "rebase", status: "blocked" },
        { id: 9, last_run_kind: "rebase", status: "blocked" },
      ],
      null,
      "2 tickets (#8, #9) need manual conflict resolution.",
    ],
  ])("rebase banner for %j", (list, active, failed) => {
    expect(rebaseTexts(list.map((o) => ticket(o)))).toEqual({ active, failed });
  });
});

describe("columns during a drag", () => {
  it.each<[Parameters<typeof columnStyle>, Record<string, unknown>]>([
    [[null, "ready", false], { border: "1px solid rgba(255, 255, 255, 0.14)" }],
    [["ready", "ready", false], { border: "1px solid rgba(255, 255, 255, 0.14)" }], // its own column
    [["in_review", "done", false], { border: "1px dashed #555" }],
    [
      ["in_review", "ready", true],
      { border: "1px dashed #1677ff", background: "rgba(255, 255, 255, 0.06)" },
    ],
    [["in_review", "blocked", false], { opacity: 0.35 }], // refuses the drop
    [["in_review", "in_progress", true], { opacity: 0.35 }],
  ])("%j", (args, expected) => {
    const style = columnStyle(...args);
    expect(style).toMatchObject(expected);
    if (!("opacity" in expected)) expect(style.opacity).toBeUndefined();
  });
});
