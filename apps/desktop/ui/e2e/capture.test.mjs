// The microphone capture in real Chromium, fed a WAV file as its microphone:
// a quiet room, a spoken sentence, a quiet room. For each detector, the
// speech yields one turn start and one turn end, and the audio sent for the
// turn begins with the pre-roll from before the speech. The page is a small
// test entry built with the board's own Vite configuration (so the worklet is
// inlined and the Silero model is a file of the build, checked by digest),
// served from localhost.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { build } from "vite";
import { CHROMIUM, UI_DIR } from "./harness.mjs";

// Generous for a loaded machine: the file plays in real time.
const WAIT_MS = 60_000;
const LEAD_S = 2.5;
const TAIL_S = 4;

let work;
let server;
let base;
// When set, the server answers every model request with these bytes instead.
let modelOverride = null;

/** Quiet-room noise (never exact zeros, which would read as a dead input). */
function room(seconds, rate, seed) {
  let state = seed;
  return Array.from({ length: Math.round(seconds * rate) }, () => {
    state = (state * 1103515245 + 12345) & 0x7fffffff;
    return Math.round(((state / 0x7fffffff) * 2 - 1) * 40);
  });
}

/** A 16-bit mono WAV: quiet, a sentence from espeak-ng, quiet. */
function microphoneFile(dir) {
  const spoken = join(dir, "spoken.wav");
  execFileSync("espeak-ng", ["-w", spoken, "--", "Move the flaky upload ticket to ready, please."]);
  const wav = readFileSync(spoken);
  const rate = wav.readUInt32LE(24);
  const data = wav.indexOf("data");
  const speech = [];
  for (let at = data + 8; at + 1 < wav.length; at += 2) speech.push(wav.readInt16LE(at));
  const samples = [...room(LEAD_S, rate, 1), ...speech, ...room(TAIL_S, rate, 2)];
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((s, i) => out.writeInt16LE(s, 44 + 2 * i));
  const file = join(dir, "microphone.wav");
  writeFileSync(file, out);
  return { file, speechSeconds: speech.length / rate };
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".onnx": "application/octet-stream",
};

before(async () => {
  work = mkdtempSync(join(tmpdir(), "brindle-capture-"));
  const outDir = join(work, "site");
  await build({
    configFile: join(UI_DIR, "vite.config.ts"),
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      rolldownOptions: { input: join(UI_DIR, "e2e/capture/index.html") },
    },
  });
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    try {
      const body =
        modelOverride && extname(path) === ".onnx"
          ? modelOverride
          : readFileSync(join(outDir, path));
      response.writeHead(200, {
        "content-type": TYPES[extname(path)] ?? "application/octet-stream",
      });
      response.end(body);
    } catch {
      response.writeHead(404).end("not found");
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  base = `http://localhost:${server.address().port}`;
});

after(async () => {
  await new Promise((ok) => (server ? server.close(ok) : ok()));
  if (work) rmSync(work, { recursive: true, force: true });
});

async function launch(file) {
  const profile = mkdtempSync(join(work, "profile-"));
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--autoplay-policy=no-user-gesture-required",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-audio-capture=${file}`,
    ],
  });
}

async function capturePage(context) {
  const page = await context.newPage();
  await page.goto(`${base}/e2e/capture/index.html`);
  await page.waitForFunction(() => typeof window.startCapture === "function");
  return page;
}

const rms = (samples) => Math.sqrt(samples.reduce((s, x) => s + x * x, 0) / samples.length) / 32768;

// The fake microphone starts playing when it opens, and the page needs a
// moment to build its graph; on a loaded machine the first sentence may be
// under way before the processor hears anything. The file loops, so the
// journey is judged on the first turn that began after at least a second of
// listening (20 level messages), when a full pre-roll was possible.
const HEARD_ENOUGH = 20;

