// The first hour of a new user, in Chromium against the reference backend and
// its worker, on a machine with neither Claude Code nor opencode nor gh: the
// first start lands on Setup without drawing the worker board first, Setup
// says how to install an agent, a command agent added in Settings is offered
// by the new-ticket dialog without a reload, a ticket created from the worker
// board runs with it, and its log and facts say why no pull request opened.
// Then the overlays a user met on the way: tooltips, messages, copy buttons,
// scroll positions and the phone's backlog.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { animationsSettled, boardPage, screenshot, launchBrowser, journey } from "./harness.mjs";
import { gitRepository, startWorker } from "./worker.mjs";

// Generous for a loaded machine; every wait is on a condition.
const WAIT_MS = 20_000;
let backend;
let browser;
let worker;

journey((up) => ({ backend, browser } = up), {
  onboarded: false,
  waitMs: WAIT_MS,
  stopping: () => worker?.stop(),
});

/** A directory holding git and nothing else: the worker's PATH, whatever is installed here. */
function gitOnlyPath() {
  const dir = join(backend.home, "git-only");
  mkdirSync(dir, { recursive: true });
  symlinkSync(execFileSync("sh", ["-c", "command -v git"]).toString().trim(), join(dir, "git"));
  return dir;
}

/**
 * Has the page note, from its first script on, each screen that enters the
 * document (the worker board by its columns), whatever the frame says of itself.
 */
