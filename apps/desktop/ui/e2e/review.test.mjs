// Reviewing without leaving the board, in Chromium against the reference
// backend and its worker with a command agent that writes a file and prints
// what it was given: the Changes tab shows the agent's file with its added
// lines, a comment on one line goes out with "Request changes" as
// `path:line` with the line quoted, the next run is handed it, and done
// merges the branch into the user's checkout.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey } from "./harness.mjs";
import { gitRepository, startWorker } from "./worker.mjs";

const WAIT_MS = 20_000;
let backend;
let browser;
let worker;

// The agent prints its prompt (the run log is its record of what it was
// given) and greets the world; asked again, it says "Hi" instead.
const AGENT = [
  "import pathlib, sys",
  "print('agent was given:', flush=True)",
  "print(sys.argv[1], flush=True)",
  "p = pathlib.Path('greet.py')",
  "if p.exists(): p.write_text(p.read_text().replace('Hello', 'Hi'))",
  "else: p.write_text(\"def greet(name):\\n    return 'Hello, ' + name\\n\\n\\nprint(greet('world'))\\n\")",
].join("\n");

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
  prepare: async (backend) => {
    await backend.api("PUT", "/api/settings", {
      agents: [
        {
          name: "greeter",
          label: "Greeter",
          command: ["/usr/bin/python3", "-c", AGENT, "{instructions}"],
          models: ["small"],
          efforts: [],
          timeout_s: 300,
        },
      ],
    });
  },
  stopping: () => worker?.stop(),
});

async function runLog(runId) {
  const response = await fetch(`${backend.url}/api/runs/${runId}/log`, {
    headers: { authorization: `Bearer ${backend.token}` },
  });
  return response.text();
}

const drawer = (page) => page.locator(".brindle-ticket-drawer");
const git = (repo, ...args) =>
  execFileSync("git", ["-C", repo, ...args])
    .toString()
    .trim();

describe("reviewing a ticket's changes in the drawer", () => {
  it("shows the agent's file, sends a line comment back, and merges when done", async () => {
    const repo = gitRepository(backend);
    const ticket = await backend.api("POST", "/api/tickets", {
      title: "Greet people",
      instructions: "Write greet.py.",
      repo_path: repo,
      status: "ready",
      agent: "greeter",
    });
    const id = ticket.id;
    worker = startWorker(backend);
    await backend.untilStatus(id, "in_review", WAIT_MS * 3);
    // A second run is started only by the review: the worker may stay on.

    const page = await boardPage(browser.context, backend.token);
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith(`/api/tickets/${id}/comments`)) posts.push(r);
    });
    await page.goto(`${backend.url}/worker/ticket/${id}`);
    await drawer(page).getByRole("tab", { name: "Changes" }).click();

    // The agent's new file, with its added lines and their count.
    const file = drawer(page).locator('[data-file="greet.py"]');
    await file.waitFor();
    await file.getByText("+5", { exact: true }).waitFor();
    const added = file.locator("td.diff-code-insert");
    await added.filter({ hasText: "return 'Hello, ' + name" }).waitFor();
    assert.equal(await added.count(), 5);
    // Highlighted once its grammar has loaded.
    await file.locator("td.diff-code-insert .token.keyword", { hasText: "def" }).waitFor();

    // A comment on line 2 waits in the pending review; nothing is sent yet.
    const line = file.locator("tr.diff-line", { hasText: "return 'Hello, ' + name" });
    await line.locator("td.diff-gutter").last().click();
    const box = drawer(page).getByLabel("Comment on greet.py:2");
    await box.fill("Say Hi rather than Hello.");
    await drawer(page).getByRole("button", { name: "Add to review" }).click();
    const pending = drawer(page).locator("[data-pending-review]");
    await pending.getByText("Pending review · 1 comment").waitFor();
    await file.getByText("Say Hi rather than Hello.").waitFor();
    assert.equal(posts.length, 0);
    assert.equal((await backend.api("GET", `/api/tickets/${id}`)).comments.length, 0);

    // "Request changes" sends one comment quoting the place and the line, and
    // the ticket goes back to ready; the worker runs it again.
    await pending.getByRole("button", { name: "Request changes" }).click();
    await page.getByText("changes requested — back in ready").waitFor();
    assert.equal(posts.length, 1);
    const sent = (await backend.api("GET", `/api/tickets/${id}`)).comments.at(-1);
    assert.equal(sent.author, "user");
    assert.equal(
      sent.body,
      "Review: 1 comment on the changes.\n\n---\n\n`greet.py:2`\n\n```diff\n+    return 'Hello, ' + name\n```\n\nSay Hi rather than Hello.",
    );
    await pending.waitFor({ state: "detached" });
    const reviewed = await backend.untilStatus(id, "in_review", WAIT_MS * 3);
    const [, second] = reviewed.runs;
    assert.ok(second, "a second run");
    const log = await runLog(second.id);
    assert.ok(log.includes("`greet.py:2`"), log);
    assert.ok(log.includes("+    return 'Hello, ' + name"), log);
    assert.ok(log.includes("Say Hi rather than Hello."), log);

    // The tab shows the new state of the branch.
    await drawer(page).getByRole("tab", { name: "Changes" }).click();
    await file.locator("td.diff-code-insert", { hasText: "return 'Hi, ' + name" }).waitFor();

    // Done from the drawer: merged into main in the user's checkout, which stays on main.
    await drawer(page).getByRole("button", { name: "Done…" }).click();
    const dialog = page.locator("[data-done-choice]");
    await dialog.getByText("a fast-forward").waitFor();
    await dialog.getByRole("button", { name: "Merge into main" }).click();
    await page.getByText(`merged into main — #${id} is done`).waitFor();
    await backend.untilStatus(id, "done", WAIT_MS * 3);
    assert.equal(git(repo, "symbolic-ref", "HEAD"), "refs/heads/main");
    assert.match(readFileSync(join(repo, "greet.py"), "utf8"), /return 'Hi, ' \+ name/);
    assert.equal(git(repo, "status", "--porcelain"), "");
    await page.close();
  });
});
