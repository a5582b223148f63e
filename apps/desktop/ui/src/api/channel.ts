// A reconnecting WebSocket channel to the API. The voice screen and the
// client log stream use it. It authenticates with the token subprotocol,
// queues what is written while it is down, retries transient losses with a
// capped backoff, and reports a terminal message to its owner otherwise.

import { apiHost, wsUrl } from "./base";
import { log } from "./log";

/** How long a connection may stay in the handshake before it is given up. */
export const HANDSHAKE_TIMEOUT_MS = 10_000;
/** Reopen attempts after a transient loss before the channel gives up. */
export const MAX_REOPENS = 6;
/** The first reopen waits this long; every next one twice as long... */
export const BACKOFF_BASE_MS = 1_000;
/** ...up to this cap, giving 1, 2, 4, 8, 15 and 15 seconds. */
export const BACKOFF_CAP_MS = 15_000;
/** Messages kept while the socket is not open; the oldest are dropped. */
export const QUEUE_LIMIT = 200;

export const MESSAGES = {
  noAnswer: "Brindle did not answer — is the API running?",
  unreachable: "could not reach Brindle",
  lost: "lost the connection to Brindle — tap to try again",
  rejected: "the password was rejected — check Settings",
  serverFailed: "Brindle failed on its side — check the API log, then try again",
  stopped: "stopped",
} as const;

export type Message = string | ArrayBufferLike | Blob | ArrayBufferView;

export interface ChannelHandlers {
  onOpen?: () => void;
  onMessage?: (text: string) => void;
  onClose?: (message: string, failed: boolean) => void;
  onRetry?: () => void;
}

export interface ChannelOptions {
  path: string;
  token: () => string;
  source: string;
  handlers?: ChannelHandlers;
  /** Connect only when something is written, and again after giving up. */
  openOnWrite?: boolean;
  context?: () => Record<string, unknown>;
}

export interface Channel {
  send(message: Message): boolean;
  enqueue(message: Message): void;
  isOpen(): boolean;
  close(): void;
}

type CloseClass = "retry" | "fail" | "report";

export function classifyClose(code: number): CloseClass {
  if (code === 1006 || code === 1012) return "retry";
  if (code === 1011) return "fail";
  return "report";
}

export function closeMessage(code: number): string {
  if (code === 1008) return MESSAGES.rejected;
  if (code === 1011) return MESSAGES.serverFailed;
  return `connection closed (${code})`;
}

export function backoffMs(attempt: number): number {
  return Math.min(BACKOFF_BASE_MS * 2 ** (attempt - 1), BACKOFF_CAP_MS);
}

export function openChannel(options: ChannelOptions): Channel {
  const { path, source, openOnWrite = false } = options;
  const handlers = options.handlers ?? {};
  const queue: Message[] = [];

  let socket: WebSocket | null = null;
  let attempt = 0;
  let established = false;
  let terminal: string | null = null;
  let stopped = false;
  // True while there is no socket and no reopen pending: the channel has
  // given up (or, with openOnWrite, has not started yet).
  let idle = true;
  let handshakeTimer: ReturnType<typeof setTimeout> | undefined;
  let reopenTimer: ReturnType<typeof setTimeout> | undefined;

  const context = (): Record<string, unknown> => {
    try {
      return options.context?.() ?? {};
    } catch {
      return {};
    }
  };

  function connect(): void {
    if (stopped) return;
    idle = false;
    terminal = null;
    const url = wsUrl(path);
    log.info(source, "connecting", {
      attempt,
      established,
      host: apiHost(),
      ...context(),
    });
    let ws: WebSocket;
    try {
      ws = new WebSocket(url, ["brindle.v1", `brindle.token.${options.token()}`]);
    } catch (error) {
      // A token that is not a valid subprotocol makes the constructor throw;
      // that is a failed attempt like any other, reported after this call.
      // Only the error's name is logged: its message quotes the subprotocol,
      // which carries the token, and the log is streamed to the backend.
      log.error(source, "socket error", {
        host: apiHost(),
        error: error instanceof Error ? error.name : "error",
      });
      if (!established) terminal = MESSAGES.unreachable;
      setTimeout(() => closed(1006, ""), 0);
      return;
    }
    ws.binaryType = "arraybuffer";
    socket = ws;

    handshakeTimer = setTimeout(() => {
      if (ws !== socket || ws.readyState !== WebSocket.CONNECTING) return;
      if (!established) terminal = MESSAGES.noAnswer;
      log.error(source, "handshake timed out", { url, timeoutMs: HANDSHAKE_TIMEOUT_MS });
      ws.close();
    }, HANDSHAKE_TIMEOUT_MS);

    ws.onopen = () => {
      if (ws !== socket) return;
      clearTimeout(handshakeTimer);
      attempt = 0;
      established = true;
      let sent = 0;
      while (queue.length > 0 && ws.readyState === WebSocket.OPEN) {
        ws.send(queue.shift() as Message);
        sent += 1;
      }
      log.info(source, "open", { sent });
      handlers.onOpen?.();
    };
    ws.onmessage = (event: MessageEvent) => {
      if (ws !== socket) return;
      if (typeof event.data === "string") handlers.onMessage?.(event.data);
    };
    ws.onerror = () => {
      if (ws !== socket) return;
      log.error(source, "socket error", { host: apiHost() });
      if (terminal === null && !established) terminal = MESSAGES.unreachable;
    };
    ws.onclose = (event: CloseEvent) => {
      if (ws !== socket) return;
      socket = null;
      closed(event.code, event.reason);
    };
  }

  function closed(code: number, reason: string): void {
    clearTimeout(handshakeTimer);
    if (terminal !== null) {
      idle = true;
      handlers.onClose?.(terminal, false);
      return;
    }
    const kind = classifyClose(code);
    const transient = kind === "retry" && established;
    // Logged before the channel turns idle: the log stream writes into its own
    // channel, and an idle openOnWrite channel would reconnect on that write.
    log.info(source, "closed", { code, reason, transient });
    if (transient && attempt < MAX_REOPENS && !stopped) {
      attempt += 1;
      reopenTimer = setTimeout(() => {
        reopenTimer = undefined;
        log.info(source, "reopening", { attempt });
        handlers.onRetry?.();
        connect();
      }, backoffMs(attempt));
      return;
    }
    idle = true;
    if (!openOnWrite)
      handlers.onClose?.(
        transient ? MESSAGES.lost : closeMessage(code),
        kind === "fail" || transient,
      );
  }

  function isOpen(): boolean {
    return socket !== null && socket.readyState === WebSocket.OPEN;
  }

  function send(message: Message): boolean {
    if (!isOpen()) return false;
    (socket as WebSocket).send(message);
    return true;
  }

  function enqueue(message: Message): void {
    if (send(message)) return;
    queue.push(message);
    if (queue.length > QUEUE_LIMIT) queue.shift();
    if (openOnWrite && idle && !stopped) {
      attempt = 0;
      connect();
    }
  }

  function close(): void {
    if (stopped) return;
    stopped = true;
    clearTimeout(reopenTimer);
    terminal = MESSAGES.stopped;
    socket?.close();
  }

  if (!openOnWrite) connect();
  return { send, enqueue, isOpen, close };
}
