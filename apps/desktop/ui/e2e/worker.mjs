// The backend's worker, started beside an API from harness.mjs on the same
// home (and so the same database), and a command agent for it: a small
// Python program that prints a few lines and then waits for a release file,
// so that a test can watch the run while it is live and end it when it likes.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_ROOT } from "./harness.mjs";

const AGENT_SCRIPT = [
  "import pathlib, sys, time",
  "print('agent: reading the ticket', flush=True)",
  "for step in range(3): print(f'agent: step {step}', flush=True)",
  "release = pathlib.Path(sys.argv[1])",
  "while not release.exists(): time.sleep(0.05)",
  "pathlib.Path('CHANGES.md').write_text('done\\n')",
  "print('agent: finished', flush=True)",
].join("\n");

/**
 * Registers the scripted agent in the backend's settings and returns its
 * name and release(), which lets its runs finish.
 */
export async function scriptedAgent(backend, name = "scripted") {
  const release = join(backend.home, "release-agent");
  await backend.api("PUT", "/api/settings", {
    agents: [
      {
        name,
        label: "Scripted agent",
        command: ["/usr/bin/python3", "-c", AGENT_SCRIPT, release],
        models: ["small", "large"],
        efforts: [],
        timeout_s: 300,
      },
    ],
  });
  return { name, release: () => writeFileSync(release, "go\n") };
}

/** A git repository with one commit under the backend's home, for the worker's worktrees. */
export function gitRepository(backend, name = "app") {
  const repo = join(backend.home, "code", name);
  mkdirSync(repo, { recursive: true });
  const git = (...args) =>
    execFileSync(
      "git",
      ["-C", repo, "-c", "user.name=Test", "-c", "user.email=t@example.com", ...args],
      {
        stdio: "ignore",
      },
    );
  git("init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "# app\n");
  git("add", "README.md");
  git("commit", "-q", "-m", "start");
  return repo;
}

/**
 * Starts the worker on the backend's home, with any environment given on
 * top of this process's own; stop() ends it and waits.
 */
export function startWorker(backend, env = {}) {
  const child = spawn("/usr/bin/python3", ["-m", "backend.services.worker"], {
    cwd: REPO_ROOT,
    env: { ...process.env, HOME: backend.home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let exited = false;
  child.on("exit", () => (exited = true));
  return {
    output: () => output,
    async stop() {
      if (exited) return;
      child.kill("SIGTERM");
      await new Promise((done) => {
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          done();
        }, 15_000);
        child.once("exit", () => {
          clearTimeout(timer);
          done();
        });
      });
    },
  };
}

/** A PATH on which the real Claude Code CLI (pinned in backend/tests/agents) is found. */
export const PATH_WITH_CLAUDE = `${join(REPO_ROOT, "backend/tests/agents/node_modules/.bin")}:${process.env.PATH}`;

/**
 * The tests' stand-in of the model API (backend/tests/model_standin.py) serving
 * `replies` (see its replies_from_json), with the environment that points
 * Claude Code at it; stop() ends it.
 */
export async function startModelStandIn(backend, replies) {
  const script = join(backend.home, "standin-replies.json");
  writeFileSync(script, JSON.stringify(replies));
  const child = spawn(
    "/usr/bin/python3",
    [join(REPO_ROOT, "backend/tests/model_standin.py"), "--script", script],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((ok, fail) => {
    lines.once("line", ok);
    child.once("exit", (code) => fail(new Error(`the model stand-in exited with ${code}`)));
  });
  return {
    env: {
      ANTHROPIC_BASE_URL: url,
      ANTHROPIC_API_KEY: "sk-standin-not-a-real-key",
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      DISABLE_AUTOUPDATER: "1",
      DISABLE_TELEMETRY: "1",
      DISABLE_ERROR_REPORTING: "1",
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}
