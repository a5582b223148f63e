// The one small client every screen uses to talk to the backend: a request
// wrapper that adds the token, a JSON call that turns failures into ApiError,
// errorText for showing them, and the table of named operations.

import { apiBase } from "./base";
import { getToken } from "./token";
import type {
  Agent,
  Features,
  Json,
  NewTicket,
  Onboarding,
  PrdQuery,
  RunLog,
  SearchQuery,
  TagCount,
  SearchResult,
  TicketDetail,
  TicketList,
} from "./types";
import type { Ticket } from "../tickets/model";

/** The server's own explanation in a JSON body: a non-empty string `detail`. */
function detailOf(body: string): string | null {
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
      const detail = (parsed as { detail?: unknown }).detail;
      // An empty detail would show an empty message; the full text says more.
      if (typeof detail === "string" && detail !== "") return detail;
    }
  } catch {
    // Not JSON: there is no detail, and the body is the explanation.
  }
  return null;
}

/**
 * A response that was not OK: its status, its body, and the server's `detail`
 * when the body carries one. The message is "{status}: {body text}".
 */
export class ApiError extends Error {
  readonly status: number;
  readonly body: string;
  readonly detail: string | null;

  constructor(status: number, body: string) {
    super(`${status}: ${body}`);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
    this.detail = detailOf(body);
  }
}

type UnauthorizedHandler = () => void;
let onUnauthorized: UnauthorizedHandler | null = null;

/** Replaces the callback that runs on every 401 response. */
export function setUnauthorizedHandler(handler: UnauthorizedHandler | null): void {
  onUnauthorized = handler;
}

/**
 * The headers of a request: JSON content type, then the bearer token when one
 * is stored, then the caller's own headers, which win.
 */
export function requestHeaders(own?: HeadersInit): Headers {
  const headers = new Headers({ "content-type": "application/json" });
  const token = getToken();
  if (token) headers.set("authorization", `Bearer ${token}`);
  if (own) new Headers(own).forEach((value, name) => headers.set(name, value));
  return headers;
}

/** Fetches base + path with the token. A 401 is reported and still returned. */
export async function request(path: string, options: RequestInit = {}): Promise<Response> {
  const response = await fetch(apiBase() + path, {
    ...options,
    headers: requestHeaders(options.headers),
  });
  if (response.status === 401) onUnauthorized?.();
  return response;
}

async function failure(response: Response): Promise<ApiError> {
  let body = "";
  try {
    body = await response.text();
  } catch {
    // A body that cannot be read still leaves the status to report.
  }
  return new ApiError(response.status, body);
}

/** A request whose non-OK answer throws ApiError and whose OK answer is JSON. */
export async function call<T>(path: string, options: RequestInit = {}): Promise<T> {
  const response = await request(path, options);
  if (!response.ok) throw await failure(response);
  return (await response.json()) as T;
}

/**
 * The text to show for a failure: the server's `detail` when the API gave one
 * (FastAPI-style refusals), otherwise the error's whole message.
 */
export function errorText(error: unknown): string {
  if (error instanceof ApiError && error.detail !== null) return error.detail;
  return error instanceof Error ? error.message : String(error);
}

function json(method: string, body?: unknown): RequestInit {
  return body === undefined ? { method } : { method, body: JSON.stringify(body) };
}

function query(params: [string, string | number | undefined][]): string {
  const search = new URLSearchParams();
  for (const [name, value] of params) {
    if (value !== undefined) search.append(name, String(value));
  }
  return search.toString();
}

export function listTickets(prdId?: number): Promise<TicketList> {
  return call(prdId === undefined ? "/api/tickets" : `/api/tickets?prd_id=${prdId}`);
}

/**
 * The ticket list for the frame's poll, which asks every three seconds and
 * mostly hears the same answer: when the body is exactly the one given, it is
 * not parsed again and `list` is null. Errors are those of `call`.
 */
export async function listTicketsIfChanged(
  previousBody: string | null,
): Promise<{ body: string; list: TicketList | null }> {
  const response = await request("/api/tickets");
  const body = await response.text();
  if (!response.ok) throw new ApiError(response.status, body);
  if (body === previousBody) return { body, list: null };
  return { body, list: JSON.parse(body) as TicketList };
}

export function searchTickets(q: SearchQuery): Promise<SearchResult> {
  const params: [string, string | number | undefined][] = [];
  if (q.q) params.push(["q", q.q]);
  for (const tag of q.tags ?? []) params.push(["tags", tag]);
  params.push(["status", q.status], ["repo_path", q.repoPath], ["limit", q.limit]);
  if (q.offset) params.push(["offset", q.offset]);
  params.push(["order", q.order]);
  if (q.desc) params.push(["desc", "true"]);
  return call(`/api/tickets/search?${query(params)}`);
}

export const tags = (): Promise<TagCount[]> => call("/api/tags");
export const features = (): Promise<Features> => call("/api/features");

