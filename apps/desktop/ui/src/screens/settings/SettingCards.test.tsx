// @vitest-environment jsdom
// The tile save rules against a stubbed fetch whose PUT answers only when the
// test says so, so that "while a save runs" is a state the test can hold.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { log, setLogLevel, setLogSink, type LogRecord } from "../../api/log";
import { SettingCards } from "./SettingCards";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

const STORED = { stt_engine: "whisper", whisper_model: "small", log_level: "info", extra: [1] };

let puts: { body: Record<string, unknown>; answer: (status: number, body: unknown) => void }[];
let records: LogRecord[];
let local: boolean;

beforeEach(() => {
  puts = [];
  records = [];
  local = true;
  setLogSink((r) => records.push(r));
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      if (init.method === "PUT") {
        return new Promise<Response>((resolve) => {
          puts.push({
            body: JSON.parse(String(init.body)) as Record<string, unknown>,
            answer: (status, body) => resolve(new Response(JSON.stringify(body), { status })),
          });
        });
      }
      if (url.endsWith("/api/device")) {
        return new Response(JSON.stringify({ local, name: local ? "this computer" : "phone" }));
      }
      return new Response(JSON.stringify(STORED), { status: 200 });
    }),
  );
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setLogSink(null);
  setLogLevel("debug");
});

const tile = (setting: string, value: string) =>
  document.querySelector<HTMLElement>(`[data-setting="${setting}"] [data-value="${value}"]`)!;
const tiles = () => [...document.querySelectorAll<HTMLElement>('[role="radio"]')];

async function mount() {
  render(
    <App>
      <SettingCards reload={0} />
    </App>,
  );
  await waitFor(() =>
    expect(tile("stt_engine", "whisper").getAttribute("aria-disabled")).toBe("false"),
  );
}

it("sends nothing when the stored option is picked again", async () => {
  await mount();
  fireEvent.click(tile("stt_engine", "whisper"));
  fireEvent.keyDown(tile("whisper_model", "small"), { key: "Enter" });
  expect(puts).toHaveLength(0);
});

it("sends only the picked value, and allows no second pick meanwhile", async () => {
  await mount();
  fireEvent.keyDown(tile("stt_engine", "openai"), { key: " " });
  expect(puts).toHaveLength(1);
  // Only what changed: the rest of the screen's copy may be stale (a phone, the
  // Setup screen or the tunnel may have written since), and the backend merges.
  expect(puts[0].body).toEqual({ stt_engine: "openai" });
  expect(tile("stt_engine", "openai").getAttribute("aria-checked")).toBe("true");
  expect(tiles().every((t) => t.getAttribute("aria-disabled") === "true")).toBe(true);
  fireEvent.click(tile("log_level", "debug"));
  fireEvent.keyDown(tile("stt_engine", "whisper"), { key: "Enter" });
  expect(puts).toHaveLength(1);
  // The answer is the whole merged object, and the screen keeps it: a choice
  // made elsewhere meanwhile shows, and is not sent back by the next pick.
  await act(async () =>
    puts[0].answer(200, { ...STORED, stt_engine: "openai", whisper_model: "tiny" }),
  );
  await screen.findByText("transcribing with OpenAI Whisper (API)");
  expect(tile("log_level", "debug").getAttribute("aria-disabled")).toBe("false");
  fireEvent.click(tile("log_level", "debug"));
  expect(puts[1].body).toEqual({ log_level: "debug" });
});

it("names each group of tiles by its card title or sub-choice heading", async () => {
  await mount();
  for (const name of [
    "Speech to text (STT)",
    "Whisper model",
    "Text to speech (TTS)",
    "Voice activity detection (VAD)",
    "Screen",
    "Console logging",
  ]) {
    screen.getByRole("radiogroup", { name });
  }
});

it("puts a refused pick back on the stored value and says why", async () => {
  await mount();
  fireEvent.click(tile("stt_engine", "openai"));
  await act(async () => puts[0].answer(403, { detail: "only the local device may do that" }));
  await screen.findByText("only the local device may do that");
  expect(tile("stt_engine", "whisper").getAttribute("aria-checked")).toBe("true");
  expect(records.find((r) => r.message === "save refused")).toMatchObject({
    level: "warn",
    source: "settings",
    data: { confirmation: "transcribing with OpenAI Whisper (API)", status: 403 },
  });
});

it("shows debug lines in the console as soon as Verbose is picked, before the save returns", async () => {
  await mount();
  const debug = vi.spyOn(console, "debug").mockImplementation(() => undefined);
  log.debug("test", "before");
  expect(debug).not.toHaveBeenCalled(); // the stored level, info, was applied on load
  fireEvent.click(tile("log_level", "debug"));
  log.debug("test", "after");
  expect(debug).toHaveBeenCalledTimes(2);
  expect(puts).toHaveLength(1); // still unanswered
  await act(async () => puts[0].answer(500, "boom"));
  await screen.findByText('500: "boom"');
  log.debug("test", "refused");
  expect(debug).toHaveBeenCalledTimes(2); // a refused level is taken back
});

it("shows a paired device what the agent may do without letting it pick", async () => {
  local = false;
  await mount();
  await screen.findByText("Only the computer running Brindle can change this.");
  expect(tile("agent_permissions", "edits").getAttribute("aria-disabled")).toBe("true");
  // The voice and logging choices stay a paired device's to make.
  expect(tile("stt_engine", "openai").getAttribute("aria-disabled")).toBe("false");
  fireEvent.click(tile("agent_permissions", "edits"));
  expect(puts).toHaveLength(0);
});

it("offers what the agent may do, stored as one of three values", async () => {
  await mount();
  fireEvent.click(tile("agent_permissions", "everything"));
  // Only the choice made is sent, never the rest of what the screen loaded.
  expect(puts[0].body).toEqual({ agent_permissions: "everything" });
  await act(async () => puts[0].answer(200, { ...STORED, agent_permissions: "everything" }));
  await screen.findByText("the agent may: everything, no sandbox");
  expect(tile("agent_permissions", "everything").getAttribute("aria-checked")).toBe("true");
});
