// @vitest-environment jsdom
// The socket adapter against a real local WebSocket server.
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, expect, it } from "vitest";
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as ServerSocket } from "ws";
import { SocketAdapter } from "./socket";

let wss: WebSocketServer;
let url: string;
const clients: ServerSocket[] = [];
const realWebSocket = globalThis.WebSocket;

async function until(check: () => boolean): Promise<void> {
  const deadline = performance.now() + 5_000;
  while (!check()) {
    if (performance.now() > deadline) throw new Error("timed out waiting for the sockets");
    await new Promise((r) => setImmediate(r));
  }
}

beforeEach(async () => {
  globalThis.WebSocket = NodeWebSocket as unknown as typeof WebSocket;
  wss = new WebSocketServer({ port: 0, host: "127.0.0.1" });
  wss.on("connection", (ws) => clients.push(ws));
  await new Promise<void>((ok) => wss.once("listening", ok));
  url = `ws://127.0.0.1:${(wss.address() as AddressInfo).port}/`;
});

afterEach(async () => {
  globalThis.WebSocket = realWebSocket;
  for (const c of clients.splice(0)) c.terminate();
  await new Promise<void>((ok) => wss.close(() => ok()));
});

it("stops calling a listener once it unsubscribed, and keeps calling the others", async () => {
  const adapter = new SocketAdapter();
  const heard: string[] = [];
  const stop = adapter.onMessage((t) => heard.push(`a:${t}`));
  adapter.onMessage((t) => heard.push(`b:${t}`));
  adapter.open(url, []);
  await until(() => adapter.isOpen());
  clients[0].send("one");
  await until(() => heard.length === 2);
  stop();
  stop(); // a second unsubscribe changes nothing
  clients[0].send("two");
  await until(() => heard.length === 3);
  expect(heard).toEqual(["a:one", "b:one", "b:two"]);
  adapter.close();
});

it("ignores every event of a socket that a newer one replaced", async () => {
  const adapter = new SocketAdapter();
  const events: string[] = [];
  adapter.onOpen(() => events.push("open"));
  adapter.onMessage((t) => events.push(t));
  adapter.onClose((code) => events.push(`close ${code}`));
  adapter.open(url, []);
  await until(() => adapter.isOpen() && clients.length === 1);
  adapter.open(url, []);
  await until(() => adapter.isOpen() && clients.length === 2);
  clients[0].send("from the old socket");
  clients[0].close(4000);
  clients[1].send("from the new one");
  await until(() => events.includes("from the new one"));
  clients[1].close(4001);
  await until(() => events.some((e) => e.startsWith("close")));
  expect(events).toEqual(["open", "open", "from the new one", "close 4001"]);
});

it("sends only on an open socket", async () => {
  const adapter = new SocketAdapter();
  expect(adapter.send("early")).toBe(false);
  adapter.open(url, []);
  expect(adapter.isConnecting()).toBe(true);
  expect(adapter.send("early")).toBe(false);
  await until(() => adapter.isOpen());
  expect(adapter.send("now")).toBe(true);
  adapter.close();
});
