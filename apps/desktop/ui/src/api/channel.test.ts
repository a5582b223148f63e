// @vitest-environment jsdom
// The live channel against a real local WebSocket server. Timers are fake so
// that backoff and handshake waits run instantly; sockets are real.
import { createServer as createTcpServer, type Server as TcpServer, type Socket } from "node:net";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as ServerSocket } from "ws";
import { MESSAGES, openChannel, type Channel, type ChannelHandlers } from "./channel";
import { setLogSink, type LogRecord } from "./log";

interface Harness {
  wss: WebSocketServer;
  port: number;
  /** Upgrade requests seen, accepted or not. */
  attempts: number;
  protocols: string[][];
  clients: ServerSocket[];
  received: string[];
  refuse: boolean;
}

let h: Harness;
let records: LogRecord[];
let channels: Channel[];
const realWebSocket = globalThis.WebSocket;

async function startServer(onConnection?: (ws: ServerSocket) => void): Promise<Harness> {
  const harness = {
    attempts: 0,
    protocols: [],
    clients: [],
    received: [],
    refuse: false,
  } as unknown as Harness;
  const wss = new WebSocketServer({
    port: 0,
    host: "127.0.0.1",
    verifyClient: (_info, done) => {
      harness.attempts += 1;
      done(!harness.refuse, 401);
    },
    handleProtocols: (protocols, request) => {
      harness.protocols.push(String(request.headers["sec-websocket-protocol"]).split(/,\s*/));
      return protocols.has("brindle.v1") ? "brindle.v1" : false;
    },
  });
  wss.on("connection", (ws) => {
    harness.clients.push(ws);
    ws.on("message", (data, binary) => {
      if (!binary) harness.received.push(data.toString());
    });
    onConnection?.(ws);
  });
  await new Promise<void>((ok) => wss.once("listening", ok));
  harness.wss = wss;
  harness.port = (wss.address() as AddressInfo).port;
  window.__API_BASE__ = `http://127.0.0.1:${harness.port}/`;
  return harness;
}

function channel(
  handlers: ChannelHandlers = {},
  extra: { openOnWrite?: boolean; token?: string } = {},
) {
  const ch = openChannel({
    path: "/api/ws/logs",
    token: () => extra.token ?? "tok",
    source: "test",
    handlers,
    openOnWrite: extra.openOnWrite,
  });
  channels.push(ch);
  return ch;
}

/**
 * Waits on real time for something the sockets do. (vi.waitFor would move the
 * fake clock while it waits, which is exactly what these tests control.)
 */
async function until(check: () => boolean): Promise<void> {
  const deadline = performance.now() + 5_000;
  while (!check()) {
    if (performance.now() > deadline) throw new Error("timed out waiting for the sockets");
    await new Promise((r) => setImmediate(r));
  }
}

const count = (message: string) => records.filter((r) => r.message === message).length;