describe("microphone capture in Chromium", () => {
  for (const detector of ["energy", "webrtc", "silero"]) {
    it(`hears one turn with its pre-roll (${detector})`, async () => {
      const { file, speechSeconds } = microphoneFile(mkdtempSync(join(work, "wav-")));
      const context = await launch(file);
      try {
        const page = await capturePage(context);
        const rate = await page.evaluate(
          (d) => window.startCapture({ detector: d, vadMode: "aggressive" }),
          detector,
        );
        assert.equal(rate, 16000);
        await page.waitForFunction(
          (enough) => {
            const events = window.recorded.events;
            const start = events.findIndex((e) => e.type === "speech-start" && e.levels >= enough);
            return start >= 0 && events.slice(start).some((e) => e.type === "speech-end");
          },
          HEARD_ENOUGH,
          { timeout: WAIT_MS },
        );
        const recorded = await page.evaluate(() => {
          window.stopCapture();
          return window.recorded;
        });
        const running = recorded.logs.find((r) => r.message === "detector running");
        assert.deepEqual(running?.data, { asked: detector, engine: detector });

        // Turns never overlap: starts and ends alternate.
        const kinds = recorded.events.map((e) => e.type);
        kinds.forEach((k, i) =>
          assert.equal(k, i % 2 ? "speech-end" : "speech-start", kinds.join()),
        );
        const at = recorded.events.findIndex(
          (e) => e.type === "speech-start" && e.levels >= HEARD_ENOUGH,
        );
        const [start, end] = recorded.events.slice(at, at + 2);

        // The audio of the turn opens with the quiet room from before the
        // speech (the pre-roll), then carries the speech.
        const sent = recorded.chunks.flat().slice(start.sample, end.sample);
        const opening = sent.slice(0, 0.25 * rate);
        assert.ok(
          rms(opening) < 0.01,
          `the turn opens with speech, not the pre-roll: ${rms(opening)}`,
        );
        assert.ok(rms(sent) > 0.02, `the turn carries no speech: ${rms(sent)}`);
        assert.ok(
          sent.length / rate > speechSeconds * 0.8 + 1,
          `the turn is too short: ${sent.length / rate} s for ${speechSeconds} s of speech`,
        );
      } finally {
        await context.close();
      }
    });
  }

  it("runs the energy detector when the model's digest does not match, and says why", async () => {
    const { file } = microphoneFile(mkdtempSync(join(work, "wav-")));
    const context = await launch(file);
    modelOverride = Buffer.from("<!doctype html><title>not the model</title>");
    try {
      const page = await capturePage(context);
      await page.evaluate(() => window.startCapture({ detector: "silero" }));
      await page.waitForFunction(() =>
        window.recorded.logs.some((r) => r.message === "detector running"),
      );
      const logs = await page.evaluate(() => {
        window.stopCapture();
        return window.recorded.logs;
      });
      const running = logs.find((r) => r.message === "detector running");
      assert.deepEqual(running.data, { asked: "silero", engine: "energy" });
      const why = logs.find((r) => r.level === "error");
      assert.match(
        why?.message ?? "",
        /^asked for the silero turn detector, running energy — its model did not load \(silero: http:\/\/localhost:\d+\/assets\/silero_vad_v5-[\w-]+\.onnx answered sha256 [0-9a-f]{64}\)$/,
      );
    } finally {
      modelOverride = null;
      await context.close();
    }
  });

  it("reopens a microphone that goes silent once, and reports the second death", async () => {
    const { file } = microphoneFile(mkdtempSync(join(work, "wav-")));
    const context = await launch(file);
    try {
      const page = await capturePage(context);
      await page.evaluate(() => window.startCapture({ detector: "energy" }));
      const logged = (message, count = 1) =>
        page.waitForFunction(
          ([m, n]) => window.recorded.logs.filter((r) => r.message === m).length >= n,
          [message, count],
          { timeout: WAIT_MS },
        );
      assert.equal(await page.evaluate(() => window.silenceMicrophone()), 1);
      await logged("microphone reopened");
      assert.equal(await page.evaluate(() => window.silenceMicrophone()), 2);
      await page.waitForFunction(
        () => window.recorded.events.some((e) => e.type === "input-dead"),
        null,
        { timeout: WAIT_MS },
      );
      const logs = await page.evaluate(() => window.recorded.logs);
      const deaths = logs.filter((r) => r.message === "input died");
      assert.deepEqual(
        deaths.map((r) => [r.level, r.data]),
        [
          ["warn", { reason: "no audio from the microphone", recovering: true }],
          ["error", { reason: "no audio from the microphone" }],
        ],
      );
      const dead = await page.evaluate(() =>
        window.recorded.events.filter((e) => e.type === "input-dead"),
      );
      assert.equal(dead.length, 1);
    } finally {
      await context.close();
    }
  });

  for (const step of ["source", "processor"]) {
    it(`turns the microphone off again when setting up the ${step} fails`, async () => {
      const { file } = microphoneFile(mkdtempSync(join(work, "wav-")));
      const context = await launch(file);
      try {
        const page = await capturePage(context);
        const failure = await page.evaluate(async (s) => {
          window.breakSetup(s);
          return window.startCapture({ detector: "energy" }).then(
            () => "opened",
            (error) => String(error),
          );
        }, step);
        assert.match(failure, /the test broke/);
        await page.waitForFunction(
          () => {
            const left = window.leftovers();
            return left.liveTracks === 0 && left.openContexts === 0;
          },
          null,
          { timeout: 10_000 },
        );
        const left = await page.evaluate(() => window.leftovers());
        assert.ok(left.streams >= 1 && left.contexts >= 1, JSON.stringify(left));
      } finally {
        await context.close();
      }
    });
  }

  it("reports a silent microphone that cannot be reopened", async () => {
    const { file } = microphoneFile(mkdtempSync(join(work, "wav-")));
    const context = await launch(file);
    try {
      const page = await capturePage(context);
      await page.evaluate(() => window.startCapture({ detector: "energy" }));
      await page.evaluate(() => {
        window.refuseReopen();
        window.silenceMicrophone();
      });
      await page.waitForFunction(
        () => window.recorded.events.some((e) => e.type === "input-dead"),
        null,
        { timeout: WAIT_MS },
      );
      const messages = await page.evaluate(() => window.recorded.logs.map((r) => r.message));
      assert.ok(messages.includes("could not reopen the microphone"), messages.join(", "));
      assert.ok(!messages.includes("microphone reopened"));
    } finally {
      await context.close();
    }
  });
});
