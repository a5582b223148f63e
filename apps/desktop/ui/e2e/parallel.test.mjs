// Several runs at once, in Chromium against the reference backend and its
// worker with "Runs at once" 3: three cards are live in the in-progress column
// together, each with its agent and running time, the stats' worker panel lists
// the three, and two tickets whose branches change the same lines say so on
// their cards and in their facts once they wait for review.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, screenshot, journey } from "./harness.mjs";
import { gitRepository, startWorker } from "./worker.mjs";

// Generous for a loaded machine; every wait is on a condition.
const WAIT_MS = 60_000;
let backend;
let browser;
let worker;

// Says it works, then waits for its ticket's release file and changes app.py's
// one line, as two tickets that touch the same lines do.
const GATED_AGENT = [
  "import os, pathlib, sys, time",
  "me = os.environ['BRINDLE_TICKET_ID']",
  "print(f'agent: working on #{me}', flush=True)",
  "release = pathlib.Path(sys.argv[1]) / f'release-{me}'",
  "while not release.exists(): time.sleep(0.05)",
  "pathlib.Path('app.py').write_text(f'print(\"from #{me}\")\\n')",
  "print('agent: finished', flush=True)",
].join("\n");

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
  stopping: () => worker?.stop(),
});

/** A repository whose app.py the agents change. */
function repository(name) {
  const repo = gitRepository(backend, name);
  writeFileSync(join(repo, "app.py"), "print('start')\n");
  execFileSync("git", ["-C", repo, "add", "app.py"]);
  execFileSync("git", [
    "-C",
    repo,
    "-c",
    "user.name=T",
    "-c",
    "user.email=t@e",
    "commit",
    "-qm",
    "app",
  ]);
  return repo;
}

describe("three runs at once", () => {
  it("shows three live cards, the runs in flight, and the conflict of two branches", async () => {
    const app = repository("app");
    const lib = repository("lib");
    await backend.api("PUT", "/api/settings", {
      runs_at_once: 3,
      agents: [
        {
          name: "gated",
          label: "Gated agent",
          command: ["/usr/bin/python3", "-c", GATED_AGENT, backend.home],
          models: [],
          timeout_s: 300,
        },
      ],
    });
    const add = (title, repo) =>
      backend.api("POST", "/api/tickets", {
        title,
        repo_path: repo,
        status: "ready",
        agent: "gated",
      });
    const first = await add("Greet in app", app);
    const second = await add("Greet differently in app", app);
    const third = await add("Greet in lib", lib);
    const ids = [first.id, second.id, third.id];
    worker = startWorker(backend);

    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker`);
    const column = page.locator('[data-column="in_progress"]');
    for (const id of ids) {
      const card = column.locator(`[data-ticket="${id}"]`);
      await card.locator("[data-elapsed]").waitFor();
      await card.getByText("gated", { exact: true }).waitFor();
    }
    assert.equal(await column.locator("[data-ticket]").count(), 3);
    await screenshot(page, "parallel-three-live-1440");

    // The stats' worker panel lists every run in flight.
    await page.goto(`${backend.url}/stats`);
    await page.getByText("Busy · 3 runs in flight").waitFor();
    assert.equal(await page.locator("[data-runs-in-flight] li").count(), 3);
    await screenshot(page, "parallel-stats-1440");

    // Settings show the number in force, and a switch per repository.
    await page.goto(`${backend.url}/settings`);
    const card = page.locator('[data-card="runs"]');
    await card.locator(".ant-segmented-item-selected", { hasText: "3" }).waitFor();
    await card.getByRole("switch", { name: "at most one run in lib at a time" }).waitFor();
    await card.scrollIntoViewIfNeeded();
    await screenshot(page, "parallel-settings-1440");

    // The first ends alone; the second, on the same lines, ends after it.
    await page.goto(`${backend.url}/worker`);
    writeFileSync(join(backend.home, `release-${first.id}`), "go\n");
    await backend.untilStatus(first.id, "in_review", WAIT_MS * 2);
    writeFileSync(join(backend.home, `release-${second.id}`), "go\n");
    writeFileSync(join(backend.home, `release-${third.id}`), "go\n");
    await backend.untilStatus(second.id, "in_review", WAIT_MS * 2);
    await backend.untilStatus(third.id, "in_review", WAIT_MS * 2);
    const review = page.locator('[data-column="in_review"]');
    await review
      .locator(`[data-ticket="${second.id}"]`)
      .getByText(`conflicts with #${first.id} in app.py`)
      .waitFor();
    await review
      .locator(`[data-ticket="${first.id}"]`)
      .getByText(`conflicts with #${second.id} in app.py`)
      .waitFor();
    assert.equal(
      await review.locator(`[data-ticket="${third.id}"] [data-conflicts]`).count(),
      0,
      "another repository's branch conflicts with nothing",
    );
    await screenshot(page, "parallel-conflicts-1440");

    // The ticket's facts say it too.
    await review.locator(`[data-ticket="${second.id}"]`).click();
    const drawer = page.locator(".brindle-ticket-drawer");
    await drawer
      .locator("[data-conflicts]")
      .getByText(`conflicts with #${first.id} in app.py`)
      .waitFor();
    await page.close();
  });
});
