// The board's 3-second refresh in a real browser: the browser revalidates the
// ticket list with If-None-Match, the backend answers 304 while nothing
// changed, and a change made behind the board's back still shows up.

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey } from "./harness.mjs";

let backend;
let browser;
// Generous for a loaded machine: a few refreshes must happen within it.
const WAIT_MS = 20_000;

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
});

describe("quiet polls", () => {
  it("are answered 304 without a body and still pick up a change", async () => {
    const ticket = await backend.api("POST", "/api/tickets", {
      title: "Polled quietly",
      status: "ready",
      repo_path: join(backend.home, "code", "app"),
    });
    const page = await boardPage(browser.context, backend.token);
    // What crossed the wire, as the browser's network layer saw it: the page itself
    // only ever sees the 200 that the browser rebuilds from its cache.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Network.enable");
    const listRequests = new Map();
    const polls = [];
    cdp.on("Network.requestWillBeSentExtraInfo", ({ requestId, headers }) => {
      const sent = Object.fromEntries(
        Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]),
      );
      listRequests.set(requestId, {
        ...(listRequests.get(requestId) ?? {}),
        conditional: "if-none-match" in sent,
      });
    });
    cdp.on("Network.requestWillBeSent", ({ requestId, request }) => {
      if (new URL(request.url).pathname === "/api/tickets" && request.method === "GET") {
        listRequests.set(requestId, { ...(listRequests.get(requestId) ?? {}), list: true });
      }
    });
    cdp.on("Network.responseReceivedExtraInfo", ({ requestId, statusCode }) => {
      const seen = listRequests.get(requestId);
      if (seen?.list) polls.push({ status: statusCode, conditional: seen.conditional });
    });
    await page.goto(`${backend.url}/worker`);
    const card = page.locator(`[data-ticket="${ticket.id}"]`).first();
    await card.getByText("Polled quietly").waitFor();

    // Wait for two refreshes after the first answer, each a revalidation.
    const deadline = Date.now() + WAIT_MS;
    while (polls.filter((p) => p.status === 304).length < 2) {
      assert.ok(Date.now() < deadline, `no quiet polls: ${JSON.stringify(polls)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(polls.filter((p) => p.status === 304).every((p) => p.conditional));

    // A change by another writer (as the worker makes it) reaches the board.
    backend.sql("UPDATE tickets SET title = 'Renamed by the worker' WHERE id = ?", [ticket.id]);
    await card.getByText("Renamed by the worker").waitFor();
    await page.close();
  });
});
