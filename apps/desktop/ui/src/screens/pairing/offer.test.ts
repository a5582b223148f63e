// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { isLoopback, pairLink, readOffer } from "./offer";

afterEach(() => {
  delete window.__API_BASE__;
});

describe("the pairing link", () => {
  const offer = (over: Record<string, unknown>) =>
    readOffer({ code: "AB 12", expires_at: "2026-03-20T10:00:00Z", ...over })!;

  it.each<[string, Record<string, unknown>, string | undefined, string, string]>([
    [
      "the public address",
      { public_url: "https://x.example/" },
      undefined,
      "https://x.example",
      "https://x.example/pair?code=AB%2012",
    ],
    [
      "the API's own link",
      { public_url: "https://x.example", pair_url: "https://x.example/pair?code=AB12" },
      undefined,
      "https://x.example",
      "https://x.example/pair?code=AB12",
    ],
    [
      "the API base inside the desktop app",
      {},
      "http://127.0.0.1:8710/",
      "http://127.0.0.1:8710",
      "http://127.0.0.1:8710/pair?code=AB%2012",
    ],
    [
      "this computer on the local network, while phones there are let in",
      { lan_url: "http://192.168.1.5:8710", pair_url: "http://192.168.1.5:8710/pair?code=AB12" },
      "http://127.0.0.1:8710/",
      "http://192.168.1.5:8710",
      "http://192.168.1.5:8710/pair?code=AB12",
    ],
    [
      "the page's origin in a browser",
      {},
      undefined,
      "http://192.168.1.5:8710",
      "http://192.168.1.5:8710/pair?code=AB%2012",
    ],
  ])("points at %s", (_, over, base, expectedBase, link) => {
    if (base !== undefined) window.__API_BASE__ = base;
    expect(pairLink(offer(over), "http://192.168.1.5:8710")).toEqual({ base: expectedBase, link });
  });

  it.each([
    ["http://127.0.0.1:8710", true],
    ["http://localhost:8710", true],
    ["http://[::1]:8710", true],
    ["http://192.168.1.5:8710", false],
    ["https://x.example", false],
  ])("tells a loopback address (%s) from one a phone can reach", (base, loopback) => {
    expect(isLoopback(base)).toBe(loopback);
  });

  it("reads no offer without a code, and an unreadable expiry as expired", () => {
    expect(readOffer({ expires_at: "2026-03-20T10:00:00Z" })).toBeNull();
    expect(readOffer(null)).toBeNull();
    expect(readOffer({ code: "X", expires_at: "soon" })?.expiresAt).toBe(0);
  });
});
