// What a user did stays done, in Chromium against the reference backend: a
// page that empties is pulled back to one with rows, a search that fails says
// so, the search box keeps its text across the layout change, an edit in the
// drawer is saved however the drawer closes (and unsaved instructions are
// asked about), and quick changes to one field build on each other.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { boardPage, journey } from "./harness.mjs";

// Generous for a loaded machine; every wait is on a condition.
const WAIT_MS = 20_000;
let backend;
let browser;
let repo;

journey((up) => ({ backend, browser } = up), {
  waitMs: WAIT_MS,
  prepare: async (backend) => {
    repo = join(backend.home, "code", "app");
    mkdirSync(repo, { recursive: true });
  },
});

const drawer = (page) => page.locator(".brindle-ticket-drawer");
const rangeText = (page) => page.locator(".ant-pagination-total-text");

/** Resolves with the ticket once `done` holds for it, polling the API. */
async function until(id, done, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const t = await backend.api("GET", `/api/tickets/${id}`);
    if (done(t)) return t;
    if (Date.now() > deadline) throw new Error(`#${id}: ${what}; it is ${JSON.stringify(t)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Holds every PATCH to one ticket until the test lets them through. */
async function holdPatches(page, id) {
  const held = [];
  let holding = true;
  await page.route(`**/api/tickets/${id}`, (route) => {
    if (holding && route.request().method() === "PATCH") held.push(route);
    else void route.continue();
  });
  return {
    held,
    /** Lets the held ones through in the order they came, and the rest at once. */
    async release() {
      holding = false;
      for (const route of held.splice(0)) await route.continue();
    },
  };
}

/** Picks an option of the drawer's select labelled `label`. */
async function pick(page, label, option) {
  await drawer(page).getByLabel(label, { exact: true }).click();
  await page
    .locator(".ant-select-dropdown:visible .ant-select-item-option", { hasText: option })
    .click();
}

describe("nothing a user did is lost", () => {
  it("pulls the backlog back to the last page with rows when its rows are queued", async () => {
    for (let i = 1; i <= 60; i++) {
      await backend.api("POST", "/api/tickets", { title: `Backlog item ${i}`, repo_path: repo });
    }
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog`);
    await rangeText(page).getByText("1–60 of 60").waitFor();
    await page.locator(".ant-pagination-options .ant-select").click();
    await page.locator(".ant-select-item-option", { hasText: "50 / page" }).click();
    await page.locator(".ant-pagination-item-2").click();
    await rangeText(page).getByText("51–60 of 60").waitFor();

    // Every row of page 2 queued: there is no page 2 any more.
    await page.locator("thead .ant-checkbox-input").check();
    await page.getByText("10 selected").waitFor();
    await page.getByRole("button", { name: "Queue selected" }).click();
    await page.getByText("Queued 10 tickets").waitFor();
    await rangeText(page).getByText("1–50 of 50").waitFor();
    await page.locator(".ant-pagination-item-1.ant-pagination-item-active").waitFor();
    assert.equal(await page.locator("tbody tr[data-row-key]").count(), 50);
    assert.equal(await page.locator(".ant-table-placeholder").count(), 0); // no empty state
    await page.close();
  });

  it("says that a search failed instead of showing the old rows under the new filter", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog`);
    await page.locator("tbody tr[data-row-key]").first().waitFor();
    await page.route("**/api/tickets/search?*status=done*", (route) =>
      route.fulfill({ status: 503, body: "The API is restarting" }),
    );
    await page.getByRole("radio", { name: /Done/ }).check();
    await page.getByText("The search failed").waitFor();
    await page.getByText("503: The API is restarting").waitFor();
    assert.equal(await page.locator("tbody tr[data-row-key]").count(), 0);

    // Asked again once the API answers, it shows what the filter asks for.
    await page.unroute("**/api/tickets/search?*status=done*");
    const [done] = (await backend.api("GET", "/api/tickets/search?status=backlog&limit=1")).tickets;
    backend.setStatus(done.id, "done");
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator(`tbody tr[data-row-key="${done.id}"]`).waitFor();
    await page.getByText("The search failed").waitFor({ state: "detached" });
    await page.close();
  });

  it("keeps the typed search when the filter panel moves into the narrow layout's drawer", async () => {
    const page = await boardPage(browser.context, backend.token);
    const queries = [];
    page.on("request", (r) => {
      const url = new URL(r.url());
      if (url.pathname === "/api/tickets/search") queries.push(url.searchParams.get("q"));
    });
    await page.goto(`${backend.url}/backlog`);
    const answered = page.waitForResponse(
      (r) => new URL(r.url()).searchParams.get("q") === "item 7",
    );
    await page.getByRole("searchbox", { name: "Search" }).fill("item 7");
    await answered;
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole("button", { name: /Filters/ }).click();
    const box = page.locator(".ant-drawer").getByRole("searchbox", { name: "Search" });
    assert.equal(await box.inputValue(), "item 7");
    // A filter picked in the drawer searches with the query still in place.
    const next = page.waitForResponse(
      (r) => new URL(r.url()).searchParams.get("status") === "ready",
    );
    await page.locator(".ant-drawer").getByRole("radio", { name: /Ready/ }).check();
    assert.equal(new URL((await next).url()).searchParams.get("q"), "item 7");
    assert.ok(!queries.slice(1).includes(null), `a search dropped the query: ${queries}`);
    await page.close();
  });

  it("pulls the PRD list back a page when its last page empties", async () => {
    const ids = [];
    for (let i = 1; i <= 21; i++) {
      const prd = await backend.api("POST", "/api/prds", { title: `Plan ${i}`, repo_path: repo });
      ids.push(prd.id);
    }
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/prds`);
    await page.getByRole("radio", { name: /Draft/ }).check();
    await page.locator(".ant-pagination-item-2").click();
    await page.locator("[data-prd]").first().waitFor();
    assert.equal(await page.locator("[data-prd]").count(), 1);

    // One draft is picked up elsewhere: the next refresh finds page 2 empty.
    backend.sql("UPDATE prds SET status = 'running' WHERE id = ?", [ids[0]]);
    await page.locator("[data-prd]").nth(19).waitFor();
    assert.equal(await page.locator("[data-prd]").count(), 20);
    assert.equal(await page.locator(".ant-pagination").count(), 0); // 20 fit on one page
    assert.equal(await page.getByText("No draft PRDs.").count(), 0);
    await page.close();
  });

  it("saves a title left by Esc and a repo path left by the back button", async () => {
    const t = await backend.api("POST", "/api/tickets", { title: "Before", repo_path: repo });
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog`);
    await page.locator(`a[href="/backlog/ticket/${t.id}"]`).click();
    await drawer(page).getByLabel("Title").fill("After, left by Esc");
    await page.keyboard.press("Escape");
    await page.waitForURL(/\/backlog$/);
    await until(t.id, (x) => x.title === "After, left by Esc", "the title was not saved");

    await page.locator(`a[href="/backlog/ticket/${t.id}"]`).click();
    await drawer(page).getByLabel("Repo path").fill(`${repo}-moved`);
    await page.goBack();
    await page.waitForURL(/\/backlog$/);
    await until(t.id, (x) => x.repo_path === `${repo}-moved`, "the repo path was not saved");
    await page.close();
  });

  it("asks before unsaved instructions are dropped, by Back or by Esc", async () => {
    const t = await backend.api("POST", "/api/tickets", {
      title: "Needs words",
      repo_path: repo,
      instructions: "Old words.",
    });
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog`);
    await page.locator(`a[href="/backlog/ticket/${t.id}"]`).click();
    // (The button sits inside the field's label, which names it, so it is found by its text.)
    await drawer(page)
      .locator("button", { hasText: /^Edit$/ })
      .click();
    await drawer(page).getByLabel("Instructions").fill("New words, not saved yet.");
    const confirm = page.getByRole("dialog", { name: "Discard the instructions you are editing?" });

    await page.goBack();
    await confirm.waitFor();
    await confirm.getByRole("button", { name: "Keep editing" }).click();
    await confirm.waitFor({ state: "detached" });
    await page.waitForURL(new RegExp(`/backlog/ticket/${t.id}$`));
    assert.equal(
      await drawer(page).getByLabel("Instructions").inputValue(),
      "New words, not saved yet.",
    );

    await drawer(page).getByLabel("Instructions").press("Escape");
    await confirm.getByRole("button", { name: "Discard" }).click();
    await page.waitForURL(/\/backlog$/);
    await drawer(page).waitFor({ state: "detached" });
    assert.equal((await backend.api("GET", `/api/tickets/${t.id}`)).instructions, "Old words.");
    await page.close();
  });

  it("adds a second tag to the first, not to the tags as last loaded", async () => {
    const t = await backend.api("POST", "/api/tickets", {
      title: "Quick tags",
      repo_path: repo,
      tags: ["old"],
    });
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog/ticket/${t.id}`);
    const tags = drawer(page).getByRole("combobox", { name: "Tags" });
    await tags.waitFor();

    // Two tags added while the first save is still on its way.
    const hold = await holdPatches(page, t.id);
    await tags.click();
    await tags.pressSequentially("alpha");
    await tags.press("Enter");
    await tags.pressSequentially("beta");
    await tags.press("Enter");
    await hold.release();
    await until(
      t.id,
      (x) => JSON.stringify([...x.tags].sort()) === JSON.stringify(["alpha", "beta", "old"]),
      "a tag was lost",
    );
    await page.close();
  });

  it("keeps a new model when the effort changes before the model's save returns", async () => {
    await backend.api("PUT", "/api/settings", {
      agents: [
        {
          name: "cmd",
          label: "Command agent",
          command: ["/bin/true"],
          models: ["small", "large"],
          efforts: ["low", "high"],
        },
      ],
    });
    const t = await backend.api("POST", "/api/tickets", {
      title: "Quick parameters",
      repo_path: repo,
      agent: "cmd",
    });
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/backlog/ticket/${t.id}`);
    await drawer(page).getByLabel("Effort").waitFor();

    const hold = await holdPatches(page, t.id);
    await pick(page, "Model", "large");
    await pick(page, "Effort", "high");
    await hold.release();
    await until(
      t.id,
      (x) => x.params.model === "large" && x.params.effort === "high",
      "the model was reverted",
    );
    await page.close();
  });
});
