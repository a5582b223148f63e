// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { apiBase, apiHost, wsUrl } from "./base";

afterEach(() => {
  delete window.__API_BASE__;
});

describe("API base", () => {
  it.each<[unknown, string]>([
    [undefined, ""], // a plain browser: the page's own origin
    [42, ""], // not a string
    [null, ""],
    [{ href: "http://x" }, ""],
    ["http://127.0.0.1:8123", "http://127.0.0.1:8123"],
    ["http://127.0.0.1:8123/", "http://127.0.0.1:8123"],
    ["http://127.0.0.1:8123///", "http://127.0.0.1:8123"],
    ["", ""],
  ])("%j reads as %j", (value, base) => {
    if (value !== undefined) window.__API_BASE__ = value;
    expect(apiBase()).toBe(base);
  });

  it("is read at every use, never cached", () => {
    window.__API_BASE__ = "http://127.0.0.1:1";
    expect(apiBase()).toBe("http://127.0.0.1:1");
    window.__API_BASE__ = "http://127.0.0.1:2";
    expect(apiBase()).toBe("http://127.0.0.1:2");
  });

  it.each<[unknown, string, string]>([
    ["http://127.0.0.1:8123/", "ws://127.0.0.1:8123/api/ws/logs", "127.0.0.1:8123"],
    ["https://brindle.example.net", "wss://brindle.example.net/api/ws/logs", "brindle.example.net"],
    // Without a base the page's own address decides (jsdom serves http://localhost:3000).
    [undefined, `ws://${window.location.host}/api/ws/logs`, window.location.host],
  ])("base %j gives socket %s", (value, url, host) => {
    if (value !== undefined) window.__API_BASE__ = value;
    expect(wsUrl("/api/ws/logs")).toBe(url);
    expect(apiHost()).toBe(host);
  });
});
