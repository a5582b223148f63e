// When a live channel connects, how long it waits for the handshake, which
// losses it retries and after how long, and what it tells its owner when it
// gives up. It drives one SocketAdapter and never touches a WebSocket itself.

import { apiHost } from "./base";
import { log } from "./log";
import { Listeners, type SocketAdapter } from "./socket";

/** How long a connection may stay in the handshake before it is given up. */
export const HANDSHAKE_TIMEOUT_MS = 10_000;
/** Reopen attempts after a transient loss before the channel gives up. */
export const MAX_REOPENS = 6;
/** The first reopen waits this long; every next one twice as long... */
export const BACKOFF_BASE_MS = 1_000;
/** ...up to this cap, giving 1, 2, 4, 8, 15 and 15 seconds. */
export const BACKOFF_CAP_MS = 15_000;

export const MESSAGES = {
  noAnswer: "Brindle did not answer — is the API running?",
  unreachable: "could not reach Brindle",
  lost: "lost the connection to Brindle — tap to try again",
  rejected: "the password was rejected — check Settings",
  serverFailed: "Brindle failed on its side — check the API log, then try again",
  stopped: "stopped",
} as const;

type CloseClass = "retry" | "fail" | "report";

/** 1006 (abnormal closure) and 1012 (service restart) are worth another try. */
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

export interface ReconnectOptions {
  url: () => string;
  protocols: () => string[];
  /** The log source of every record about this connection. */
  source: string;
  context?: () => Record<string, unknown>;
}

/**
 * How a connection ended for good. `terminal` is true when the end was
 * decided on this side (stopped, never reached, no answer) rather than read
 * from the server's close code.
 */
export interface Ending {
  message: string;
  failed: boolean;
  terminal: boolean;
}

export class ReconnectManager {
  private attempt = 0;
  private established = false;
  private terminal: string | null = null;
  private stopped = false;
  // True while there is no socket and no reopen pending: the connection has
  // given up, or has not started yet.
  private idle = true;
  private handshakeTimer: ReturnType<typeof setTimeout> | undefined;
  private reopenTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly opened = new Listeners<[]>();
  private readonly retries = new Listeners<[]>();
  private readonly endings = new Listeners<[Ending]>();

  constructor(
    private readonly adapter: SocketAdapter,
    private readonly options: ReconnectOptions,
  ) {
    adapter.onOpen(() => this.handleOpen());
    adapter.onError(() => this.handleError());
    adapter.onClose((code, reason) => this.handleClose(code, reason));
  }

  /** Connects unless a connection is already up or pending, or it was stopped. */
  start(): void {
    if (!this.idle || this.stopped) return;
    this.attempt = 0;
    this.connect();
  }

  /** Stops for good: cancels a pending reopen and closes the socket. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    clearTimeout(this.reopenTimer);
    this.terminal = MESSAGES.stopped;
    this.adapter.close();
  }

  isStopped(): boolean {
    return this.stopped;
  }

  isIdle(): boolean {
    return this.idle;
  }

  /** The socket opened; the attempt counter starts again from zero. */
  onOpen(listener: () => void): () => void {
    return this.opened.add(listener);
  }

  /** A reopen is about to start after a transient loss. */
  onRetry(listener: () => void): () => void {
    return this.retries.add(listener);
  }

  /** The connection ended and will not reopen by itself. */
  onEnd(listener: (ending: Ending) => void): () => void {
    return this.endings.add(listener);
  }

  private context(): Record<string, unknown> {
    try {
      return this.options.context?.() ?? {};
    } catch {
      return {};
    }
  }

  private connect(): void {
    if (this.stopped) return;
    this.idle = false;
    this.terminal = null;
    const { source } = this.options;
    const url = this.options.url();
    log.info(source, "connecting", {
      attempt: this.attempt,
      established: this.established,
      host: apiHost(),
      ...this.context(),
    });
    try {
      this.adapter.open(url, this.options.protocols());
    } catch (error) {
      // A token that is not a valid subprotocol makes the constructor throw;
      // that is a failed attempt like any other, reported after this call.
      // Only the error's name is logged: its message quotes the subprotocol,
      // which carries the token, and the log is streamed to the backend.
      log.error(source, "socket error", {
        host: apiHost(),
        error: error instanceof Error ? error.name : "error",
      });
      if (!this.established) this.terminal = MESSAGES.unreachable;
      setTimeout(() => this.handleClose(1006, ""), 0);
      return;
    }
    clearTimeout(this.handshakeTimer);
    this.handshakeTimer = setTimeout(() => {
      if (!this.adapter.isConnecting()) return;
      if (!this.established) this.terminal = MESSAGES.noAnswer;
      log.error(source, "handshake timed out", { url, timeoutMs: HANDSHAKE_TIMEOUT_MS });
      this.adapter.close();
    }, HANDSHAKE_TIMEOUT_MS);
  }

  private handleOpen(): void {
    clearTimeout(this.handshakeTimer);
    this.attempt = 0;
    this.established = true;
    this.opened.emit();
  }

  private handleError(): void {
    log.error(this.options.source, "socket error", { host: apiHost() });
    if (this.terminal === null && !this.established) this.terminal = MESSAGES.unreachable;
  }

  private handleClose(code: number, reason: string): void {
    clearTimeout(this.handshakeTimer);
    if (this.terminal !== null) {
      this.idle = true;
      this.endings.emit({ message: this.terminal, failed: false, terminal: true });
      return;
    }
    const kind = classifyClose(code);
    const transient = kind === "retry" && this.established;
    // Logged before the connection turns idle: the log stream writes into its
    // own channel, and an idle open-on-write channel would reconnect on that write.
    log.info(this.options.source, "closed", { code, reason, transient });
    if (transient && this.attempt < MAX_REOPENS && !this.stopped) {
      this.attempt += 1;
      this.reopenTimer = setTimeout(() => {
        this.reopenTimer = undefined;
        log.info(this.options.source, "reopening", { attempt: this.attempt });
        this.retries.emit();
        this.connect();
      }, backoffMs(this.attempt));
      return;
    }
    this.idle = true;
    this.endings.emit({
      message: transient ? MESSAGES.lost : closeMessage(code),
      failed: kind === "fail" || transient,
      terminal: false,
    });
  }
}
