// The voice screen in Chromium against the reference backend: typed turns
// with history, choices, and a spoken question through a fake microphone fed
// from a WAV made with espeak-ng, heard by the backend's pocketsphinx and
// answered in Ogg Opus from espeak-ng that the page plays.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DIST_DIR, boardPage, launchBrowser, startBackend } from "./harness.mjs";

const WAIT_MS = 20_000;
let backend;
let browser;

before(async () => {
  assert.ok(existsSync(join(DIST_DIR, "index.html")), "build the board first: npm run build");
  backend = await startBackend();
  await backend.api("POST", "/api/onboarding/complete");
  for (const name of ["app", "site"]) {
    const repo = join(backend.home, "code", name);
    mkdirSync(repo, { recursive: true });
    execFileSync("git", ["init", "-q", repo]);
  }
  browser = await launchBrowser({ width: 900, height: 800 });
  browser.context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  await browser?.close();
  await backend?.stop();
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

/** "what is blocked" said by espeak-ng at 48 kHz between quiet stretches. */
function spokenQuestion(path) {
  const speech = execFileSync("espeak-ng", ["--stdout", "-s", "120", "-g", "8", "what is blocked"]);
  const raw = execFileSync(
    "sox",
    ["-t", "wav", "-", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", "-"],
    { input: speech, maxBuffer: 1 << 26 },
  );
  const quiet = (seconds) => {
    const samples = Buffer.alloc(seconds * 48000 * 2);
    // Digital silence with a faint tick every 800 samples: far below any speech
    // threshold, nothing for gain control to lift, and not the exact zeros of a
    // dead microphone.
    for (let i = 0; i < samples.length / 2; i += 800) samples.writeInt16LE(1, i * 2);
    return samples;
  };
  const pcm = Buffer.concat([quiet(2), raw, quiet(25)]);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(48000, 24);
  header.writeUInt32LE(96000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(pcm.length, 40);
  writeFileSync(path, Buffer.concat([header, pcm]));
}

describe("a spoken question through a fake microphone", () => {
  let voiceBrowser;
  after(async () => voiceBrowser?.close());

  it("is streamed, heard, answered and the reply is played from the local engine", async () => {
    const wav = join(backend.home, "question.wav");
    spokenQuestion(wav);
    await backend.api("PUT", "/api/settings", { tts_engine: "local" });
    voiceBrowser = await launchBrowser({
      width: 900,
      height: 800,
      extraArgs: [
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
        `--use-file-for-fake-audio-capture=${wav}`,
      ],
    });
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
    const clientLog = join(backend.home, ".brindle", "logs", "client.log");
    const played = () =>
      existsSync(clientLog) &&
      readFileSync(clientLog, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line))
        .some((r) => r.source === "serverSpeech" && r.message === "tts playing");
    const deadline = Date.now() + 60_000;
    while (!played()) {
      assert.ok(Date.now() < deadline, "the reply was never played");
      await new Promise((r) => setTimeout(r, 200));
    }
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
