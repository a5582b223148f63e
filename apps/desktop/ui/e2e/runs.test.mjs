// A run of the real Claude Code CLI watched from the ticket drawer's Runs tab,
// in Chromium against the reference backend and its worker. The model's side is
// the tests' stand-in, which holds its last answer until the test releases it:
// the agent's steps must appear in the tab while the run is still going, and
// its turns, cost and sandbox once it has ended.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey, screenshot } from "./harness.mjs";
import { PATH_WITH_CLAUDE, gitRepository, startModelStandIn, startWorker } from "./worker.mjs";

// Generous for a loaded machine; every wait is on a condition.
const WAIT_MS = 60_000;
let backend;
let browser;
let worker;
let standin;

// The API lists the agents it finds on its PATH, as the worker does.
journey((up) => ({ backend, browser } = up), {
  env: { PATH: PATH_WITH_CLAUDE },
  waitMs: WAIT_MS,
  stopping: async () => {
    await worker?.stop();
    standin?.stop();
  },
});

async function ticketNow(id) {
  return backend.api("GET", `/api/tickets/${id}`);
}

const drawer = (page) => page.locator(".brindle-ticket-drawer");

describe("the Runs tab of a Claude Code run", () => {
  it("shows the agent's steps while it works, then its turns, cost and sandbox", async () => {
    const repo = gitRepository(backend);
    writeFileSync(join(repo, "Makefile"), "test:\n\tpython3 hello.py\n");
    execFileSync("git", ["-C", repo, "add", "Makefile"]);
    execFileSync("git", [
      "-C",
      repo,
      "-c",
      "user.name=T",
      "-c",
      "user.email=t@e",
      "commit",
      "-qm",
      "test",
    ]);
    const ticket = await backend.api("POST", "/api/tickets", {
      title: "Say hello",
      instructions: "Add hello.py and run the tests.",
      repo_path: repo,
      agent: "claude",
    });
    // The worker's worktree for this ticket, which the scripted tool calls name.
    const worktree = join(backend.home, ".brindle", "worktrees", `app-${ticket.id}`);
    const release = join(backend.home, "release-model");
    standin = await startModelStandIn(backend, [
      {
        text: "I'll add the file, then run the tests.",
        tools: [
          {
            name: "Write",
            input: { file_path: `${worktree}/hello.py`, content: "print('hello')\n" },
          },
        ],
      },
      { tools: [{ name: "Bash", input: { command: "make test", description: "Run the tests" } }] },
      { text: "The tests pass.", hold_until: release },
    ]);
    await backend.api("PATCH", `/api/tickets/${ticket.id}`, { status: "ready" });
    worker = startWorker(backend, { ...standin.env, PATH: PATH_WITH_CLAUDE });

    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/worker/ticket/${ticket.id}`);
    await backend.untilStatus(ticket.id, "in_progress", WAIT_MS * 2);
    await drawer(page).getByRole("tab", { name: "Runs (1)" }).click();
    await drawer(page).getByText("live", { exact: true }).waitFor();
    const log = drawer(page).locator("[data-run-log]");
    // Each step shows as it happens, while the model still holds its last answer.
    await log.getByText("Write hello.py").waitFor();
    await log.getByText(/^\$ make test → exit 0 \(/).waitFor();
    assert.equal((await ticketNow(ticket.id)).status, "in_progress");
    assert.ok(!(await log.textContent()).includes('{"type"'), "the log is never raw JSON");
    await drawer(page).locator('[data-run-permissions="sandbox"]').waitFor();
    await screenshot(page, "runs-live-1440");

    // Released, the run ends in review with what the CLI reported.
    writeFileSync(release, "go\n");
    await backend.untilStatus(ticket.id, "in_review", WAIT_MS * 2);
    await log.getByText("The tests pass.").waitFor();
    const summary = drawer(page).locator("[data-run-summary]");
    await summary.getByText(/succeeded · exit 0 · 3 turns · .+ · \$0\.\d{4}/).waitFor();
    await drawer(page).getByText("live", { exact: true }).waitFor({ state: "detached" });
    await screenshot(page, "runs-ended-1440");
    await page.setViewportSize({ width: 390, height: 844 });
    await log.scrollIntoViewIfNeeded();
    await screenshot(page, "runs-ended-390");

    // The ticket holds the session, so its agent is locked in the Details tab.
    const detail = await ticketNow(ticket.id);
    assert.ok(detail.session_id);
    assert.equal(detail.runs[0].session_id, detail.session_id);
    await page.close();
  });
});
