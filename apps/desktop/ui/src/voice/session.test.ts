// @vitest-environment jsdom
// The conversation over a real local WebSocket server, with the session's own
// timers faked: typed turns, choices, a question lost in a dropped connection,
// and the late events of replies, channels and microphone opens that must not
// change the state of the conversation that replaced them.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink, type LogRecord } from "../api/log";
import { MEDIA_TOGGLE_EVENT } from "../shell/mediaKeys";
import { TEXT, VoiceSession } from "./session";
import { backendSafetyMs } from "./speech/engines";
import {
  MicrophoneStandIn,
  RecordingWebSocket,
  TestBackend,
  openedSockets,
  until,
  type CaptureStandIn,
} from "./testing";

// Real sockets on a machine that may be busy: more time than the default.
vi.setConfig({ testTimeout: 20_000 });

const realWebSocket = globalThis.WebSocket;
let backend: TestBackend;
let mic: MicrophoneStandIn;
let session: VoiceSession;
let logs: LogRecord[];

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  globalThis.WebSocket = RecordingWebSocket as unknown as typeof WebSocket;
  openedSockets.length = 0;
  backend = await TestBackend.start();
  window.__API_BASE__ = backend.base;
  window.localStorage.setItem("brindle.token", "t");
  window.localStorage.setItem("brindle.voice.mode", "text");
  logs = [];
  setLogSink((record) => logs.push(record));
  mic = new MicrophoneStandIn();
});

afterEach(async () => {
  session.dispose();
  setLogSink(null);
  vi.useRealTimers();
  await backend.close();
  globalThis.WebSocket = realWebSocket;
  window.localStorage.clear();
});

function newSession(mode: "voice" | "text"): VoiceSession {
  window.localStorage.setItem("brindle.voice.mode", mode);
  session = new VoiceSession({ openCapture: mic.open });
  return session;
}

const phase = () => session.state.phase;
const wait = (condition: () => boolean, what: string) =>
  until(condition, () => `${what} (phase ${phase()})`);
const turnsBy = (who: "you" | "brindle") =>
  session.state.turns.filter((t) => t.who === who).map((t) => t.text);

/** A voice session whose channel is open and whose microphone is the newest stand-in. */
async function voiceSession(): Promise<CaptureStandIn> {
  newSession("voice").startSession();
  await wait(() => phase() === "listening" && mic.live().length === 1, "the microphone");
  await wait(() => backend.sent("start").some((m) => m.sample_rate === 16000), "the rate");
  return mic.live()[0];
}

/** Says something into the microphone and waits until the server has the end of the turn. */
async function speakATurn(capture: CaptureStandIn): Promise<void> {
  const ends = backend.sent("end_of_turn").length;
  capture.speechStarts();
  capture.speechEnds();
  await wait(() => backend.sent("end_of_turn").length === ends + 1, "the end of the turn");
}

/** Sends a message to the board, then a notice after it, and waits until the notice is shown. */
async function deliver(message: Record<string, unknown>, client?: number): Promise<void> {
  const marker = `after ${String(message.type)} ${backend.received.length}`;
  backend.say(message, client);
  backend.say({ type: "notice", message: marker }, client);
  await wait(() => session.state.notice?.text === marker, `the board to read ${marker}`);
}

/** Drops the socket the way a network does (1006), then lets the one-second reopen run. */
async function dropAndReconnect(): Promise<void> {
  const clients = backend.clients.length;
  const socket = openedSockets[openedSockets.length - 1];
  backend.clients[clients - 1].terminate();
  await wait(() => socket.readyState === WebSocket.CLOSED, "the drop");
  await vi.advanceTimersByTimeAsync(1_000);
  await wait(() => backend.clients.length === clients + 1, "the new connection");
  await wait(() => backend.sent("start").length > clients - 1, "a fresh start");
}

