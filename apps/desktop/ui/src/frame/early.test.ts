// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { request, setUnauthorizedHandler } from "../api/client";
import { setToken } from "../api/token";
import { askEarly, earlyAnswered, peekEarly, takeEarly } from "./early";

afterEach(() => {
  vi.unstubAllGlobals();
  setUnauthorizedHandler(null);
  setToken("");
  takeEarly();
});

/** A fetch answering every path with `status` and an empty JSON list or record. */
function answering(status: number) {
  const paths: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      paths.push(new URL(url, "http://board").pathname);
      return new Response(JSON.stringify({ tickets: [], truncated: {} }), { status });
    }),
  );
  return paths;
}

describe("the start-up's early requests", () => {
  it.each([
    ["with a token, the onboarding record too", "secret", ["/api/onboarding"]],
    ["without one, as the frame does", "", []],
  ])("are sent at once: %s", async (_, token, more) => {
    setToken(token);
    const paths = answering(200);
    askEarly();
    expect(paths.sort()).toEqual(["/api/agents", "/api/features", ...more, "/api/tickets"]);
    const early = takeEarly()!;
    expect(await early.tickets).toEqual({
      body: expect.any(String),
      list: { tickets: [], truncated: {} },
    });
    expect(early.onboarding === null).toBe(!token);
  });

  it("are taken once", () => {
    answering(200);
    askEarly();
    expect(takeEarly()).not.toBeNull();
    expect(takeEarly()).toBeNull();
  });

  it("keep a refusal that came before the frame's handler, and leave later ones to it", async () => {
    setToken("refused");
    answering(401);
    askEarly();
    const early = takeEarly()!;
    await early.tickets.catch(() => undefined);
    expect(early.refused).toBe(true);

    const frame = vi.fn();
    setUnauthorizedHandler(frame);
    await request("/api/tickets");
    expect(frame).toHaveBeenCalledTimes(1);
  });

  it("are seen by the first render once in, and not waited for past the deadline", async () => {
    setToken("secret");
    let answer: () => void = () => undefined;
    const held = new Promise<void>((done) => (answer = done));
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        const path = new URL(url, "http://board").pathname;
        if (path === "/api/onboarding") await held;
        const body =
          path === "/api/tickets" ? { tickets: [], truncated: {} } : { completed_at: "x" };
        return new Response(JSON.stringify(body), { status: 200 });
      }),
    );
    askEarly();
    // The onboarding record is held back: the deadline ends the wait without it.
    await earlyAnswered(20);
    expect(peekEarly().tickets?.list).toEqual({ tickets: [], truncated: {} });
    expect(peekEarly().onboarding).toBeUndefined();
    answer();
    await earlyAnswered(60_000);
    expect(peekEarly().onboarding).toEqual({ completed_at: "x" });
    // Peeking leaves the answers for the frame to take.
    expect(takeEarly()).not.toBeNull();
    expect(peekEarly()).toEqual({});
  });
});
