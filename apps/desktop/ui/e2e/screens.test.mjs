// Setup, pairing, settings and stats in a real browser against the reference
// backend, as a user goes through them: a fresh install's setup, a phone
// paired from a QR code and revoked again, the console level, and the stats
// of a seeded history. One backend serves every test, in this order.

import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import jsQR from "jsqr";
import { ARTIFACTS, DIST_DIR, boardPage, launchBrowser, startBackend } from "./harness.mjs";

let backend;
let desktop;
// Generous for a loaded machine, short enough that a failure does not stall the suite.
const WAIT_MS = 15_000;

before(async () => {
  assert.ok(existsSync(join(DIST_DIR, "index.html")), "build the board first: npm run build");
  // A search path without any coding agent on it, so that the agent check
  // fails on every machine: the required check that setup finishes with.
  const path = process.env.PATH;
  process.env.PATH = "/usr/bin:/bin";
  try {
    backend = await startBackend();
  } finally {
    process.env.PATH = path;
  }
  desktop = await launchBrowser();
  desktop.context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  await desktop?.close();
  await backend?.stop();
});

const shot = async (page, name) => {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, name) });
};

/** Decodes the QR code drawn on the page from a screenshot of it. */
async function readQr(page) {
  const png = await page.locator("[data-qr]").screenshot();
  // The page itself turns the PNG into pixels; jsQR reads them here.
  const { width, height, data } = await page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height);
    return { width: pixels.width, height: pixels.height, data: Array.from(pixels.data) };
  }, png.toString("base64"));
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null;
}