describe("VoiceSession", () => {
  it("sends a typed message once open, shows choices with their reply and takes one answer", async () => {
    newSession("text");
    session.setDraft("  file a ticket  ");
    session.send();
    expect(phase()).toBe("connecting");
    await wait(() => backend.sent("say").length === 1, "the queued message");
    expect(backend.received.map((m) => m.type)).toEqual(["start", "say"]);
    const [say] = backend.sent("say");
    expect(say.text).toBe("file a ticket");
    expect(say.turn).toMatch(/^v-[0-9a-f]{8}$/);
    expect(session.state.waiting).toBe(true);

    backend.say({ type: "state", state: "thinking" });
    backend.say({ type: "choices", options: ["app", "site"] });
    backend.say({ type: "reply", text: "Which repository?" });
    await wait(() => session.state.turns.length === 2, "the reply");
    const reply = session.state.turns[1];
    expect(reply).toMatchObject({ who: "brindle", options: ["app", "site"] });
    expect(session.state.waiting).toBe(false);

    session.choose(reply.key, "site");
    session.choose(reply.key, "app"); // already answered: ignored
    await wait(() => backend.sent("choice").length === 1, "the choice");
    expect(backend.sent("choice").map((m) => m.text)).toEqual(["site"]);
    expect(session.state.turns[1].answer).toBe("site");
    expect(session.state.turns[2]).toMatchObject({ who: "you", text: "site" });
  });

  it("marks a question lost when the connection drops while waiting, and reconnects", async () => {
    newSession("text");
    session.setDraft("what is blocked");
    session.send();
    await wait(() => backend.sent("say").length === 1, "the question");
    const phases: string[] = [];
    session.subscribe(() => phases.push(phase()));
    await dropAndReconnect();
    await wait(() => backend.speech.length === 1, "the lost question to be spoken of");
    expect(backend.speech[0].text).toBe(TEXT.lost);
    await vi.advanceTimersByTimeAsync(backendSafetyMs(TEXT.lost.length));
    await wait(() => phase() === "ready", "the idle phase");
    expect(phases).toContain("reconnecting");
    expect(session.state.lost).toBe(true);
    expect(session.state.waiting).toBe(false);
  });

  it("ends the wait with an error and keeps the session", async () => {
    newSession("text");
    session.setDraft("hello");
    session.send();
    await wait(() => backend.sent("say").length === 1, "the message");
    backend.say({ type: "error", message: "the assistant failed" });
    await wait(() => session.state.notice !== null, "the error");
    expect(session.state.notice).toEqual({ level: "error", text: "the assistant failed" });
    expect(session.state.waiting).toBe(false);
    expect(phase()).toBe("ready");
  });
});

