// @vitest-environment jsdom
// The conversation over a real local WebSocket server: choices and their
// answer, and a question lost in a dropped connection.
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as ServerSocket } from "ws";
import { VoiceSession } from "./session";

const realWebSocket = globalThis.WebSocket;
let wss: WebSocketServer;
let clients: ServerSocket[];
let received: Record<string, unknown>[];
let session: VoiceSession;

async function until(condition: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + 10_000;
  while (!condition()) {
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what} (phase ${session.state.phase})`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

beforeEach(async () => {
  globalThis.WebSocket = NodeWebSocket as unknown as typeof WebSocket;
  clients = [];
  received = [];
  wss = new WebSocketServer({
    port: 0,
    host: "127.0.0.1",
    handleProtocols: (protocols) => (protocols.has("brindle.v1") ? "brindle.v1" : false),
  });
  wss.on("connection", (ws) => {
    clients.push(ws);
    ws.on("message", (data, binary) => {
      if (!binary) received.push(JSON.parse(data.toString()) as Record<string, unknown>);
    });
  });
  await new Promise<void>((ok) => wss.once("listening", ok));
  window.__API_BASE__ = `http://127.0.0.1:${(wss.address() as AddressInfo).port}`;
  window.localStorage.setItem("brindle.token", "t");
  window.localStorage.setItem("brindle.voice.mode", "text");
  session = new VoiceSession();
});

afterEach(async () => {
  session.dispose();
  await new Promise<void>((ok) => wss.close(() => ok()));
  globalThis.WebSocket = realWebSocket;
  window.localStorage.clear();
});

const say = (ws: ServerSocket, message: Record<string, unknown>) =>
  ws.send(JSON.stringify(message));

// Real sockets and a real one-second reconnect delay: slow on a loaded machine.
const SLOW_MS = 20_000;

describe("VoiceSession", () => {
  it(
    "sends a typed message once open, shows choices with their reply and takes one answer",
    async () => {
      session.setDraft("  file a ticket  ");
      session.send();
      expect(session.state.phase).toBe("connecting");
      await until(() => received.some((m) => m.type === "say"), "the queued message");
      expect(received.map((m) => m.type)).toEqual(["start", "say"]);
      expect(received[1].text).toBe("file a ticket");
      expect(received[1].turn).toMatch(/^v-[0-9a-f]{8}$/);
      expect(session.state.waiting).toBe(true);

      say(clients[0], { type: "state", state: "thinking" });
      say(clients[0], { type: "choices", options: ["app", "site"] });
      say(clients[0], { type: "reply", text: "Which repository?" });
      await until(() => session.state.turns.length === 2, "the reply");
      const reply = session.state.turns[1];
      expect(reply).toMatchObject({ who: "brindle", options: ["app", "site"] });
      expect(session.state.waiting).toBe(false);

      session.choose(reply.key, "site");
      session.choose(reply.key, "app"); // already answered: ignored
      await until(() => received.some((m) => m.type === "choice"), "the choice");
      expect(received.filter((m) => m.type === "choice").map((m) => m.text)).toEqual(["site"]);
      expect(session.state.turns[1].answer).toBe("site");
      expect(session.state.turns[2]).toMatchObject({ who: "you", text: "site" });
    },
    SLOW_MS,
  );

  it(
    "marks a question lost when the connection drops while waiting, and reconnects",
    async () => {
      session.setDraft("what is blocked");
      session.send();
      await until(() => received.some((m) => m.type === "say"), "the question");
      const phases: string[] = [];
      session.subscribe(() => phases.push(session.state.phase));
      clients[0].terminate(); // a dropped connection: 1006, which the channel retries
      await until(
        () => clients.length === 2 && session.state.phase === "ready",
        "the new connection",
      );
      expect(phases).toContain("reconnecting");
      expect(session.state.lost).toBe(true);
      expect(session.state.waiting).toBe(false);
      await until(() => received.filter((m) => m.type === "start").length === 2, "a fresh start");
    },
    SLOW_MS,
  );

  it(
    "ends the wait with an error and keeps the session",
    async () => {
      session.setDraft("hello");
      session.send();
      await until(() => received.some((m) => m.type === "say"), "the message");
      say(clients[0], { type: "error", message: "the assistant failed" });
      await until(() => session.state.notice !== null, "the error");
      expect(session.state.notice).toEqual({ level: "error", text: "the assistant failed" });
      expect(session.state.waiting).toBe(false);
      expect(session.state.phase).toBe("ready");
    },
    SLOW_MS,
  );
});
