// Shared by the browser tests and the board benchmarks: the reference backend
// started alone on a free port with a temporary home, and Debian's Chromium
// driven by playwright-core with a fresh profile. Nothing is downloaded.

import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, "..");
export const REPO_ROOT = resolve(UI_DIR, "../../..");
export const DIST_DIR = join(UI_DIR, "dist");
export const ARTIFACTS = process.env.ARTIFACTS || join(REPO_ROOT, "artifacts");

export const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

function accepts(port) {
  return new Promise((ok) => {
    const socket = connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => {
      socket.destroy();
      ok(true);
    });
    socket.once("error", () => ok(false));
  });
}

/**
 * Starts the backend's API alone (with `env` on top of this process's).
 * Returns its base address, the token, a small JSON client for seeding, and
 * stop(), which ends the process and removes the temporary home.
 */
export async function startBackend({ env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "brindle-e2e-home-"));
  const port = await freePort();
  const token = randomBytes(16).toString("hex");
  const child = spawn("/usr/bin/python3", ["-m", "backend.services.api"], {
    cwd: REPO_ROOT,
    env: {
      ...process.env,
      HOME: home,
      BRINDLE_API_PORT: String(port),
      AUTH_TOKEN: token,
      DIST_DIR,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let exited = false;
  child.on("exit", () => (exited = true));

  const deadline = Date.now() + 20_000;
  while (!(await accepts(port))) {
    if (exited || Date.now() > deadline) {
      child.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
      throw new Error(`the API did not start on port ${port}:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }

  const url = `http://127.0.0.1:${port}`;
  async function api(method, path, body) {
    const response = await fetch(url + path, {
      method,
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async function stop() {
    if (!exited) {
      child.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => {
          child.kill("SIGKILL");
          r();
        }, 5_000);
        child.once("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
    rmSync(home, { recursive: true, force: true });
  }

  /**
   * Runs one SQL statement on the backend's database, the way the worker
   * writes it; for states that no request can make (in review, blocked).
   */
  function sql(statement, params = []) {
    execFileSync(
      "/usr/bin/python3",
      [
        "-c",
        [
          "import json, sqlite3, sys",
          "db = sqlite3.connect(sys.argv[1], timeout=10)",
          "db.execute(sys.argv[2], json.loads(sys.argv[3]))",
          "db.commit()",
        ].join("\n"),
        join(home, ".brindle", "brindle.db"),
        statement,
        JSON.stringify(params),
      ],
      { stdio: ["ignore", "ignore", "inherit"] },
    );
  }

  const setStatus = (id, status) => sql("UPDATE tickets SET status = ? WHERE id = ?", [status, id]);

  /** Resolves with the ticket once the API reports it in `status` (throws after `timeoutMs`). */
  async function untilStatus(id, status, timeoutMs = 60_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const t = await api("GET", `/api/tickets/${id}`);
      if (t.status === status) return t;
      if (Date.now() > deadline) throw new Error(`#${id} stayed ${t.status}, not ${status}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  return { url, port, token, home, api, sql, setStatus, untilStatus, stop, output: () => output };
}

/** Saves a screenshot of the page as `$ARTIFACTS/{name}.png`. */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** Chromium with a fresh profile directory (and any extra switches); close() removes it. */
export async function launchBrowser({ width = 1440, height = 900, extraArgs = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "brindle-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
    viewport: { width, height },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A page that starts with the given token in local storage (or none). */
export async function boardPage(context, token) {
  const page = await context.newPage();
  if (token !== undefined) {
    await page.addInitScript((value) => window.localStorage.setItem("brindle.token", value), token);
  }
  return page;
}

/** Resolves once no animation that ends is still running (a message sliding in, a drawer opening). */
export async function animationsSettled(page) {
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every(
        (a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== "running",
      ),
  );
}

/**
 * Starts a journey's backend and browser before its tests and stops them
 * after them. The board must be built; setup is marked finished unless
 * `onboarded` is false; `prepare(backend)` runs before the browser starts;
 * `started` is handed both once they are up; `stopping` runs first at the end
 * (a worker to stop). Every wait of the browser gives up after `waitMs`.
 */
export function journey(
  started,
  { onboarded = true, env, prepare, viewport, waitMs = 20_000, stopping } = {},
) {
  let backend;
  let browser;
  before(async () => {
    assert.ok(existsSync(join(DIST_DIR, "index.html")), "build the board first: npm run build");
    backend = await startBackend({ env });
    if (onboarded) await backend.api("POST", "/api/onboarding/complete");
    await prepare?.(backend);
    browser = await launchBrowser(viewport);
    browser.context.setDefaultTimeout(waitMs);
    started({ backend, browser });
  });
  after(async () => {
    await stopping?.();
    await browser?.close();
    await backend?.stop();
  });
}