describe("late events do not change the conversation that replaced them", () => {
  it("a stopped reply's safety timer does not end the next reply", async () => {
    const capture = await voiceSession();
    await speakATurn(capture);
    const first = "Two tickets are waiting for your review.";
    backend.say({ type: "reply", text: first });
    await wait(() => phase() === "speaking" && backend.speech.length === 1, "the first reply");
    expect(capture.ducked).toBe(true);

    capture.speechStarts(); // barge-in: the first reply stops
    expect(phase()).toBe("hearing");
    expect(capture.ducked).toBe(false);
    capture.speechEnds();
    await wait(() => backend.sent("cancel").length === 1, "the cancel");
    backend.say({ type: "reply", text: `${"A much longer answer. ".repeat(20)}` });
    await wait(() => backend.speech.length === 2, "the second reply");

    // The first reply's safety timer would have run out here.
    await vi.advanceTimersByTimeAsync(backendSafetyMs(first.length) + 100);
    expect(phase()).toBe("speaking");
    expect(capture.ducked).toBe(true);
  });

  it.each([
    [
      "a reconnect",
      async () => {
        await dropAndReconnect();
        await wait(() => phase() === "listening", "the reconnected session");
      },
    ],
    [
      "Typing → Voice",
      () => {
        session.setMode("text");
        session.setMode("voice");
      },
    ],
    [
      "a stop and a new Talk",
      async () => {
        session.endSession();
        session.startSession();
        await wait(() => mic.asking === 2, "the new session's prompt");
      },
    ],
  ])(
    "the microphone is opened once when %s comes during the permission prompt",
    async (_, during) => {
      mic.grantAtOnce = false;
      newSession("voice").startSession();
      await wait(() => mic.asking === 1, "the permission prompt");
      await during();
      mic.grantAll();
      await wait(
        () => backend.sent("start").some((m) => m.sample_rate === 16000),
        "the start with the microphone's rate",
      );
      await vi.advanceTimersByTimeAsync(0);
      expect(mic.live()).toHaveLength(1);
      // The play/pause key is claimed once: one press mutes the microphone.
      window.dispatchEvent(new Event(MEDIA_TOGGLE_EVENT));
      expect(session.state.micMuted).toBe(true);
      expect(mic.live()[0].muted).toBe(true);
    },
  );

  it("a stopped channel's close does not end the session started after it", async () => {
    newSession("text").startSession();
    await wait(() => phase() === "ready", "the first connection");
    session.endSession();
    session.startSession();
    await wait(() => openedSockets[0].readyState === WebSocket.CLOSED, "the old socket to close");
    await wait(() => backend.clients.length === 2, "the new connection");
    await wait(() => phase() === "ready" || phase() === "off", "the new session to open");
    expect(phase()).toBe("ready");
  });

  it("a stopped channel's late reply is neither shown nor spoken", async () => {
    newSession("text");
    session.setDraft("what is blocked");
    session.send();
    await wait(() => backend.sent("say").length === 1, "the question");
    // The reply is on its way when the user stops and starts again.
    backend.say({ type: "reply", text: "Nothing is blocked." }, 0);
    session.endSession();
    session.startSession();
    await wait(() => openedSockets[0].readyState === WebSocket.CLOSED, "the old socket to close");
    await wait(() => phase() === "ready" || phase() === "off", "the new session");
    expect(phase()).toBe("ready");
    expect(turnsBy("brindle")).toEqual([]);
    expect(backend.speech).toEqual([]);
  });

  it.each([
    ["switching to Typing", () => session.setMode("text")],
    ["the microphone dying", () => mic.live()[0].dies()],
  ])("%s mid-sentence abandons the turn with a cancel", async (_, act) => {
    const capture = await voiceSession();
    capture.speechStarts();
    expect(phase()).toBe("hearing");
    act();
    expect(phase()).toBe("ready");
    expect(capture.stopped).toBe(true);
    await wait(() => backend.sent("cancel").length === 1, "the cancel");
  });

  it("a barge-in stays on hearing even when the server answers the cancel with listening", async () => {
    backend.answerCancel = { type: "state", state: "listening" };
    const capture = await voiceSession();
    await speakATurn(capture);
    backend.say({ type: "reply", text: "Nothing is blocked." });
    await wait(() => phase() === "speaking", "the reply");
    capture.speechStarts();
    await wait(() => backend.sent("cancel").length === 1, "the cancel");
    await deliver({ type: "progress" });
    expect(phase()).toBe("hearing");
  });

  it("muting while hearing right after asking keeps waiting for the answer", async () => {
    const capture = await voiceSession();
    await speakATurn(capture);
    await deliver({ type: "state", state: "thinking" });
    expect(phase()).toBe("thinking");
    capture.speechStarts(); // a cough, or the user going on
    expect(phase()).toBe("hearing");
    session.toggleMic();
    await wait(() => backend.sent("cancel").length === 1, "the cancel");
    expect(phase()).toBe("thinking");
    expect(session.state.waiting).toBe(true);
    backend.say({ type: "reply", text: "Nothing is blocked." });
    await wait(() => turnsBy("brindle").length === 1, "the answer");
    expect(phase()).toBe("speaking");
  });
});