export const PRD_PAGE_SIZE = 20;

export function listPrds(f: PrdQuery): Promise<Json> {
  return call(
    `/api/prds?${query([
      ["sort", f.sort],
      ["limit", PRD_PAGE_SIZE],
      ["offset", (f.page - 1) * PRD_PAGE_SIZE],
      ["status", f.status === "all" ? undefined : f.status],
      ["repo_path", f.repo === "all" ? undefined : f.repo],
    ])}`,
  );
}

export const getPrd = (id: number): Promise<Json> => call(`/api/prds/${id}`);
export const getTicket = (id: number): Promise<TicketDetail> => call(`/api/tickets/${id}`);
export const createTicket = (t: NewTicket): Promise<Ticket> =>
  call("/api/tickets", json("POST", t));
export const patchTicket = (id: number, p: Partial<TicketDetail>): Promise<Ticket> =>
  call(`/api/tickets/${id}`, json("PATCH", p));
export const patchPrd = (id: number, p: Json): Promise<Json> =>
  call(`/api/prds/${id}`, json("PATCH", p));
export const cancelTicket = (id: number): Promise<Ticket> =>
  call(`/api/tickets/${id}/cancel`, json("POST"));

export async function deleteTicket(id: number): Promise<void> {
  const response = await request(`/api/tickets/${id}`, { method: "DELETE" });
  if (!response.ok) throw await failure(response);
}

export const setDependencies = (id: number, ids: number[]): Promise<Json> =>
  call(`/api/tickets/${id}/dependencies`, json("PUT", { depends_on: ids }));
export const addComment = (id: number, text: string): Promise<Json> =>
  call(`/api/tickets/${id}/comments`, json("POST", { body: text, author: "user" }));

/** A run's log; 410 means archived, with the API's explanation as the text. */
export async function runLog(runId: number): Promise<RunLog> {
  const response = await request(`/api/runs/${runId}/log`);
  if (response.status === 410) {
    return { text: errorText(await failure(response)), archived: true };
  }
  if (!response.ok) return { text: "", archived: false };
  return { text: await response.text(), archived: false };
}

export const voiceHistory = (before?: string | number, limit?: number): Promise<Json> => {
  const q = query([
    ["before", before],
    ["limit", limit],
  ]);
  return call(q ? `/api/voice/history?${q}` : "/api/voice/history");
};

export const transcribe = (wav: Blob | ArrayBuffer, signal?: AbortSignal): Promise<Json> =>
  call("/api/voice/transcribe", {
    method: "POST",
    headers: { "content-type": "audio/wav" },
    body: wav,
    signal,
  });

export async function speak(text: string): Promise<ArrayBuffer> {
  const response = await request("/api/voice/speak", json("POST", { text }));
  if (!response.ok) throw await failure(response);
  return response.arrayBuffer();
}

export const clearVoiceHistory = (): Promise<Json> => call("/api/voice/history", json("DELETE"));
export const repos = (): Promise<Json> => call("/api/repos");
export const agents = (): Promise<Agent[]> => call("/api/agents");
export const stats = (): Promise<Json> => call("/api/stats");
export const getSettings = (): Promise<Json> => call("/api/settings");
/** Sends the settings that changed; the backend merges them and answers the whole object. */
export const putSettings = (s: Json): Promise<Json> => call("/api/settings", json("PUT", s));
export const getOpenAiKey = (): Promise<Json> => call("/api/settings/openai-key");
export const putOpenAiKey = (k: string): Promise<Json> =>
  call("/api/settings/openai-key", json("PUT", { api_key: k }));
export const pairStart = (): Promise<Json> => call("/api/pair/start", json("POST"));
export const pairRedeem = (code: string, name: string): Promise<Json> =>
  call("/api/pair/redeem", json("POST", { code, device_name: name }));
export const preflight = (): Promise<Json> => call("/api/preflight");
export const preflightNetwork = (): Promise<Json> => call("/api/preflight/network");
export const registerClaudeMcp = (): Promise<Json> =>
  call("/api/preflight/claude-mcp", json("POST"));
export const onboarding = (): Promise<Onboarding> => call("/api/onboarding");
export const completeOnboarding = (): Promise<Onboarding> =>
  call("/api/onboarding/complete", json("POST"));
export const devices = (): Promise<Json> => call("/api/devices");
/** Who this browser is to the API: the local device, or a paired one. */
export const thisDevice = (): Promise<Json> => call("/api/device");
export const tunnelStatus = (): Promise<Json> => call("/api/pair/tunnel");
export const revokeDevice = (id: number | string): Promise<Json> =>
  call(`/api/devices/${encodeURIComponent(id)}`, json("DELETE"));
export const dismissDevice = (id: number | string): Promise<Json> =>
  call(`/api/devices/${encodeURIComponent(id)}/dismiss`, json("POST"));
