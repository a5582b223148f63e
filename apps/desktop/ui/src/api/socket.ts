// One WebSocket at a time behind a small adapter: it opens the socket with the
// given subprotocols, hands text frames to its listeners, and reports the
// socket's open, error and close. A socket that was replaced by a newer one is
// ignored, so a late event from an old connection never reaches a listener.
// Every listener function returns its own unsubscribe.

export type Message = string | ArrayBufferLike | Blob | ArrayBufferView;

type Listener<A extends unknown[]> = (...args: A) => void;

/** A set of listeners whose `add` returns the matching unsubscribe. */
class Listeners<A extends unknown[]> {
  private readonly set = new Set<Listener<A>>();

  add(listener: Listener<A>): () => void {
    // A wrapper makes the same function subscribed twice two subscriptions,
    // each removed by its own unsubscribe.
    const entry: Listener<A> = (...args) => listener(...args);
    this.set.add(entry);
    return () => {
      this.set.delete(entry);
    };
  }

  emit(...args: A): void {
    for (const listener of [...this.set]) listener(...args);
  }
}

export class SocketAdapter {
  private socket: WebSocket | null = null;
  private readonly opened = new Listeners<[]>();
  private readonly messages = new Listeners<[string]>();
  private readonly errors = new Listeners<[]>();
  private readonly closes = new Listeners<[number, string]>();

  /**
   * Opens a new socket, replacing the current one (whose later events are
   * ignored). Throws what the WebSocket constructor throws, such as a
   * subprotocol that is not a valid token.
   */
  open(url: string, protocols: string[]): void {
    const ws = new WebSocket(url, protocols);
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    ws.onopen = () => {
      if (ws === this.socket) this.opened.emit();
    };
    ws.onmessage = (event: MessageEvent) => {
      // Binary frames have no reader on this channel yet; they are dropped.
      if (ws === this.socket && typeof event.data === "string") this.messages.emit(event.data);
    };
    ws.onerror = () => {
      if (ws === this.socket) this.errors.emit();
    };
    ws.onclose = (event: CloseEvent) => {
      if (ws !== this.socket) return;
      this.socket = null;
      this.closes.emit(event.code, event.reason);
    };
  }

  isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  isConnecting(): boolean {
    return this.socket !== null && this.socket.readyState === WebSocket.CONNECTING;
  }

  /** Sends on an open socket; reports whether it did. */
  send(message: Message): boolean {
    if (!this.isOpen()) return false;
    (this.socket as WebSocket).send(message);
    return true;
  }

  /** Closes the current socket; its close event is still reported. */
  close(): void {
    this.socket?.close();
  }

  onOpen(listener: () => void): () => void {
    return this.opened.add(listener);
  }

  onMessage(listener: (text: string) => void): () => void {
    return this.messages.add(listener);
  }

  onError(listener: () => void): () => void {
    return this.errors.add(listener);
  }

  onClose(listener: (code: number, reason: string) => void): () => void {
    return this.closes.add(listener);
  }
}

export { Listeners };
