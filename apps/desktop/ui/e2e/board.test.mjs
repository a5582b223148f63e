// The board in a real browser against the reference backend: redirects,
// the worker board with real tickets, drag and drop, the 3-second refresh
// and the ticket route. One backend and one browser serve every test.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { ARTIFACTS, boardPage, startBackend, journey } from "./harness.mjs";

let backend;
let browser;
// Generous for a loaded machine, short enough that a failure does not stall the suite.
const WAIT_MS = 10_000;
const seeded = {};

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
  prepare: async (backend) => {
    const repo = join(backend.home, "code", "app");
    const make = async (key, fields) => {
      const t = await backend.api("POST", "/api/tickets", { repo_path: repo, ...fields });
      seeded[key] = t.id;
      return t;
    };
    await make("ready", {
      title: "Add a dark theme to settings",
      status: "ready",
      priority: 1,
      type: "feature",
      tags: ["ui", "settings", "theme", "a11y"],
    });
    await make("parked", { title: "Bump dependencies", status: "backlog", type: "chore" });
    await make("review", { title: "Retry flaky uploads", status: "ready", type: "bug" });
    await make("blocked", { title: "Ship the importer", status: "ready", type: "feature" });
    await make("menu", { title: "Tidy the README", status: "ready", type: "chore", priority: 3 });
    // The worker's states: one ticket waiting for review, one blocked on a
    // dependency that has not started (so the API refuses moving it to ready).
    backend.setStatus(seeded.review, "in_review");
    await backend.api("PUT", `/api/tickets/${seeded.blocked}/dependencies`, {
      depends_on: [seeded.parked],
    });
    backend.setStatus(seeded.blocked, "blocked");
  },
});

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const card = (page, id) => page.locator(`[data-ticket="${id}"]`).first();
const column = (page, status) => page.locator(`[data-column="${status}"]`);

const headerHeight = (page) =>
  page
    .locator("header")
    .first()
    .evaluate((el) => el.getBoundingClientRect().height);

async function statusOf(id) {
  return (await backend.api("GET", `/api/tickets/${id}`)).status;
}

/** Drags a card onto a column with the mouse, in small steps as a hand would. */
async function drag(page, id, status) {
  const from = await card(page, id).boundingBox();
  const to = await column(page, status).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + 12);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 10, from.y + 20, { steps: 4 });
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 3, { steps: 12 });
  return page.mouse;
}

