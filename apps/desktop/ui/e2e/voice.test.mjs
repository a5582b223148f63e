// The voice screen in Chromium against the reference backend: typed turns
// with history, choices, and a spoken question through a fake microphone fed
// from a WAV made with espeak-ng, heard by the backend's pocketsphinx and
// answered in Ogg Opus from espeak-ng that the page plays; and speaking over
// that reply while it plays (barge-in).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { boardPage, launchBrowser, journey } from "./harness.mjs";

const WAIT_MS = 20_000;
let backend;
let browser;

journey((up) => ({ backend, browser } = up), {
  viewport: { width: 900, height: 800 },
  waitMs: WAIT_MS,
  prepare: async (backend) => {
    for (const name of ["app", "site"]) {
      const repo = join(backend.home, "code", name);
      mkdirSync(repo, { recursive: true });
      execFileSync("git", ["init", "-q", repo]);
    }
  },
});

const bubble = (page, who, text) =>
  page.locator(`[data-turn="${who}"]`).filter({ hasText: text }).first();

async function typeAndSend(page, text) {
  await page.getByRole("tab", { name: "Typing" }).click();
  await page.getByRole("textbox", { name: "Type" }).fill(text);
  await page.getByRole("button", { name: "Send" }).click();
}

describe("the voice screen", () => {
  it("answers a typed question, keeps it in the history and remembers text mode", async () => {
    const t = await backend.api("POST", "/api/tickets", {
      title: "Retry flaky uploads",
      repo_path: join(backend.home, "code", "app"),
    });
    backend.setStatus(t.id, "in_review");
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/voice`);
    await page.getByText("It answers questions and files tickets").waitFor();
    await typeAndSend(page, "what is in review?");
    await bubble(page, "you", "what is in review?").waitFor();
    await bubble(page, "brindle", "Retry flaky uploads").waitFor();
    await page.reload();
    await bubble(page, "brindle", "Retry flaky uploads").waitFor();
    assert.equal(
      await page.getByRole("tab", { name: "Typing" }).getAttribute("aria-selected"),
      "true",
    );
    await page.getByRole("button", { name: "New conversation" }).click();
    await page.getByText("It answers questions and files tickets").waitFor();
    assert.deepEqual((await backend.api("GET", "/api/voice/history")).turns, []);
    await page.close();
  });

  it("offers choices as round buttons and takes one answer", async () => {
    const page = await boardPage(browser.context, backend.token);
    await page.goto(`${backend.url}/voice`);
    await typeAndSend(page, 'file a ticket "Add a dark theme"');
    const site = page.getByRole("button", { name: "site" });
    await site.waitFor();
    await site.click();
    await bubble(page, "brindle", "Filed").waitFor();
    assert.equal(await page.getByRole("button", { name: "app" }).isDisabled(), true);
    const { tickets } = await backend.api("GET", "/api/tickets");
    assert.ok(tickets.some((t) => t.title === "Add a dark theme" && t.repo_path.endsWith("/site")));
    await page.close();
  });
});

const RATE = 48000;

/** `text` said by espeak-ng as 16-bit mono PCM at 48 kHz. */
function said(text, ...options) {
  const speech = execFileSync("espeak-ng", ["--stdout", "-s", "120", "-g", "8", ...options, text]);
  return execFileSync(
    "sox",
    ["-t", "wav", "-", "-t", "raw", "-r", String(RATE), "-e", "signed", "-b", "16", "-c", "1", "-"],
    { input: speech, maxBuffer: 1 << 26 },
  );
}

/**
 * Digital silence with a faint tick every 800 samples: far below any speech
 * threshold, nothing for gain control to lift, and not the exact zeros of a
 * dead microphone.
 */
function quiet(seconds) {
  const samples = Buffer.alloc(seconds * RATE * 2);
  for (let i = 0; i < samples.length / 2; i += 800) samples.writeInt16LE(1, i * 2);
  return samples;
}

/** A WAV the fake microphone plays (in a loop). */
function microphoneFile(path, ...parts) {
  const pcm = Buffer.concat(parts);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(pcm.length, 40);
  writeFileSync(path, Buffer.concat([header, pcm]));
}

/** The client log records the page streamed to the backend so far. */
function clientLog() {
  const file = join(backend.home, ".brindle", "logs", "client.log");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

async function logged(source, message, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!clientLog().some((r) => r.source === source && r.message === message)) {
    assert.ok(Date.now() < deadline, `the page never logged ${source} "${message}"`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function voiceBrowserFor(wav) {
  return launchBrowser({
    width: 900,
    height: 800,
    extraArgs: [
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`,
    ],
  });
}