describe("a question whose connection dropped", () => {
  const question = 'file a ticket "Add a dark theme"';
  const filed = "Filed **#7 Add a dark theme** in the backlog of app.";
  const earlier = "what is in review";

  it.each([
    {
      what: "was answered meanwhile: the answer is shown and spoken, not called lost",
      opened: [],
      stored: [
        { who: "you", text: question },
        { who: "brindle", text: filed },
      ],
      lost: false,
    },
    {
      what: "never reached the backend: it is called lost",
      opened: [],
      stored: [],
      lost: true,
    },
    {
      what: "never reached the backend, whose newest turn is an earlier question left unanswered: it is called lost",
      opened: [{ who: "you", text: earlier }],
      stored: [],
      lost: true,
    },
  ] as const)("$what", async ({ opened, stored, lost }) => {
    backend.history = opened.map((t, i) => ({ id: i + 1, ...t }));
    newSession("text");
    await session.open();
    session.setDraft(question);
    session.send();
    await wait(() => backend.sent("say").length === 1, "the question");
    backend.history.push(...stored.map((t, i) => ({ id: opened.length + i + 1, ...t })));
    await dropAndReconnect();
    await wait(() => phase() === "ready" || phase() === "speaking", "the reconnected session");
    await wait(() => backend.speech.length === 1, "the spoken answer or the lost sentence");
    expect(session.state.lost).toBe(lost);
    expect(backend.speech[0].text).toBe(
      lost ? TEXT.lost : "Filed #7 Add a dark theme in the backlog of app.",
    );
    expect(turnsBy("brindle")).toEqual(lost ? [] : [filed]);
    expect(turnsBy("you")).toEqual([...opened.map((t) => t.text), question]);
    expect(backend.sent("say")).toHaveLength(1);
    expect(session.state.waiting).toBe(false);
  });

  it("was spoken, and its transcript and answer were lost in the drop: both are shown, the answer spoken", async () => {
    const capture = await voiceSession();
    await speakATurn(capture);
    await deliver({ type: "state", state: "transcribing" });
    // The backend heard it and answered; neither message reached the board.
    backend.history = [
      { id: 1, who: "you", text: question },
      { id: 2, who: "brindle", text: filed },
    ];
    await dropAndReconnect();
    await wait(() => backend.speech.length === 1, "the spoken answer");
    expect(backend.speech[0].text).toBe("Filed #7 Add a dark theme in the backlog of app.");
    expect(session.state.lost).toBe(false);
    expect(turnsBy("you")).toEqual([question]);
    expect(turnsBy("brindle")).toEqual([filed]);
  });

  it("is still being answered: the board keeps waiting and shows the answer when it is stored", async () => {
    newSession("text");
    session.setDraft(question);
    session.send();
    await wait(() => backend.sent("say").length === 1, "the question");
    backend.history = [{ id: 1, who: "you", text: question }];
    await dropAndReconnect();
    await wait(() => backend.historyReads === 1, "the history to be read");
    await wait(() => phase() === "thinking", "the wait to go on");
    expect(session.state.lost).toBe(false);
    expect(session.state.waiting).toBe(true);
    backend.history.push({ id: 2, who: "brindle", text: filed });
    await vi.advanceTimersByTimeAsync(5_000);
    await wait(() => turnsBy("brindle").length === 1, "the stored answer");
    expect(turnsBy("brindle")).toEqual([filed]);
    expect(session.state.waiting).toBe(false);
    expect(backend.sent("say")).toHaveLength(1);
  });
});

describe("turn timing", () => {
  it("marks when the reply's audio arrived and began to play", async () => {
    newSession("text");
    session.setDraft("what is blocked");
    session.send();
    await wait(() => backend.sent("say").length === 1, "the question");
    backend.say({ type: "reply", text: "Nothing is blocked." });
    await wait(() => backend.speech.length === 1, "the speech request");
    backend.speech[0].answer(new Uint8Array([79, 103, 103, 83]));
    await wait(() => logs.some((r) => r.message === "tts playing"), "the playback");
    await vi.advanceTimersByTimeAsync(backendSafetyMs("Nothing is blocked.".length));
    const complete = logs.find((r) => r.message === "turn complete");
    expect(complete?.data).toMatchObject({
      reason: "spoken",
      ttsRequestMs: expect.any(Number),
      ttsBytesMs: expect.any(Number),
      ttsPlayMs: expect.any(Number),
      ttsEndMs: expect.any(Number),
    });
  });
});
