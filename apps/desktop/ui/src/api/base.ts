// Where the API lives. Inside the desktop shell the page-load script sets
// `window.__API_BASE__` before any of our code runs; in an ordinary browser the
// global is absent and the page talks to its own origin. The global is read at
// every use and never cached, so a value handed over late still takes effect.

declare global {
  interface Window {
    __API_BASE__?: unknown;
  }
}

/** The API base with every trailing "/" removed, or "" for the page's own origin. */
export function apiBase(): string {
  const raw = typeof window === "undefined" ? undefined : window.__API_BASE__;
  if (typeof raw !== "string") return "";
  return raw.replace(/\/+$/, "");
}

/** The WebSocket address of an API path such as "/api/ws/logs". */
export function wsUrl(path: string): string {
  const base = apiBase();
  if (base) return base.replace(/^http/, "ws") + path;
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}${path}`;
}

/** The host named in log records: the base's host, or the page's own. */
export function apiHost(): string {
  const base = apiBase();
  if (base) {
    try {
      return new URL(base).host;
    } catch {
      return base;
    }
  }
  return window.location.host;
}