beforeEach(() => {
  // ws's client speaks the browser's WebSocket interface over Node sockets.
  globalThis.WebSocket = NodeWebSocket as unknown as typeof WebSocket;
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  records = [];
  channels = [];
  setLogSink((r) => records.push(r));
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(async () => {
  for (const ch of channels) ch.close();
  setLogSink(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
  globalThis.WebSocket = realWebSocket;
  delete window.__API_BASE__;
  if (h) {
    for (const c of h.clients) c.terminate();
    await new Promise<void>((ok) => h.wss.close(() => ok()));
  }
});

describe("openChannel", () => {
  it("offers the app protocol and the token, and an empty token as a bare prefix", async () => {
    h = await startServer();
    const opened: string[] = [];
    channel({ onOpen: () => opened.push("a") }, { token: "s3cret" });
    channel({ onOpen: () => opened.push("b") }, { token: "" });
    await until(() => opened.length === 2);
    expect(h.protocols).toContainEqual(["brindle.v1", "brindle.token.s3cret"]);
    expect(h.protocols).toContainEqual(["brindle.v1", "brindle.token."]);
  });

  it("delivers text frames and ignores binary ones", async () => {
    h = await startServer((ws) => {
      ws.send(Buffer.from([1, 2, 3]), { binary: true });
      ws.send("hello");
    });
    const texts: string[] = [];
    channel({ onMessage: (t) => texts.push(t) });
    await until(() => texts.length === 1);
    expect(texts).toEqual(["hello"]);
  });

  it("retries a transient loss after 1, 2, 4, 8, 15 and 15 s, then gives up on the seventh", async () => {
    h = await startServer();
    const closes: [string, boolean][] = [];
    let retries = 0;
    channel({ onClose: (m, f) => closes.push([m, f]), onRetry: () => (retries += 1) });
    await until(() => h.clients.length === 1 && count("open") === 1);

    // From now on every handshake is refused: each reopen fails at once.
    h.refuse = true;
    h.clients[0].terminate(); // an abnormal closure, 1006
    await until(() => count("closed") === 1);

    const waits = [1_000, 2_000, 4_000, 8_000, 15_000, 15_000];
    for (const [i, wait] of waits.entries()) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(h.attempts).toBe(1 + i); // the first attempt was the accepted one
      await vi.advanceTimersByTimeAsync(1);
      await until(() => h.attempts === 2 + i && count("closed") === 2 + i);
      expect(retries).toBe(1 + i);
    }
    expect(closes).toEqual([[MESSAGES.lost, true]]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.attempts).toBe(7);
  });

  it("starts the backoff again after a reopen succeeds", async () => {
    h = await startServer();
    const opens: number[] = [];
    channel({ onOpen: () => opens.push(Date.now()) });
    await until(() => opens.length === 1);
    for (let i = 0; i < 3; i++) {
      h.clients[h.clients.length - 1].terminate();
      await until(() => count("closed") === i + 1);
      await vi.advanceTimersByTimeAsync(1_000); // always the first wait
      await until(() => opens.length === i + 2);
    }
  });

  // code the server closes an established channel with → what the owner hears
  it.each<[number, string, boolean]>([
    [1008, MESSAGES.rejected, false],
    [1011, MESSAGES.serverFailed, true],
    [1000, "connection closed (1000)", false],
    [4001, "connection closed (4001)", false],
  ])("a close with %i ends at once with %j (failed %s)", async (code, message, failed) => {
    h = await startServer((ws) => ws.close(code));
    const closes: [string, boolean][] = [];
    let retries = 0;
    channel({ onClose: (m, f) => closes.push([m, f]), onRetry: () => (retries += 1) });
    await until(() => closes.length === 1);
    expect(closes).toEqual([[message, failed]]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(retries).toBe(0);
    expect(h.attempts).toBe(1);
  });

  it("retries a 1012 restart of an established channel", async () => {
    let first = true;
    h = await startServer((ws) => {
      if (first) ws.close(1012);
      first = false;
    });
    let opens = 0;
    const closes: string[] = [];
    channel({ onOpen: () => (opens += 1), onClose: (m) => closes.push(m) });
    await until(() => count("closed") === 1);
    await vi.advanceTimersByTimeAsync(1_000);
    await until(() => opens === 2);
    expect(closes).toEqual([]);
  });

  it("reports an API it could never reach", async () => {
    h = await startServer();
    h.refuse = true;
    const closes: [string, boolean][] = [];
    channel({ onClose: (m, f) => closes.push([m, f]) });
    await until(() => closes.length === 1);
    expect(closes).toEqual([[MESSAGES.unreachable, false]]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.attempts).toBe(1);
  });

  describe("handshake", () => {
    let silent: TcpServer;
    const sockets: Socket[] = [];
    afterEach(async () => {
      for (const s of sockets) s.destroy();
      await new Promise<void>((ok) => silent.close(() => ok()));
    });

    it("gives up after 10 s when the server never answers", async () => {
      h = await startServer();
      // A server that accepts the connection and never says a word.
      silent = createTcpServer((s) => sockets.push(s));
      await new Promise<void>((ok) => silent.listen(0, "127.0.0.1", ok));
      window.__API_BASE__ = `http://127.0.0.1:${(silent.address() as AddressInfo).port}`;
      const closes: [string, boolean][] = [];
      channel({ onClose: (m, f) => closes.push([m, f]) });
      await until(() => sockets.length === 1);
      await vi.advanceTimersByTimeAsync(9_999);
      expect(closes).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await until(() => closes.length === 1);
      expect(closes).toEqual([[MESSAGES.noAnswer, false]]);
      expect(records.find((r) => r.message === "handshake timed out")).toMatchObject({
        level: "error",
        data: { timeoutMs: 10_000 },
      });
    });
  });

  it("opens an openOnWrite channel on the first write and keeps only the newest 200", async () => {
    h = await startServer();
    const ch = channel({}, { openOnWrite: true });
    await new Promise((r) => setImmediate(r));
    expect(h.attempts).toBe(0);
    expect(ch.send("x")).toBe(false);
    for (let i = 0; i < 205; i++) ch.enqueue(`m${i}`);
    await until(() => h.received.length === 200);
    expect(h.received[0]).toBe("m5");
    expect(h.received[199]).toBe("m204");
    expect(records.find((r) => r.message === "open")?.data).toEqual({ sent: 200 });
    expect(ch.send("live")).toBe(true);
    await until(() => h.received.length === 201);
  });

  it("starts an openOnWrite channel afresh on the next write after it gave up", async () => {
    h = await startServer();
    h.refuse = true;
    const ch = channel({}, { openOnWrite: true });
    ch.enqueue("a");
    await until(() => h.attempts === 1 && count("socket error") >= 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.attempts).toBe(1);
    h.refuse = false;
    ch.enqueue("b");
    await until(() => h.received.length === 2);
    expect(h.received).toEqual(["a", "b"]);
  });

  it("stops for good on close(), also during a pending reopen, and may be closed twice", async () => {
    h = await startServer();
    const closes: string[] = [];
    const ch = channel({ onClose: (m) => closes.push(m) });
    await until(() => ch.isOpen());
    h.clients[0].terminate();
    await until(() => count("closed") === 1);
    ch.close();
    ch.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.attempts).toBe(1);
    expect(ch.isOpen()).toBe(false);
  });

  it("never reopens an openOnWrite channel that was closed, whatever is written later", async () => {
    h = await startServer();
    const ch = channel({}, { openOnWrite: true });
    ch.enqueue("first");
    await until(() => h.received.length === 1);
    ch.close();
    await until(() => !ch.isOpen() && h.clients[0].readyState === NodeWebSocket.CLOSED);
    // A write on a channel that gave up would connect at once (it is
    // openOnWrite); one that was closed must not.
    ch.enqueue("late");
    expect(count("connecting")).toBe(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.attempts).toBe(1);
  });

  it("tells its owner it was stopped when closed while open", async () => {
    h = await startServer();
    const closes: [string, boolean][] = [];
    const ch = channel({ onClose: (m, f) => closes.push([m, f]) });
    await until(() => ch.isOpen());
    ch.close();
    await until(() => closes.length === 1);
    expect(closes).toEqual([[MESSAGES.stopped, false]]);
  });
});
