// @vitest-environment jsdom
// The client against a real local HTTP server: what it sends, and how it
// reads every kind of answer.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  ApiError,
  call,
  deleteTicket,
  errorText,
  listTickets,
  listTicketsIfChanged,
  request,
  requestHeaders,
  runLog,
  searchTickets,
  setUnauthorizedHandler,
} from "./client";
import { TOKEN_KEY } from "./token";

describe("errorText", () => {
  it.each<[unknown, string]>([
    [
      new ApiError(409, '{"detail":"Can\'t move to ready until #3 has started"}'),
      "Can't move to ready until #3 has started",
    ],
    [new ApiError(422, '{"detail":"priority must be 1, 2 or 3"}'), "priority must be 1, 2 or 3"],
    [new ApiError(500, "Internal Server Error"), "500: Internal Server Error"],
    [new ApiError(502, ""), "502: "],
    [new ApiError(409, '{"detail":{"loc":"x"}}'), '409: {"detail":{"loc":"x"}}'], // detail not a string
    [new ApiError(409, '{"detail":""}'), '409: {"detail":""}'], // an empty detail explains nothing
    [new ApiError(400, '["detail"]'), '400: ["detail"]'], // JSON but not an object
    [new ApiError(400, "null"), "400: null"],
    [new Error("Failed to fetch"), "Failed to fetch"],
    [new Error('x: {"detail":"inner"}'), 'x: {"detail":"inner"}'], // only the API's answers have a detail
    ["plain text", "plain text"],
    [404, "404"],
    [null, "null"],
  ])("%s → %j", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

it("keeps the status, the body and the detail of a refusal as fields", () => {
  const error = new ApiError(403, '{"detail":"only the local device may do that"}');
  expect([error.status, error.body, error.detail]).toEqual([
    403,
    '{"detail":"only the local device may do that"}',
    "only the local device may do that",
  ]);
  expect(new ApiError(500, "boom").detail).toBeNull();
});

describe("request headers", () => {
  afterEach(() => window.localStorage.clear());

  it.each<[string | null, HeadersInit | undefined, Record<string, string>]>([
    [null, undefined, { "content-type": "application/json" }],
    ["", undefined, { "content-type": "application/json" }],
    ["tok", undefined, { "content-type": "application/json", authorization: "Bearer tok" }],
    [
      "tok",
      { "content-type": "audio/wav" },
      { "content-type": "audio/wav", authorization: "Bearer tok" },
    ],
    [
      "tok",
      { Authorization: "Bearer other" },
      { "content-type": "application/json", authorization: "Bearer other" },
    ],
    [
      "tok",
      [["x-extra", "1"]],
      { "content-type": "application/json", authorization: "Bearer tok", "x-extra": "1" },
    ],
  ])("token %j with own headers %j", (token, own, expected) => {
    if (token !== null) window.localStorage.setItem(TOKEN_KEY, token);
    expect(Object.fromEntries(requestHeaders(own).entries())).toEqual(expected);
  });
});

describe("against a server", () => {
  let server: Server;
  let seen: { method: string; url: string; headers: IncomingMessage["headers"]; body: string }[];
  const answers: Record<string, [number, string, string?]> = {
    "/api/tickets": [200, '{"tickets":[],"truncated":{}}'],
    "/api/conflict": [409, '{"detail":"Being worked on — cancel it first"}'],
    "/api/crash": [500, "Internal Server Error", "text/plain"],
    "/api/broken": [200, '{"tickets": [', "application/json"],
    "/api/unauthorised": [401, '{"detail":"token refused"}'],
    "/api/runs/1/log": [200, "line one\nline two", "text/plain"],
    "/api/runs/2/log": [410, '{"detail":"This log was archived"}'],
    "/api/runs/3/log": [404, '{"detail":"no such run"}'],
    "/api/tickets/5": [204, ""],
    "/api/tickets/6": [409, '{"detail":"Being worked on — cancel it first"}'],
  };

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        seen.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers, body });
        const path = (req.url ?? "").split("?")[0];
        const [status, text, type] = answers[path] ?? [200, "{}"];
        res.writeHead(status, { "content-type": type ?? "application/json" });
        res.end(text);
      });
    });
    await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  });
  afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

  const base = () => `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const useBase = (suffix = "") => {
    seen = [];
    window.__API_BASE__ = base() + suffix;
  };
  afterEach(() => {
    window.localStorage.clear();
    setUnauthorizedHandler(null);
    delete window.__API_BASE__;
  });

  it("sends to the base without its trailing slashes, with the token", async () => {
    useBase("//");
    window.localStorage.setItem(TOKEN_KEY, "abc");
    await listTickets();
    expect(seen[0].url).toBe("/api/tickets");
    expect(seen[0].headers.authorization).toBe("Bearer abc");
    expect(seen[0].headers["content-type"]).toBe("application/json");
  });

  it("sends no authorization at all without a token", async () => {
    useBase();
    await listTickets();
    expect(seen[0].headers.authorization).toBeUndefined();
  });

  it("reads the token at every request", async () => {
    useBase();
    window.localStorage.setItem(TOKEN_KEY, "one");
    await listTickets();
    window.localStorage.setItem(TOKEN_KEY, "two");
    await listTickets();
    expect(seen.map((s) => s.headers.authorization)).toEqual(["Bearer one", "Bearer two"]);
  });

  it.each([
    ["/api/conflict", 409, "Being worked on — cancel it first"],
    ["/api/crash", 500, "500: Internal Server Error"],
  ])("%s rejects with ApiError(%i) shown as %j", async (path, status, text) => {
    useBase();
    const error = await call(path).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).status).toBe(status);
    expect(errorText(error)).toBe(text);
  });

  it("rejects an OK answer that is not JSON", async () => {
    useBase();
    await expect(call("/api/broken")).rejects.toThrow();
  });

  it("calls the unauthorised handler once per 401 and still returns the response", async () => {
    useBase();
    const handler = vi.fn();
    setUnauthorizedHandler(handler);
    const response = await request("/api/unauthorised");
    expect(response.status).toBe(401);
    expect(handler).toHaveBeenCalledTimes(1);
    await expect(call("/api/unauthorised")).rejects.toMatchObject({ status: 401 });
    expect(handler).toHaveBeenCalledTimes(2);
  });

  it("parses the poll's answer only when its body changed", async () => {
    useBase();
    const first = await listTicketsIfChanged(null);
    expect(first.list).toEqual({ tickets: [], truncated: {} });
    expect(await listTicketsIfChanged(first.body)).toEqual({ body: first.body, list: null });
    expect((await listTicketsIfChanged('{"tickets":[1]}')).list).not.toBeNull();
  });

  it("rejects when the API is down", async () => {
    window.__API_BASE__ = "http://127.0.0.1:9"; // the discard port: nothing listens
    await expect(listTickets()).rejects.toThrow();
  });

  it.each([
    [1, { text: "line one\nline two", archived: false }],
    [2, { text: "This log was archived", archived: true }],
    [3, { text: "", archived: false }],
  ])("run log %i", async (id, expected) => {
    useBase();
    expect(await runLog(id)).toEqual(expected);
  });

  it("deletes without reading a body and reports a refusal", async () => {
    useBase();
    await expect(deleteTicket(5)).resolves.toBeUndefined();
    expect(seen[0].method).toBe("DELETE");
    await expect(deleteTicket(6)).rejects.toMatchObject({ status: 409 });
  });

  it.each([
    [{}, ""],
    [{ q: "auth" }, "q=auth"],
    [{ q: "", tags: ["a", "b"] }, "tags=a&tags=b"],
    [
      { status: "backlog", repoPath: "/r", limit: 200, offset: 0 },
      "status=backlog&repo_path=%2Fr&limit=200",
    ],
    [{ offset: 400, order: "created" as const, desc: false }, "offset=400&order=created"],
    [{ order: "id" as const, desc: true }, "order=id&desc=true"],
  ])("search %j sends ?%s", async (q, qs) => {
    useBase();
    await searchTickets(q);
    // An empty query leaves a bare "?", which fetch drops.
    expect(seen[0].url).toBe(qs ? `/api/tickets/search?${qs}` : "/api/tickets/search");
  });
});
