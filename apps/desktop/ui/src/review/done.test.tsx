// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stubApi, writes, type Answer, type Call } from "../test/api";
import { ticket } from "../test/fixtures";
import type { Ticket } from "../tickets/model";
import { TicketCard } from "../worker/TicketCard";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const PREVIEW = {
  base: "main",
  branch: "brindle/7-x",
  commits: 2,
  fast_forward: false,
  checkout: "/home/me/code/app",
  can_merge: true,
  reason: null,
};

function api(preview: object = PREVIEW) {
  return stubApi((call: Call): Answer => {
    if (call.path === "/api/tickets/7/merge" && call.method === "GET") return [200, preview];
    if (call.path === "/api/tickets/7/merge")
      return [200, { ticket: {}, merge: { ...preview, merged: true } }];
    return [200, ticket({ id: 7, status: "done" })];
  });
}

/** Opens the card's move menu and picks "→ done". */
async function moveToDone(over: Partial<Ticket>) {
  const onChanged = vi.fn();
  render(
    <App>
      <TicketCard
        ticket={ticket({ id: 7, status: "in_review", ...over })}
        onSelect={vi.fn()}
        onChanged={onChanged}
      />
    </App>,
  );
  fireEvent.click(screen.getByText("move ▾"));
  fireEvent.click(await screen.findByText("→ done"));
  return onChanged;
}

describe("moving a ticket to done", () => {
  it("merges the branch when asked, which moves the ticket itself", async () => {
    const calls = api();
    const onChanged = await moveToDone({ branch: "brindle/7-x" });
    await screen.findByText(/has 2 commits that main lacks: a merge commit, checked out in/);
    fireEvent.click(screen.getByRole("button", { name: "Merge into main" }));
    await waitFor(() => expect(onChanged).toHaveBeenCalled());
    expect(writes(calls)).toEqual([{ method: "POST", path: "/api/tickets/7/merge", body: {} }]);
  });

  it("keeps the branch with a plain move", async () => {
    const calls = api();
    const onChanged = await moveToDone({ branch: "brindle/7-x" });
    await screen.findByText(/has 2 commits/);
    fireEvent.click(screen.getByRole("button", { name: "Keep the branch" }));
    await waitFor(() => expect(onChanged).toHaveBeenCalled());
    expect(writes(calls)).toEqual([
      { method: "PATCH", path: "/api/tickets/7", body: { status: "done" } },
    ]);
  });

  it("says why a merge cannot be made and offers only to keep the branch", async () => {
    const reason =
      "Your checkout at /home/me/code/app has uncommitted changes on main: commit or stash them";
    const calls = api({ ...PREVIEW, can_merge: false, reason });
    await moveToDone({ branch: "brindle/7-x" });
    await screen.findByText(reason);
    expect(screen.getByRole("button", { name: "Merge into main" }).hasAttribute("disabled")).toBe(
      true,
    );
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    // Cancelled: once the choice and what it started have run, nothing was sent.
    await act(async () => undefined);
    expect(writes(calls)).toEqual([]);
  });

  it("points to the pull request of a ticket that has one", async () => {
    const calls = api();
    const onChanged = await moveToDone({
      branch: "brindle/7-x",
      pr_url: "https://github.com/o/r/pull/3",
    });
    const link = await screen.findByRole("link", { name: "Open the pull request" });
    expect(link.getAttribute("href")).toBe("https://github.com/o/r/pull/3");
    fireEvent.click(screen.getByRole("button", { name: "Move to done" }));
    await waitFor(() => expect(onChanged).toHaveBeenCalled());
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["PATCH /api/tickets/7"]);
  });

  it("moves a ticket without a branch at once", async () => {
    const calls = api();
    const onChanged = await moveToDone({});
    await waitFor(() => expect(onChanged).toHaveBeenCalled());
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["PATCH /api/tickets/7"]);
  });
});
