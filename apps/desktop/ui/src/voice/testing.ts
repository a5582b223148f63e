// What the voice session's tests run against: the real `ws` server behind a
// small HTTP server that answers the few routes the session calls (settings,
// history pages, speech), and a stand-in for the microphone capture, which
// needs a microphone and an audio graph that jsdom does not have.

import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { setTimeout as realDelay } from "node:timers/promises";
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as ServerSocket } from "ws";
import type { CaptureCallbacks, CaptureHandle } from "./capture";

export type Received = Record<string, unknown> & { client: number };

export interface StoredTurn {
  id: number;
  who: "you" | "brindle";
  text: string;
  options?: string[];
}

interface HeldSpeech {
  text: string;
  answer(bytes: Uint8Array): void;
}

/** The board's backend as far as the voice session sees it. */
export class TestBackend {
  readonly clients: ServerSocket[] = [];
  /** Every JSON message the board sent, with the index of the socket it came on. */
  readonly received: Received[] = [];
  /** The conversation as GET /api/voice/history pages it. */
  history: StoredTurn[] = [];
  historyReads = 0;
  /** Speech requests, held open until the test answers them. */
  readonly speech: HeldSpeech[] = [];
  settings: Record<string, unknown> = {};
  /** Answer every `cancel` with this message, as an older backend did. */
  answerCancel: Record<string, unknown> | null = null;
  private readonly held = new Set<ServerResponse>();

  private constructor(
    private readonly http: ReturnType<typeof createServer>,
    private readonly wss: WebSocketServer,
    readonly base: string,
  ) {}

  static async start(): Promise<TestBackend> {
    const http = createServer();
    const wss = new WebSocketServer({
      server: http,
      handleProtocols: (protocols) => (protocols.has("brindle.v1") ? "brindle.v1" : false),
    });
    await new Promise<void>((ok) => http.listen(0, "127.0.0.1", ok));
    const backend = new TestBackend(
      http,
      wss,
      `http://127.0.0.1:${(http.address() as AddressInfo).port}`,
    );
    http.on("request", (request, response) => backend.answer(request, response));
    wss.on("connection", (ws) => {
      const client = backend.clients.push(ws) - 1;
      ws.on("message", (data, binary) => {
        if (binary) return;
        const message = JSON.parse(data.toString()) as Record<string, unknown>;
        backend.received.push({ ...message, client });
        if (message.type === "cancel" && backend.answerCancel) {
          ws.send(JSON.stringify(backend.answerCancel));
        }
      });
    });
    return backend;
  }

  /** Sends a message on the newest socket (or the one given). */
  say(message: Record<string, unknown>, client = this.clients.length - 1): void {
    this.clients[client].send(JSON.stringify(message));
  }

  sent(type: string): Received[] {
    return this.received.filter((m) => m.type === type);
  }

  private answer(request: IncomingMessage, response: ServerResponse): void {
    const url = new URL(request.url ?? "/", this.base);
    const json = (body: unknown) => {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (url.pathname === "/api/settings") return json(this.settings);
    if (url.pathname === "/api/voice/history") {
      this.historyReads += 1;
      const before = Number(url.searchParams.get("before") ?? Infinity);
      const limit = Number(url.searchParams.get("limit") ?? 50);
      const older = this.history.filter((t) => t.id < before);
      return json({ turns: older.slice(-limit), has_more: older.length > limit });
    }
    if (url.pathname === "/api/voice/speak") {
      let body = "";
      request.on("data", (chunk: Buffer) => (body += chunk.toString()));
      request.on("end", () => {
        this.held.add(response);
        this.speech.push({
          text: (JSON.parse(body) as { text: string }).text,
          answer: (bytes) => {
            this.held.delete(response);
            response.writeHead(200, { "content-type": "audio/ogg; codecs=opus" });
            response.end(bytes);
          },
        });
      });
      return;
    }
    response.writeHead(404).end("not found");
  }

  async close(): Promise<void> {
    for (const response of this.held) response.destroy();
    for (const ws of this.clients) ws.terminate();
    await new Promise<void>((ok) => this.wss.close(() => ok()));
    this.http.closeAllConnections();
    await new Promise<void>((ok) => this.http.close(() => ok()));
  }
}

/** The real `ws` client, remembered so a test can wait for an old socket to finish closing. */
export const openedSockets: NodeWebSocket[] = [];
export class RecordingWebSocket extends NodeWebSocket {
  constructor(...args: ConstructorParameters<typeof NodeWebSocket>) {
    super(...args);
    openedSockets.push(this);
  }
}

/** STAND-IN for one open microphone capture: the test says when speech starts and ends. */
export class CaptureStandIn implements CaptureHandle {
  readonly sampleRate = 16000;
  muted = false;
  ducked = false;
  stopped = false;

  constructor(private readonly callbacks: CaptureCallbacks) {}

  setMuted(muted: boolean): void {
    this.muted = muted;
  }
  setDucked(ducked: boolean): void {
    this.ducked = ducked;
  }
  flush(): Promise<void> {
    return Promise.resolve();
  }
  stop(): void {
    this.stopped = true;
  }
  speechStarts(): void {
    if (!this.stopped && !this.muted) this.callbacks.onSpeechStart();
  }
  speechEnds(): void {
    if (!this.stopped && !this.muted) this.callbacks.onEndOfTurn();
  }
  dies(): void {
    this.callbacks.onInputDead();
  }
}

/**
 * STAND-IN for `openCapture`: every open waits, like a permission prompt or a
 * model load, until the test grants it (or it is granted at once).
 */
export class MicrophoneStandIn {
  readonly opened: CaptureStandIn[] = [];
  grantAtOnce = true;
  private readonly prompts: (() => void)[] = [];

  readonly open = (callbacks: CaptureCallbacks): Promise<CaptureHandle> =>
    new Promise((resolve) => {
      const grant = () => {
        const capture = new CaptureStandIn(callbacks);
        this.opened.push(capture);
        resolve(capture);
      };
      if (this.grantAtOnce) grant();
      else this.prompts.push(grant);
    });

  get asking(): number {
    return this.prompts.length;
  }

  grantAll(): void {
    for (const grant of this.prompts.splice(0)) grant();
  }

  live(): CaptureStandIn[] {
    return this.opened.filter((c) => !c.stopped);
  }
}

/**
 * Waits for a condition that real sockets make true. The session's own timers
 * are fake in these tests; this wait runs on the real clock.
 */
export async function until(condition: () => boolean, what: () => string): Promise<void> {
  const deadline = performance.now() + 10_000;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what()}`);
    await realDelay(5);
  }
}