async function watchScreens(page) {
  await page.addInitScript(() => {
    const seen = (window.__screensSeen = []);
    new MutationObserver(() => {
      for (const el of document.querySelectorAll("[data-screen], [data-column]")) {
        const name = el.getAttribute("data-screen") ?? "worker";
        if (!seen.includes(name)) seen.push(name);
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

/** The screens the board has drawn so far, in order (the frame marks each one). */
const screensDrawn = (page) =>
  page.evaluate(() =>
    performance
      .getEntriesByType("mark")
      .map((m) => m.name)
      .filter((n) => n.startsWith("brindle:screen:"))
      .map((n) => n.slice("brindle:screen:".length)),
  );

describe("the first hour", () => {
  it("goes from a fresh install to a run of a command agent that says why no PR opened", async () => {
    const repo = gitRepository(backend);
    const origin = join(backend.home, "origin.git");
    execFileSync("git", ["init", "-q", "--bare", origin]);
    execFileSync("git", ["-C", repo, "remote", "add", "origin", origin]);
    const release = join(backend.home, "release-agent");
    const script = join(backend.home, "agent.py");
    writeFileSync(
      script,
      [
        "import pathlib, sys, time",
        "print('agent: reading', sys.argv[2], flush=True)",
        "while not pathlib.Path(sys.argv[1]).exists(): time.sleep(0.05)",
        "pathlib.Path('CHANGES.md').write_text('done\\n')",
        "print('agent: finished', flush=True)",
      ].join("\n"),
    );

    // A first start lands on Setup, and the worker board is never drawn before it.
    const page = await boardPage(browser.context, backend.token);
    await watchScreens(page);
    await page.goto(`${backend.url}/`);
    await page.waitForURL(/\/setup$/);
    const agentCard = page.locator('[data-card="agent"]');
    await agentCard.getByText("npm install -g @anthropic-ai/claude-code").waitFor();
    await agentCard.getByText("npm install -g opencode-ai").waitFor();
    assert.deepEqual(await screensDrawn(page), ["setup"]);
    assert.deepEqual(await page.evaluate(() => window.__screensSeen), ["setup"]);
    // Without gh, the recommended check says how to get it.
    await page.locator('[data-check="gh"]').getByText("sudo apt install gh").waitFor();
    await screenshot(page, "firsthour-setup");

    // A command agent, added in Settings; the name is checked as it is typed,
    // by the rules the API applies.
    await page.getByRole("button", { name: "more" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const card = page.locator('[data-card="agents"]');
    await card.getByText("No command agents.").waitFor();
    await card.getByRole("button", { name: "Add a command agent" }).click();
    const editor = page.getByRole("dialog", { name: "Add a command agent" });
    await editor.getByLabel("Name").fill("my agent");
    await editor.getByText("A name is 1 to 64 letters", { exact: false }).waitFor();
    await editor.getByLabel("Name").fill("scripted");
    await editor.getByLabel("Label").fill("Scripted agent");
    await editor.getByLabel("program", { exact: true }).fill("/usr/bin/python3");
    await editor.getByLabel("argument 1", { exact: true }).fill(script);
    await editor.getByRole("button", { name: "Add argument" }).click();
    await editor.getByLabel("argument 2", { exact: true }).fill(release);
    await editor.getByRole("button", { name: "Add argument" }).click();
    await editor.getByLabel("argument 3", { exact: true }).fill("{instructions}");
    await editor
      .locator("[data-agent-preview]")
      .getByText(`/usr/bin/python3 ${script} ${release} ‹instructions›`)
      .waitFor();
    await editor.getByLabel("Models").fill("small");
    await editor.getByLabel("Models").press("Enter");
    await screenshot(page, "firsthour-agent-editor");
    await editor.getByRole("button", { name: "Save" }).click();
    await page.getByText("agent Scripted agent saved").waitFor();
    await card.locator('[data-agent="scripted"]').waitFor();
    // With an agent, nothing blocks a ticket any more, and the banner goes.
    await page.getByText("Brindle cannot run a ticket yet").waitFor({ state: "hidden" });

    // A setting another card here changed (the local network) is not put back by the
    // next pick of a tile, loaded before it: a tile sends only its own choice.
    await page.locator("[data-lan]").getByRole("switch").click();
    await page.getByText("phones on this network can reach Brindle").waitFor();
    const sleep = page.locator('[data-setting="voice_wake_lock"] [data-value="off"]');
    await sleep.and(page.locator('[aria-disabled="false"]')).click();
    await page.locator(".ant-message-notice", { hasText: "let the screen sleep" }).waitFor();
    const after = await backend.api("GET", "/api/settings");
    assert.deepEqual([after.lan_access, after.voice_wake_lock], ["on", "off"]);
    await backend.api("PUT", "/api/settings", { lan_access: "off" });
    const stored = (await backend.api("GET", "/api/settings")).agents;
    assert.deepEqual(stored, [
      {
        name: "scripted",
        label: "Scripted agent",
        command: ["/usr/bin/python3", script, release, "{instructions}"],
        models: ["small"],
        efforts: [],
        default_model: "small",
        input: "argument",
        timeout_s: 3600,
      },
    ]);

    // Without a reload: the worker board's New ticket offers it and queues the ticket.
    worker = startWorker(backend, { PATH: gitOnlyPath() });
    await page.getByRole("menuitem", { name: "Worker" }).click();
    await page.locator(".b-board-bar").getByRole("button", { name: "New ticket" }).click();
    const dialog = page.getByRole("dialog", { name: "New ticket" });
    await dialog.getByText("Scripted agent", { exact: true }).waitFor();
    await dialog
      .getByText("the worker hands this to Scripted agent, started fresh for each run", {
        exact: false,
      })
      .waitFor();
    assert.ok(await dialog.getByLabel("ready (queue for worker now)").isChecked());
    await dialog.getByLabel("Title").fill("Write the changes file");
    await dialog.getByLabel("Instructions").fill("Say what changed.");
    await dialog.getByLabel("Repo path").fill(repo);
    await dialog.getByRole("button", { name: "Create" }).click();
    await page.getByText(/ticket #\d+ created/).waitFor();
    const [{ id }] = (await backend.api("GET", "/api/tickets")).tickets;

    // In progress: the card says which agent runs it and for how long.
    const running = page.locator(`[data-column="in_progress"] [data-ticket="${id}"]`);
    await running.getByText("scripted", { exact: true }).waitFor();
    await running
      .locator("[data-elapsed]")
      .getByText(/^running \d+s$/)
      .waitFor();
    await screenshot(page, "firsthour-worker-running");
    writeFileSync(release, "go\n");
    const reviewed = await backend.untilStatus(id, "in_review", WAIT_MS * 3);
    assert.equal(reviewed.pr_url, null);

    // The run's log and the ticket's facts say why there is no pull request.
    const why = `No pull request: the GitHub CLI (gh) is not installed — the work is on branch ${reviewed.branch}`;
    await page.locator(`[data-column="in_review"] [data-ticket="${id}"]`).click();
    const drawer = page.locator(".brindle-ticket-drawer");
    await drawer.locator("[data-pr-note]").getByText(why).waitFor();
    await screenshot(page, "firsthour-drawer-facts");
    await drawer.getByRole("tab", { name: /Runs/ }).click();
    await drawer.getByText(`[brindle] ${why}`, { exact: false }).waitFor();
    await page.close();
  });

  it("does not tell a browser without a token that its token was refused", async () => {
    // A browser of its own: the one above keeps the desktop's token in its storage.
    const fresh = await launchBrowser();
    fresh.context.setDefaultTimeout(WAIT_MS);
    try {
      const page = await boardPage(fresh.context);
      const refused = page.waitForResponse(
        (r) => new URL(r.url()).pathname === "/api/settings" && r.status() === 401,
      );
      await page.goto(`${backend.url}/settings`);
      await refused;
      // Two frames after the refusal, whatever it set off is on the screen.
      await page.evaluate(
        () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
      );
      assert.equal(await page.getByText("The API rejected this device's token").count(), 0);
      assert.equal(new URL(page.url()).pathname, "/settings");
    } finally {
      await fresh.close();
    }
  });

  it("keeps tooltips, messages, copy buttons and scroll positions out of the way", async () => {
    await backend.api("POST", "/api/onboarding/complete");
    const repo = join(backend.home, "code", "app");
    const many = [];
    for (let i = 0; i < 60; i++) {
      many.push(
        (await backend.api("POST", "/api/tickets", { title: `Parked ${i}`, repo_path: repo })).id,
      );
    }
    const page = await boardPage(browser.context, backend.token);

    // A card's tooltip closes as the drawer opens over it.
    await page.goto(`${backend.url}/worker`);
    const card = page.locator('[data-column="in_review"] [data-ticket]').first();
    const chip = card.locator(".b-chip", { hasText: "app" });
    await chip.hover();
    const tooltip = page.locator(".ant-tooltip:not(.ant-tooltip-hidden)", { hasText: repo });
    await tooltip.waitFor();
    await chip.click();
    const drawer = page.locator(".brindle-ticket-drawer");
    await drawer.getByLabel("Title").waitFor();
    await tooltip.waitFor({ state: "hidden" });

    // A message appears below the drawer's title, not over it.
    await drawer.getByLabel("Title").fill("Renamed once");
    await drawer.getByLabel("Repo path").click();
    const saved = page.locator(".ant-message-notice:not(.ant-message-fade-appear)", {
      hasText: "saved",
    });
    await saved.waitFor();
    // Measured where it comes to rest: while it slides in it passes over the title.
    await animationsSettled(page);
    const title = await drawer.locator(".ant-drawer-header").boundingBox();
    const notice = await saved.boundingBox();
    assert.ok(notice.y >= title.y + title.height, "the message starts below the drawer's title");

    // The review command's copy button sits on the command's own line.
    const diff = drawer.locator("code", { hasText: "diff main...HEAD" });
    const copy = drawer.getByRole("button", { name: "Copy" });
    const [code, icon] = [await diff.boundingBox(), await copy.boundingBox()];
    assert.ok(icon.x >= code.x + code.width - 1, "the copy button is beside the command");
    assert.ok(icon.y < code.y + code.height, "the copy button is not wrapped under the command");
    await page.keyboard.press("Escape");
    await drawer.waitFor({ state: "hidden" });

    // Each tab starts at its top.
    await page.getByRole("menuitem", { name: "Backlog" }).click();
    await page.locator(`a[href="/backlog/ticket/${many[0]}"]`).waitFor();
    await page.locator("main").evaluate((main) => main.scrollTo({ top: main.scrollHeight }));
    assert.ok((await page.locator("main").evaluate((m) => m.scrollTop)) > 0);
    await page.getByRole("menuitem", { name: "Worker" }).click();
    await page.locator('[data-column="ready"]').waitFor();
    assert.equal(await page.locator("main").evaluate((m) => m.scrollTop), 0);
    await page.close();

    // On a phone the backlog's table reaches both edges of the screen.
    const phone = await launchBrowser({ width: 390, height: 844 });
    try {
      phone.context.setDefaultTimeout(WAIT_MS);
      const mobile = await boardPage(phone.context, backend.token);
      await mobile.goto(`${backend.url}/backlog`);
      await mobile.locator(`a[href="/backlog/ticket/${many[0]}"]`).waitFor();
      const table = await mobile.locator(".ant-table-wrapper").boundingBox();
      assert.equal(Math.round(table.x), 0);
      assert.equal(Math.round(table.x + table.width), 390);
      await screenshot(mobile, "firsthour-backlog-phone");
    } finally {
      await phone.close();
    }
  });
});