describe("a spoken question through a fake microphone", () => {
  let voiceBrowser;
  after(async () => voiceBrowser?.close());

  it("is streamed, heard, answered and the reply is played from the local engine", async () => {
    const wav = join(backend.home, "question.wav");
    microphoneFile(wav, quiet(2), said("what is blocked"), quiet(25));
    await backend.api("PUT", "/api/settings", { tts_engine: "local" });
    voiceBrowser = await voiceBrowserFor(wav);
    voiceBrowser.context.setDefaultTimeout(60_000);
    const page = await boardPage(voiceBrowser.context, backend.token);
    await page.addInitScript(() => window.localStorage.setItem("brindle.voice.mode", "voice"));
    await page.goto(`${backend.url}/voice`);
    await page.getByRole("button", { name: "Talk" }).click();
    // pocketsphinx hears the question through Chromium's own audio processing,
    // which varies with timing; what matters here is that words went the whole
    // way round. When it heard the question right, the answer must fit it.
    const heard = page.locator('[data-turn="you"]').first();
    await heard.waitFor();
    const question = (await heard.textContent()).trim();
    assert.notEqual(question, "");
    await page.locator('[data-turn="brindle"]').first().waitFor();
    if (question.includes("blocked"))
      await bubble(page, "brindle", "Nothing is blocked.").waitFor();
    await page.getByText("using pocketsphinx").waitFor();
    // The page logs the reply's playback; the log streams to the backend's client log.
    await logged("serverSpeech", "tts playing");
    await page.close();
  });

  it("dictates into the typing box", async () => {
    const page = await boardPage(voiceBrowser.context, backend.token);
    await page.addInitScript(() => window.localStorage.setItem("brindle.voice.mode", "text"));
    await page.goto(`${backend.url}/voice`);
    await page.getByRole("button", { name: "Record and transcribe into the box" }).click();
    await page.getByText(/recording 0:0[5-9]/).waitFor({ timeout: 30_000 });
    await page.getByRole("button", { name: "Stop recording and transcribe" }).click();
    const box = page.getByRole("textbox", { name: "Type" });
    const deadline = Date.now() + 60_000;
    // Where in its loop the fake microphone is decides which words land in the
    // recording, so any words will do: they came from the backend's transcription.
    while ((await box.inputValue()).trim() === "") {
      assert.ok(Date.now() < deadline, `dictation gave ${JSON.stringify(await box.inputValue())}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    await page.close();
  });
});

describe("speaking over a reply while it plays", () => {
  let bargeBrowser;
  after(async () => bargeBrowser?.close());

  it("stops the reply at once and hears the new turn without a jump to listening", async () => {
    // A long reply to speak over: eight tickets waiting for review.
    for (let i = 1; i <= 8; i++) {
      const t = await backend.api("POST", "/api/tickets", {
        title: `Review the retry policy of upload queue number ${i}`,
        repo_path: join(backend.home, "code", "app"),
      });
      backend.setStatus(t.id, "in_review");
    }
    await backend.api("PUT", "/api/settings", { tts_engine: "local", vad_engine: "energy" });
    // The question, a pause while it is answered, then the user talking again
    // and again, loudly enough to be heard over the reply (ducked detection
    // is three times stricter), until one lands while the reply is playing.
    const interruption = said("please stop there, that is enough", "-a", "200");
    const wav = join(backend.home, "barge-in.wav");
    microphoneFile(
      wav,
      quiet(2),
      said("what is in review"),
      quiet(6),
      ...Array.from({ length: 8 }, () => [interruption, quiet(3)]).flat(),
      quiet(20),
    );
    bargeBrowser = await voiceBrowserFor(wav);
    bargeBrowser.context.setDefaultTimeout(WAIT_MS * 6);
    const page = await boardPage(bargeBrowser.context, backend.token);
    await page.addInitScript(() => {
      window.localStorage.setItem("brindle.voice.mode", "voice");
      // Every phase the session pill shows, in order.
      window.__phases = [];
      new MutationObserver(() => {
        const phase = document.querySelector("[data-phase]")?.getAttribute("data-phase");
        if (phase && phase !== window.__phases.at(-1)) window.__phases.push(phase);
      }).observe(document, { subtree: true, childList: true, attributes: true });
    });
    // This page's own log lines (the client log on disk is shared with the
    // pages of the tests before, whose playback may have been stopped too).
    const lines = [];
    const stoppedWhilePlaying = () => {
      const playing = lines.findIndex((l) => l.startsWith("[serverSpeech] tts playing"));
      return (
        playing >= 0 &&
        lines.slice(playing).some((l) => l.startsWith("[serverSpeech] playback stopped"))
      );
    };
    let heardStop;
    const stopped = new Promise((resolve) => (heardStop = resolve));
    page.on("console", (message) => {
      lines.push(message.text());
      if (stoppedWhilePlaying()) heardStop();
    });
    await page.goto(`${backend.url}/voice`);
    await page.getByRole("button", { name: "Talk" }).click();

    // A barge-in: the phase goes from speaking straight to hearing, while the
    // reply's audio was playing (the engine logs that it stopped playback).
    const bargedIn = () =>
      page.evaluate(() =>
        window.__phases.findIndex(
          (p, i) => p === "speaking" && window.__phases[i + 1] === "hearing",
        ),
      );
    await page.waitForFunction(
      () =>
        window.__phases.some((p, i) => p === "speaking" && window.__phases[i + 1] === "hearing"),
      null,
      { timeout: 120_000 },
    );
    let timer;
    const late = new Promise((_, fail) => {
      timer = setTimeout(
        () => fail(new Error(`no playback was stopped:\n${lines.join("\n")}`)),
        10_000,
      );
    });
    await Promise.race([stopped, late]).finally(() => clearTimeout(timer));
    // The turn being heard goes on to be transcribed; nothing sends the
    // screen back to "listening" while the user is still talking.
    const at = await bargedIn();
    await page.waitForFunction((i) => window.__phases.length > i + 2, at, { timeout: 60_000 });
    const phases = await page.evaluate(() => window.__phases);
    assert.notEqual(phases[at + 2], "listening", phases.join(" → "));
    await page.close();
  });
});
