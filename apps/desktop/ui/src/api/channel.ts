// A reconnecting WebSocket channel to the API. The voice screen and the
// client log stream use it. It authenticates with the token subprotocol,
// queues what is written while it is down, and leaves the socket to its
// adapter (socket.ts) and the retries to its reconnect manager (reconnect.ts).

import { wsUrl } from "./base";
import { log } from "./log";
import { ReconnectManager } from "./reconnect";
import { SocketAdapter, type Message } from "./socket";

export {
  BACKOFF_BASE_MS,
  BACKOFF_CAP_MS,
  HANDSHAKE_TIMEOUT_MS,
  MAX_REOPENS,
  MESSAGES,
  backoffMs,
  classifyClose,
  closeMessage,
} from "./reconnect";
export type { Message } from "./socket";

/** Messages kept while the socket is not open; the oldest are dropped. */
export const QUEUE_LIMIT = 200;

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

export function openChannel(options: ChannelOptions): Channel {
  const { path, source, openOnWrite = false } = options;
  const handlers = options.handlers ?? {};
  const queue: Message[] = [];
  const socket = new SocketAdapter();
  const manager = new ReconnectManager(socket, {
    url: () => wsUrl(path),
    protocols: () => ["brindle.v1", `brindle.token.${options.token()}`],
    source,
    context: options.context,
  });

  manager.onOpen(() => {
    let sent = 0;
    while (queue.length > 0 && socket.send(queue[0])) {
      queue.shift();
      sent += 1;
    }
    log.info(source, "open", { sent });
    handlers.onOpen?.();
  });
  socket.onMessage((text) => handlers.onMessage?.(text));
  manager.onRetry(() => handlers.onRetry?.());
  manager.onEnd(({ message, failed, terminal }) => {
    // An open-on-write channel (the log stream) has nobody to tell that the
    // server went away; it simply opens again on the next write.
    if (terminal || !openOnWrite) handlers.onClose?.(message, failed);
  });

  function enqueue(message: Message): void {
    if (socket.send(message)) return;
    queue.push(message);
    if (queue.length > QUEUE_LIMIT) queue.shift();
    if (openOnWrite) manager.start();
  }

  if (!openOnWrite) manager.start();
  return {
    send: (message) => socket.send(message),
    enqueue,
    isOpen: () => socket.isOpen(),
    close: () => manager.stop(),
  };
}
