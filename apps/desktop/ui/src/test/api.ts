// A stand-in for the backend's HTTP API in component tests (jsdom has no
// server to reach): each request is recorded and answered by the test's own
// function, which may hold an answer back to keep a save "running".

import { vi } from "vitest";

export interface Call {
  method: string;
  /** The path and query, as the client asked for them. */
  path: string;
  body: unknown;
}

/** A status and a JSON body (a string body is sent as it is). */
export type Answer = [number, unknown];

/** Installs the stand-in as `fetch`; returns the calls it receives, in order. */
export function stubApi(answer: (call: Call) => Answer | Promise<Answer>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const address = new URL(String(url), "http://board.test");
      const call: Call = {
        method: init.method ?? "GET",
        path: address.pathname + address.search,
        body: typeof init.body === "string" ? (JSON.parse(init.body) as unknown) : undefined,
      };
      calls.push(call);
      const [status, body] = await answer(call);
      if (status === 204) return new Response(null, { status });
      return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
    }),
  );
  return calls;
}

/** An answer the test gives later: `promise` for the stand-in, `give` to send it. */
export function held(): {
  promise: Promise<Answer>;
  give: (status: number, body: unknown) => void;
} {
  let give: (status: number, body: unknown) => void = () => undefined;
  const promise = new Promise<Answer>((resolve) => {
    give = (status, body) => resolve([status, body]);
  });
  return { promise, give };
}

/** The calls that changed something (anything but GET). */
export const writes = (calls: Call[]): Call[] => calls.filter((c) => c.method !== "GET");
