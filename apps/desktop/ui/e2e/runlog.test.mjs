// A run's log in the drawer keeps following its end when the reader looks at
// another tab meanwhile: lines that arrive while the Runs tab is hidden cannot
// scroll it, so coming back must find the end, not the place it was left at.
// Chromium against the reference backend; the run in flight is a row and a log
// file written here, as the worker writes them, so no agent is needed.

import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey } from "./harness.mjs";

const WAIT_MS = 20_000;
let backend;
let browser;

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
});

const lines = (from, to) =>
  Array.from({ length: to - from }, (_, i) => `step ${from + i}\n`).join("");

/** How far the log box is from showing its last line, in pixels. */
const gapToEnd = (box) => box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

describe("a live run's log", () => {
  it("is at its end again when the reader comes back from another tab", async () => {
    const ticket = await backend.api("POST", "/api/tickets", {
      title: "A long run",
      repo_path: join(backend.home, "code", "app"),
    });
    backend.sql(
      "INSERT INTO runs (ticket_id, kind, status, agent, started_at) VALUES (?, 'work', 'running', 'x', datetime('now'))",
      [ticket.id],
    );
    backend.setStatus(ticket.id, "in_progress");
    const { runs } = await backend.api("GET", `/api/tickets/${ticket.id}`);
    const runsDir = join(backend.home, ".brindle", "runs");
    mkdirSync(runsDir, { recursive: true });
    const log = join(runsDir, `${runs[0].id}.log`);
    // More than the box shows at once, so that it scrolls.
    writeFileSync(log, lines(0, 60));

    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker/ticket/${ticket.id}`);
    const drawer = page.locator(".brindle-ticket-drawer");
    await drawer.getByRole("tab", { name: /^Runs/ }).click();
    const box = drawer.locator(`[data-run-log="${runs[0].id}"]`);
    await box.getByText("step 59").waitFor();
    await page.waitForFunction(
      (el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 1,
      await box.elementHandle(),
    );

    // The reader looks at the comments while the agent goes on.
    await drawer.getByRole("tab", { name: /^Comments/ }).click();
    appendFileSync(log, lines(60, 120));
    await box.getByText("step 119", { exact: true }).waitFor({ state: "attached" });

    await drawer.getByRole("tab", { name: /^Runs/ }).click();
    await box.getByText("step 119", { exact: true }).waitFor();
    await page
      .waitForFunction(
        (el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 1,
        await box.elementHandle(),
        { timeout: 5_000 },
      )
      .catch(() => {});
    assert.ok(
      (await gapToEnd(box)) <= 1,
      `the log stopped ${await gapToEnd(box)} px short of its end`,
    );
    await page.close();
  });
});