describe("the board against the reference backend", () => {
  it("sends a browser without a token to pairing", async () => {
    const page = await boardPage(browser.context);
    await page.goto(`${backend.url}/worker`);
    await page.waitForURL(/\/pair$/);
    await page.getByText("Pair this device").waitFor();
    await page.close();
  });

  it("sends a refused token to settings, where the right one can be pasted", async () => {
    const page = await boardPage(browser.context, "not-the-token");
    await page.goto(`${backend.url}/`);
    await page.waitForURL(/\/settings$/);
    await page.getByText("The API rejected this device's token").waitFor();
    // Pasting the right token clears the refusal and the board works.
    await page.getByPlaceholder("the local device's token").fill(` ${backend.token} `);
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("connected", { exact: true }).waitFor();
    assert.equal(await page.getByText("The API rejected this device's token").count(), 0);
    assert.equal(
      await page.evaluate(() => window.localStorage.getItem("brindle.token")),
      backend.token,
    );
    await page.getByRole("menuitem", { name: "Worker" }).click();
    await card(page, seeded.ready).waitFor();
    await page.close();
  });

  it("shows the worker board with the seeded tickets in their columns", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/`);
    await page.waitForURL(/\/worker$/);
    await card(page, seeded.ready).waitFor();
    assert.match(
      await column(page, "ready").innerText(),
      new RegExp(`#${seeded.ready} Add a dark theme to settings`),
    );
    assert.match(await column(page, "in_review").innerText(), /Retry flaky uploads/);
    assert.match(
      await column(page, "blocked").innerText(),
      new RegExp(`blocked by #${seeded.parked}`),
    );
    // The backlog has a tab of its own; the board shows every other status.
    assert.equal(await column(page, "backlog").count(), 0);
    assert.doesNotMatch(await page.locator("main").innerText(), /Bump dependencies/);
    assert.match(await card(page, seeded.ready).innerText(), /\+1/);
    // Card titles and column labels are bold.
    const weight = (locator) => locator.evaluate((el) => getComputedStyle(el).fontWeight);
    assert.equal(await weight(card(page, seeded.ready).locator(".b-card-title")), "700");
    assert.equal(await weight(column(page, "ready").getByText("Ready", { exact: true })), "700");
    // The header is 46 px tall, its bottom border included.
    assert.equal(await headerHeight(page), 46);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, "worker-board.png") });
    await page.close();
  });

  it("lands an allowed drop, dimming the columns that refuse it and holding the refresh", async () => {
    const page = await boardPage(browser.context, backend.token);
    // The page's clock runs as usual, and this test moves it on at will to
    // fire the refresh timer while a card is held.
    await page.clock.install();
    const polls = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/tickets") polls.push(r.url());
    });
    await page.goto(`${backend.url}/worker`);
    await card(page, seeded.review).waitFor();
    const mouse = await drag(page, seeded.review, "ready");
    // While dragging: allowed targets dashed, the others dimmed.
    assert.equal(
      await column(page, "blocked").evaluate((el) => getComputedStyle(el).opacity),
      "0.35",
    );
    assert.equal(
      await column(page, "done").evaluate((el) => getComputedStyle(el).borderStyle),
      "dashed",
    );
    // The 3-second refresh waits while the card is held.
    const created = await backend.api("POST", "/api/tickets", {
      title: "Created during a drag",
      status: "ready",
      repo_path: join(backend.home, "code", "app"),
    });
    const pollsBefore = polls.length;
    await page.clock.runFor(2 * 3_000);
    // A request the page makes after those ticks: a poll they started would
    // have reached the network before it.
    await page.evaluate(() => fetch("/api/features").then((r) => r.text()));
    assert.equal(polls.length, pollsBefore);
    assert.equal(await card(page, created.id).count(), 0);
    await mouse.up();
    await column(page, "ready").locator(`[data-ticket="${seeded.review}"]`).waitFor();
    assert.equal(await statusOf(seeded.review), "ready");
    await card(page, created.id).waitFor();
    await page.close();
  });

  it("snaps a refused move back and shows the API's explanation", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    await card(page, seeded.blocked).waitFor();
    const mouse = await drag(page, seeded.blocked, "ready");
    await mouse.up();
    await page.getByText(`Can't move to ready until #${seeded.parked} has started`).waitFor();
    await column(page, "blocked").locator(`[data-ticket="${seeded.blocked}"]`).waitFor();
    assert.equal(
      await column(page, "ready").locator(`[data-ticket="${seeded.blocked}"]`).count(),
      0,
    );
    assert.equal(await statusOf(seeded.blocked), "blocked");
    // The refusal is also logged, and the log stream carries it to the backend.
    const clientLog = join(backend.home, ".brindle", "logs", "client.log");
    const deadline = Date.now() + WAIT_MS;
    let logged = "";
    while (Date.now() < deadline) {
      logged = existsSync(clientLog) ? readFileSync(clientLog, "utf8") : "";
      if (logged.includes('"move refused"')) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const record = logged
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      .find((r) => r.message === "move refused");
    assert.ok(record, `no "move refused" record in ${clientLog}`);
    assert.equal(record.source, "board");
    assert.equal(record.level, "warn");
    assert.deepEqual(record.data, {
      ticket: seeded.blocked,
      from: "blocked",
      to: "ready",
      status: 409,
    });
    await page.close();
  });

  it("moves a ready ticket back to the backlog from its menu", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    await card(page, seeded.menu).getByText("move ▾").click();
    await page.getByRole("menuitem", { name: "→ backlog" }).click();
    await card(page, seeded.menu).waitFor({ state: "detached" });
    assert.equal(await statusOf(seeded.menu), "backlog");
    // The menu click did not open the ticket.
    assert.match(page.url(), /\/worker$/);
    await page.close();
  });

  it("picks up a ticket created through the API within the 3-second refresh", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    await card(page, seeded.ready).waitFor();
    const created = await backend.api("POST", "/api/tickets", {
      title: "Created behind the board's back",
      status: "ready",
      repo_path: join(backend.home, "code", "app"),
    });
    await card(page, created.id).waitFor({ timeout: 5_000 });
    await page.close();
  });

  it("closes an opened ticket with the back button, and a pasted one to the board", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    await card(page, seeded.ready).locator("div").first().click();
    await page.waitForURL(new RegExp(`/worker/ticket/${seeded.ready}$`));
    const drawer = page.locator(".brindle-ticket-drawer.ant-drawer-open");
    await drawer.getByText(`#${seeded.ready} Add a dark theme to settings`).waitFor();
    await page.goBack();
    await page.waitForURL(/\/worker$/);
    await drawer.waitFor({ state: "hidden" });

    await page.goto(`${backend.url}/worker/ticket/${seeded.ready}`);
    await drawer.getByText(`#${seeded.ready}`).first().waitFor();
    await drawer.locator(".ant-drawer-close").click();
    await page.waitForURL(/\/worker$/);
    await drawer.waitFor({ state: "hidden" });
    await page.close();
  });

  it("shows the board as an accordion with a menu drawer on a narrow screen", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${backend.url}/worker`);
    const panels = page.locator(".ant-collapse-item");
    await panels.first().waitFor();
    assert.equal(await panels.count(), 5);
    await card(page, seeded.ready).waitFor();
    // Cards in the accordion cannot be dragged.
    assert.equal(
      await card(page, seeded.ready).locator("xpath=..").getAttribute("aria-roledescription"),
      null,
    );
    assert.equal(await headerHeight(page), 46);
    await page.locator("header button").first().click();
    const drawer = page.locator(".ant-drawer-open");
    for (const tab of ["Backlog", "Worker", "Voice", "Setup", "Settings", "Stats"]) {
      await drawer.getByText(tab, { exact: true }).waitFor();
    }
    // The drawer is 220 px wide, and its tab list lets the drawer's surface
    // show through rather than drawing a darker block over its top.
    const panel = drawer.locator(".ant-drawer-content-wrapper");
    assert.equal(await panel.evaluate((el) => Math.round(el.getBoundingClientRect().width)), 220);
    assert.equal(
      await drawer.locator(".ant-menu").evaluate((el) => getComputedStyle(el).backgroundColor),
      "rgba(0, 0, 0, 0)",
    );
    await drawer.getByText("Backlog", { exact: true }).click();
    await page.waitForURL(/\/backlog$/);
    await page.close();
  });

  it("sends an unfinished install to setup and warns of its blockers elsewhere", async () => {
    // A second, fresh backend whose setup has not been completed.
    const fresh = await startBackend();
    try {
      const page = await boardPage(browser.context, fresh.token);
      await page.goto(`${fresh.url}/worker`);
      await page.waitForURL(/\/setup$/);
      const warning = page.getByText("Brindle cannot run a ticket yet");
      assert.equal(await warning.count(), 0); // not on the setup screen itself
      await page.getByRole("menuitem", { name: "Worker" }).click();
      await warning.waitFor();
      const { blockers } = await fresh.api("GET", "/api/onboarding");
      const alert = page.locator(".ant-alert-warning");
      assert.match(await alert.innerText(), new RegExp(escape(blockers[0].detail)));
      // The "more" button carries the amber dot of "Setup"; the link goes there.
      const dot = page.locator("header .ant-badge-dot");
      assert.equal(
        await dot.evaluate((el) => getComputedStyle(el).backgroundColor),
        "rgb(250, 173, 20)",
      );
      await alert.getByText("Open setup").click();
      await page.waitForURL(/\/setup$/);
      await page.goBack();
      await warning.waitFor();
      await alert.locator(".ant-alert-close-icon").click();
      await warning.waitFor({ state: "detached" });
      await page.close();
    } finally {
      await fresh.stop();
    }
  });

  it("reports a ticket path it cannot read and shows the board", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker/ticket/abc`);
    await page.getByText("ticket not found").waitFor();
    assert.match(page.url(), /\/worker$/);
    await card(page, seeded.ready).waitFor();
    await page.goto(`${backend.url}/prds/x`);
    await page.getByText("PRD not found").waitFor();
    assert.match(page.url(), /\/prds$/);
    await page.close();
  });
});
