// Draws the screens a new user meets in the first hour at the two sizes the
// board is designed for (1440x900 and a 390x844 phone) into docs/screenshots,
// against the reference backend and its worker with a command agent. Not a
// test: run it by hand after a change to these screens, then look at them.
//
//   npm run build && node e2e/screenshots.mjs

import { execFileSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { REPO_ROOT, boardPage, launchBrowser, startBackend } from "./harness.mjs";
import { gitRepository, startWorker } from "./worker.mjs";

const OUT = join(REPO_ROOT, "docs", "screenshots");
const SIZES = [
  { name: "1440", width: 1440, height: 900 },
  { name: "390", width: 390, height: 844 },
];

const backend = await startBackend();
const release = join(backend.home, "release-agent");
let worker;
try {
  mkdirSync(OUT, { recursive: true });
  const repo = gitRepository(backend);
  const origin = join(backend.home, "origin.git");
  execFileSync("git", ["init", "-q", "--bare", origin]);
  execFileSync("git", ["-C", repo, "remote", "add", "origin", origin]);
  const script = join(backend.home, "agent.py");
  writeFileSync(
    script,
    [
      "import pathlib, sys, time",
      "print('agent: reading the ticket', flush=True)",
      "while not pathlib.Path(sys.argv[1]).exists(): time.sleep(0.05)",
      "pathlib.Path('CHANGES.md').write_text('done\\n')",
    ].join("\n"),
  );
  const bin = join(backend.home, "git-only");
  mkdirSync(bin);
  symlinkSync(execFileSync("sh", ["-c", "command -v git"]).toString().trim(), join(bin, "git"));
  const agent = {
    name: "aider",
    label: "Aider",
    command: ["/usr/bin/python3", script, release, "{instructions}"],
    models: ["gpt-4o", "o3"],
    default_model: "gpt-4o",
    efforts: [],
    input: "argument",
    timeout_s: 1800,
  };

  const shoot = async (size, name, page) => {
    await page.evaluate(() => document.fonts.ready);
    // A dialog that is still zooming in would be drawn half transparent.
    await page.waitForFunction(() =>
      document
        .getAnimations()
        .every(
          (a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== "running",
        ),
    );
    await page.screenshot({ path: join(OUT, `${name}-${size.name}.png`) });
  };

  // Setup on a machine without any agent: the install commands and the re-check.
  for (const size of SIZES) {
    const browser = await launchBrowser(size);
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/setup`);
    const card = page.locator('[data-card="agent"]');
    await card.getByText("npm install -g opencode-ai").waitFor();
    await card.evaluate((el) => el.scrollIntoView({ block: "start" }));
    await shoot(size, "setup-agent", page);
    await browser.close();
  }

  // Settings: the Agents card with one agent, and its editor.
  await backend.api("PUT", "/api/settings", { agents: [agent] });
  await backend.api("POST", "/api/onboarding/complete");
  for (const size of SIZES) {
    const browser = await launchBrowser(size);
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/settings`);
    const card = page.locator('[data-card="agents"]');
    await card.locator('[data-agent="aider"]').waitFor();
    await card.evaluate((el) => el.scrollIntoView({ block: "start" }));
    await shoot(size, "settings-agents", page);
    await card.getByRole("button", { name: "Edit" }).click();
    await page
      .getByRole("dialog", { name: "Edit aider" })
      .locator("[data-agent-preview]")
      .waitFor();
    await shoot(size, "agent-editor", page);
    await browser.close();
  }

  // The worker board with its New ticket, a run in progress, and empty columns.
  const ticket = await backend.api("POST", "/api/tickets", {
    title: "Count tabs as one space in the tokenizer",
    instructions: "Tabs count as one space.",
    repo_path: repo,
    status: "ready",
    agent: "aider",
  });
  worker = startWorker(backend, { PATH: bin });
  for (const size of SIZES) {
    const browser = await launchBrowser(size);
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    await page.locator("[data-elapsed]").first().waitFor();
    await shoot(size, "worker-board", page);
    await page.locator(".b-board-bar").getByRole("button", { name: "New ticket" }).click();
    await page
      .getByRole("dialog", { name: "New ticket" })
      .getByText("Aider", { exact: true })
      .waitFor();
    await shoot(size, "new-ticket", page);
    await browser.close();
  }

  // The ticket's facts once its run ended without a pull request.
  writeFileSync(release, "go\n");
  for (;;) {
    const t = await backend.api("GET", `/api/tickets/${ticket.id}`);
    if (t.status === "in_review") break;
    await new Promise((r) => setTimeout(r, 200));
  }
  for (const size of SIZES) {
    const browser = await launchBrowser(size);
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker/ticket/${ticket.id}`);
    const note = page.locator("[data-pr-note]");
    await note.waitFor();
    await note.evaluate((el) => el.scrollIntoView({ block: "center" }));
    await shoot(size, "drawer-no-pr", page);
    await browser.close();
  }

  // Pairing: no phone can reach a loopback-only Brindle; then the local network let in.
  for (const [state, name] of [
    ["off", "pairing-loopback"],
    ["on", "pairing-local-network"],
  ]) {
    await backend.api("PUT", "/api/settings", { lan_access: state });
    for (const size of SIZES) {
      const browser = await launchBrowser(size);
      const page = await boardPage(browser.context, backend.token);
      await page.goto(`${backend.url}/settings`);
      const lan = page.locator("[data-lan]");
      await lan.waitFor();
      await page.getByRole("button", { name: "Show pairing code" }).click();
      await page.locator("[data-qr]").waitFor();
      await page
        .locator("[data-pairing-card]")
        .evaluate((el) => el.scrollIntoView({ block: "start" }));
      await shoot(size, name, page);
      await browser.close();
    }
  }
  await backend.api("PUT", "/api/settings", { lan_access: "off" });
} finally {
  writeFileSync(release, "go\n");
  await worker?.stop();
  await backend.stop();
}
