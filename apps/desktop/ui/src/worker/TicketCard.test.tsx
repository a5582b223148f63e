// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ticket } from "../test/fixtures";
import type { Ticket } from "../tickets/model";
import { TicketCard, blockedByText } from "./TicketCard";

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

describe("conflicts on the card", () => {
  const conflicts = [
    { ticket: 12, ref: "brindle/12-header", files: ["src/app.py"] },
    { ticket: null, ref: "main", files: ["README.md"] },
  ];

  it("says what the branch in review conflicts with, the first and how many more", () => {
    card(ticket({ status: "in_review", conflicts }));
    expect(screen.getByText("conflicts with #12 in src/app.py +1")).toBeTruthy();
  });

  it.each<Partial<Ticket>>([
    // Sent back or running again: what was found about the old branch is no longer said.
    { status: "in_progress", conflicts },
    { status: "in_review", conflicts: [] },
    { status: "in_review" },
  ])("says nothing for %o", (over) => {
    card(ticket(over));
    expect(screen.queryByText(/conflicts with/)).toBeNull();
  });
});

describe("blocked-by text", () => {
  it.each([
    [[4], "blocked by #4", "Won't be picked up until #4 is in review or done"],
    [[4, 9], "blocked by 2", "Won't be picked up until #4, #9 are in review or done"],
  ])("blocked by %j", (ids, label, tooltip) => {
    expect(blockedByText(ids)).toEqual({ label, tooltip });
  });
});
