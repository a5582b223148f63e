// The ticket screens as a user works them, in Chromium against the reference
// backend and its worker with a scripted command agent: a ticket created in
// the backlog, found, queued, edited, run, reviewed and sent back; a PRD's
// progress; and the drawer's answers to a refused save and a vanished ticket.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey, screenshot } from "./harness.mjs";
import { gitRepository, scriptedAgent, startWorker } from "./worker.mjs";

// Generous for a loaded machine; every wait is on a condition.
const WAIT_MS = 20_000;
let backend;
let browser;
let worker;

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
  stopping: () => worker?.stop(),
});

const drawer = (page) => page.locator(".brindle-ticket-drawer");

describe("ticket screens against the reference backend", () => {
  it("takes a ticket from the backlog through a run and a review back to ready", async () => {
    const repo = gitRepository(backend);
    const agent = await scriptedAgent(backend);
    const page = await boardPage(browser.context, backend.token);
    const searches = [];
    const patches = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/tickets/search")) searches.push(new URL(r.url()).searchParams);
      if (r.method() === "PATCH") patches.push(r.postDataJSON());
    });

    // The backlog, and a new ticket from its dialog.
    await page.goto(`${backend.url}/backlog`);
    await page.getByRole("button", { name: "New ticket" }).click();
    const dialog = page.getByRole("dialog", { name: "New ticket" });
    await dialog.getByLabel("Title").fill("Teach the tokenizer about tabs");
    await dialog.getByLabel("Instructions").fill("Tabs count as **one** space.");
    await dialog.getByLabel("Repo path").fill(repo);
    // The first agent and its default model are already chosen.
    await dialog.getByText("Scripted agent", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Create" }).click();
    await page.getByText(/ticket #\d+ created/).waitFor();
    // Closing, the dialog gives the focus back to its button; typing starts after that.
    await dialog.waitFor({ state: "hidden" });
    const [created] = (await backend.api("GET", "/api/tickets/search?q=tokenizer")).tickets;
    const id = created.id;
    assert.equal(created.agent, agent.name);
    assert.deepEqual(created.params, { model: "small" });

    // Found by search: one request after the typing settles, on page 1, by relevance.
    const before = searches.length;
    const answered = page.waitForResponse((r) => {
      const url = new URL(r.url());
      return url.pathname === "/api/tickets/search" && url.searchParams.get("q") === "tabs";
    });
    await page.getByRole("searchbox", { name: "Search" }).pressSequentially("tabs", { delay: 40 });
    await answered;
    await page.locator(`a[href="/backlog/ticket/${id}"]`).waitFor();
    const typed = searches.slice(before).filter((s) => s.get("q"));
    assert.equal(typed.length, 1, `one search for the typed query, not ${typed.length}`);
    assert.equal(typed[0].get("q"), "tabs");
    assert.equal(typed[0].get("order"), null);
    assert.equal(typed[0].get("offset"), null);

    // Queued from its row; it is on the worker board's Ready column.
    await page
      .locator("tr", { has: page.locator(`a[href="/backlog/ticket/${id}"]`) })
      .getByRole("button", { name: "Queue" })
      .click();
    await page.getByText(`Queued #${id}`).waitFor();
    await page.getByRole("menuitem", { name: "Worker" }).click();
    const card = page.locator(`[data-column="ready"] [data-ticket="${id}"]`);
    await card.waitFor();

    // Opened, and its title changed with exactly one save.
    await card.click();
    await page.waitForURL(new RegExp(`/worker/ticket/${id}$`));
    const title = drawer(page).getByLabel("Title");
    await title.waitFor();
    const patchesBefore = patches.length;
    await title.fill("Teach the tokenizer about tabs and spaces");
    await drawer(page).getByText("Repo path").click(); // leave the field
    await page.getByText("saved", { exact: true }).waitFor();
    await drawer(page).getByText(`#${id} Teach the tokenizer about tabs and spaces`).waitFor();
    // Leaving the field again without a change saves nothing.
    await title.click();
    await drawer(page).getByText("Repo path").click();
    assert.deepEqual(patches.slice(patchesBefore), [
      { title: "Teach the tokenizer about tabs and spaces" },
    ]);

    // The worker runs it; the Runs tab shows the live log.
    worker = startWorker(backend);
    await backend.untilStatus(id, "in_progress", WAIT_MS * 3);
    await drawer(page).getByRole("tab", { name: "Runs (1)" }).click();
    await drawer(page).getByText("live", { exact: true }).waitFor();
    const log = drawer(page).locator("[data-run-log]");
    await log.getByText("agent: step 2").waitFor();
    await screenshot(page, "tickets-live-log");

    // The run ends; the ticket waits for review with its diff command.
    agent.release();
    await backend.untilStatus(id, "in_review", WAIT_MS * 3);
    await drawer(page).locator(".ant-tag", { hasText: "In review" }).waitFor();
    await log.getByText("agent: finished").waitFor();
    await drawer(page).getByRole("tab", { name: "Details" }).click();
    await drawer(page)
      .getByText(/git -C .+ diff main\.\.\.HEAD/)
      .waitFor();

    // With the worker stopped, "Request changes" with a comment sends it back to ready.
    await worker.stop();
    await drawer(page)
      .getByRole("tab", { name: /Comments/ })
      .click();
    await drawer(page).getByLabel("New comment").fill("Please also handle\nvertical tabs.");
    await drawer(page).getByRole("button", { name: "Request changes (→ ready)" }).click();
    await backend.untilStatus(id, "ready", WAIT_MS * 3);
    await drawer(page).locator(".ant-tag", { hasText: "Ready" }).waitFor();
    await drawer(page).getByText("vertical tabs.").waitFor();
    const detail = await backend.api("GET", `/api/tickets/${id}`);
    assert.equal(detail.comments.at(-1).author, "user");
    assert.equal(detail.comments.at(-1).body, "Please also handle\nvertical tabs.");
    await page.keyboard.press("Escape");
    await page.locator(`[data-column="ready"] [data-ticket="${id}"]`).waitFor();
    await page.close();
  });

  it("shows a PRD with 3 of 4 tickets done at 75 % in light blue", async () => {
    const repo = join(backend.home, "code", "prd-repo");
    mkdirSync(repo, { recursive: true });
    const prd = await backend.api("POST", "/api/prds", {
      title: "Offline mode",
      body: "# Offline mode\n\n## Why\n\nTrains.",
      repo_path: repo,
    });
    for (let i = 0; i < 4; i++) {
      const t = await backend.api("POST", "/api/tickets", {
        title: `Offline part ${i}`,
        repo_path: repo,
        prd_id: prd.id,
      });
      if (i < 3) backend.setStatus(t.id, "done");
    }
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/prds`);
    const card = page.locator(`[data-prd="${prd.id}"]`);
    await card.getByText("3/4 done").waitFor();
    assert.equal(await card.locator("[data-percent]").getAttribute("data-percent"), "75");
    const fill = await card
      .locator(".b-prd-fill")
      .evaluate((el) => [getComputedStyle(el).backgroundColor, el.style.width]);
    assert.deepEqual(fill, ["rgb(134, 182, 239)", "75%"]);
    await card.click();
    await page.waitForURL(new RegExp(`/prds/${prd.id}/doc$`));
    await page.getByRole("heading", { name: "Offline mode", level: 1 }).waitFor();
    await page.getByRole("tab", { name: "Tickets (4)" }).click();
    await page.locator('[data-column="done"] [data-ticket]').nth(2).waitFor();
    await screenshot(page, "tickets-prd");
    await page.close();
  });

  it("keeps a refused title in the field and closes on a ticket deleted elsewhere", async () => {
    const repo = join(backend.home, "code", "app");
    const t = await backend.api("POST", "/api/tickets", { title: "Short lived", repo_path: repo });
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog/ticket/${t.id}`);
    const title = drawer(page).getByLabel("Title");
    await title.waitFor();
    const long = "x".repeat(2_000);
    await title.fill(long);
    await drawer(page).getByText("Repo path").click();
    await page.getByText(/longer than \d+ characters/).waitFor();
    assert.equal(await title.inputValue(), long);

    // Deleted by someone else: the next poll closes the drawer with the API's words.
    await backend.api("DELETE", `/api/tickets/${t.id}`);
    await page.getByText(`Ticket #${t.id} not found`).waitFor();
    await page.waitForURL(/\/backlog$/);
    await drawer(page).waitFor({ state: "detached" });
    await page.close();
  });
});