describe("setup, pairing, settings and stats", () => {
  it("takes a fresh install through setup to the board, with the blockers banner", async () => {
    const page = await boardPage(desktop.context, backend.token);
    // The slow network checks are held back until the rest of the page is filled.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/preflight/network", async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${backend.url}/`);
    await page.waitForURL(/\/setup$/);
    await page.locator('[data-check="network-placeholder"]').waitFor();
    await page.locator('[data-check="working_dir"]').waitFor();
    await page.locator('[data-check="git"]').waitFor();
    release();
    const field = page.getByLabel("working directory");
    await page.locator('input[aria-label="working directory"]:not([disabled])').waitFor();
    await page.locator('[data-check="working_dir"][data-state="fail"]').waitFor();
    // The network checks arrive on their own; their rows replace the placeholder.
    await page.locator('[data-check="gh"]').waitFor();
    assert.equal(await page.locator('[data-check="network-placeholder"]').count(), 0);

    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && new URL(r.url()).pathname === "/api/settings") puts.push(r);
    });
    // Leaving the field unchanged saves nothing.
    await field.focus();
    await field.blur();

    const code = join(backend.home, "work");
    mkdirSync(join(code, "app", ".git"), { recursive: true });
    await field.fill(code);
    await field.press("Tab");
    await page.getByText("working directory saved").waitFor();
    assert.equal(puts.length, 1);
    // The preflight ran again and found the directory (without a repository in it yet).
    await page.locator('[data-check="working_dir"]:not([data-state="fail"])').waitFor();
    assert.equal((await backend.api("GET", "/api/settings")).working_dir, code);

    await page.getByText("Some of it is still unmet").waitFor();
    assert.match(await page.locator("[data-build]").innerText(), /^Build \S+$/);
    await shot(page, "setup.png");
    await page.getByRole("button", { name: "Finish setup" }).click();
    await page.waitForURL(/\/worker$/);
    await page.getByText("Brindle cannot run a ticket yet").waitFor();
    await page
      .getByText("Neither Claude Code nor opencode was found on PATH", { exact: false })
      .waitFor();
    assert.ok((await backend.api("GET", "/api/onboarding")).completed_at);
    await page.close();
  });

  it("pairs a phone from the QR code, and locks it out when the desktop revokes it", async () => {
    const page = await boardPage(desktop.context, backend.token);
    await page.goto(`${backend.url}/setup`);
    await page.getByRole("button", { name: "Show pairing code" }).click();
    const shown = await page.locator("[data-pair-link]").innerText();
    assert.match(shown, /\/pair\?code=/);
    assert.equal(await readQr(page), shown);
    // Loopback is all this backend listens on, and the card says no phone can reach it.
    await page.getByText("loopback address, which no phone can reach", { exact: false }).waitFor();
    await shot(page, "pairing.png");

    const phone = await launchBrowser({ width: 390, height: 844 });
    try {
      phone.context.setDefaultTimeout(WAIT_MS);
      const mobile = await boardPage(phone.context);
      await mobile.goto(shown);
      await mobile.getByPlaceholder("phone").fill("phone");
      await mobile.getByRole("button", { name: "Pair" }).click();
      await mobile.waitForURL(/\/worker$/);
      // A phone-sized window shows the board as an accordion of columns.
      await mobile.locator(".ant-collapse-item").first().waitFor();
      assert.ok(await mobile.evaluate(() => localStorage.getItem("brindle.token")));

      // The desktop's list refreshes by itself while the code is shown.
      const row = page.locator('[data-device="phone"]');
      await row.waitFor();
      await row.getByRole("button", { name: "Revoke" }).click();
      await page.getByText("Revoke phone?").waitFor();
      await page.locator(".ant-popconfirm").getByRole("button", { name: "Revoke" }).click();
      await page.getByText("phone revoked").waitFor();
      await row.getByText("revoked", { exact: true }).waitFor();

      // The phone's next poll is refused and lands it on settings.
      await mobile.waitForURL(/\/settings$/);
      await mobile.getByText("The API rejected this device's token").waitFor();
      await shot(mobile, "phone-revoked.png");

      // The same link again: the used code is refused with the API's words,
      // and the form stays for another try.
      const again = await boardPage(phone.context);
      await again.goto(shown);
      await again.getByRole("button", { name: "Pair" }).click();
      await again.getByText("That pairing code was already used — show a new code").waitFor();
      await again.getByPlaceholder("phone").waitFor();
    } finally {
      await phone.close();
    }
    await page.close();
  });

  it("shows debug lines as soon as Verbose is picked, and keeps the choice", async () => {
    const page = await boardPage(desktop.context, backend.token);
    const lines = [];
    page.on("console", (m) => {
      if (m.type() === "debug") lines.push(m.text());
    });
    // The stored level (info) hides debug lines until Verbose is picked.
    // The save is held until the debug line has been seen.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/settings", async (route) => {
      if (route.request().method() === "PUT") await held;
      await route.continue();
    });
    await page.goto(`${backend.url}/settings`);
    const verbose = page.locator('[data-setting="log_level"] [data-value="debug"]');
    await verbose.and(page.locator('[aria-disabled="false"]')).waitFor();
    assert.equal(lines.length, 0);
    await verbose.focus();
    const debugLine = page.waitForEvent("console", {
      predicate: (m) =>
        m.type() === "debug" && m.text().startsWith("[settings] console level applied"),
    });
    await page.keyboard.press("Enter");
    await debugLine;
    assert.equal((await backend.api("GET", "/api/settings")).log_level, "info"); // not saved yet
    release();
    await page.getByText("console verbose").waitFor();
    assert.equal((await backend.api("GET", "/api/settings")).log_level, "debug");
    await shot(page, "settings.png");

    await page.reload();
    await page
      .locator('[data-setting="log_level"] [data-value="debug"][aria-checked="true"]')
      .waitFor();
    await page.close();
  });

  it("shows the figures the backend computed from a seeded history", async () => {
    const ago = (hours) =>
      new Date(Date.now() - hours * 3_600_000).toISOString().slice(0, 19).replace("T", " ");
    const repo = join(backend.home, "work", "app");
    const ticket = async (title) =>
      (await backend.api("POST", "/api/tickets", { title, status: "backlog", repo_path: repo })).id;
    const ids = [];
    for (const [i, status] of ["done", "done", "done", "blocked", "ready"].entries()) {
      const id = await ticket(`Seeded ${i}`);
      backend.sql("UPDATE tickets SET status = ?, created_at = ?, done_at = ? WHERE id = ?", [
        status,
        ago(100 + i),
        status === "done" ? ago(2 + 30 * i) : null,
        id,
      ]);
      ids.push(id);
    }
    const runs = [
      [ids[0], "succeeded", 90, 89, 12],
      [ids[1], "failed", 80, 79, 30],
      [ids[1], "succeeded", 60, 58, 8],
      [ids[2], "succeeded", 50, 49.5, 5],
      [ids[3], "timeout", 40, 39, 40],
      [ids[4], "running", 1, null, null],
    ];
    for (const [id, status, start, end, turns] of runs) {
      backend.sql(
        "INSERT INTO runs (ticket_id, status, agent, model, effort, started_at, ended_at, num_turns)" +
          " VALUES (?, ?, 'claude', 'sonnet', 'high', ?, ?, ?)",
        [id, status, ago(start), end === null ? null : ago(end), turns],
      );
    }
    const figures = await backend.api("GET", "/api/stats");

    const page = await boardPage(desktop.context, backend.token);
    await page.goto(`${backend.url}/stats`);
    await page.getByText("Right now").waitFor();
    const figure = (label) =>
      page.getByText(label, { exact: true }).locator("xpath=following-sibling::div[1]").innerText();
    assert.equal(await figure("Tickets tracked"), String(figures.now.total));
    assert.equal(await figure("Waiting on you"), String(figures.now.blocked));
    assert.equal(
      await figure("Done in a single run"),
      `${Math.round(figures.quality.first_pass.rate * 100)}%`,
    );
    const outcomes = Object.values(figures.quality.run_outcomes).reduce((a, b) => a + b, 0);
    assert.equal(await figure("Runs recorded"), String(outcomes));
    await page
      .getByText(`Busy · ${figures.now.worker.kind} run ${figures.now.worker.run_id}`)
      .waitFor();

    // 14 days by default, and every timestamp in the window counted once.
    const bars = page.locator('[data-chart="run"] [data-day]');
    assert.equal(await bars.count(), 14);
    const counted = await bars.evaluateAll((els) =>
      els.reduce((sum, el) => sum + Number(el.dataset.count), 0),
    );
    assert.equal(counted, figures.throughput.run_started_at.length);
    assert.equal(await page.locator('[data-chart="ticket done"] [data-day]').count(), 14);
    await page.getByText("By agent, model and effort").waitFor();
    await shot(page, "stats.png");
    await page.close();
  });
});
