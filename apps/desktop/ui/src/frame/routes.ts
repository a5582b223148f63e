// The board's address-bar routes: which tab is shown and what is open in it.
// Parsing is total: every path means some route, and the canonical path of
// that route is what the address bar shows after load.

export const TABS = [
  "backlog",
  "worker",
  "prds",
  "voice",
  "stats",
  "settings",
  "pair",
  "setup",
] as const;
export type Tab = (typeof TABS)[number];
export type PrdTab = "doc" | "ticket";
export type ListTab = "backlog" | "worker";

export interface Route {
  tab: Tab;
  /** The ticket (backlog, worker) or PRD (prds) that is open. */
  openId: number | null;
  /** The path named an item whose number could not be read. */
  unknownId: boolean;
  prdTab: PrdTab;
  /** The ticket opened inside a PRD's tickets tab. */
  prdTicketId: number | null;
}

export function route(tab: Tab, rest: Partial<Omit<Route, "tab">> = {}): Route {
  return { tab, openId: null, unknownId: false, prdTab: "doc", prdTicketId: null, ...rest };
}

function isTab(value: string | undefined): value is Tab {
  return value !== undefined && (TABS as readonly string[]).includes(value);
}

/** A route number: plain decimal digits that fit a safe integer. */
function number(segment: string | undefined): number | null {
  if (segment === undefined || !/^\d+$/.test(segment)) return null;
  const n = Number(segment);
  return Number.isSafeInteger(n) ? n : null;
}

export function parseRoute(pathname: string): Route {
  const segments = pathname.split("/").filter((s) => s !== "");
  const [first, second, third, fourth] = segments;
  if (!isTab(first)) return route("worker");

  if (first === "backlog" || first === "worker") {
    if (second === undefined) return route(first);
    const id = second === "ticket" ? number(third) : null;
    return id === null ? route(first, { unknownId: true }) : route(first, { openId: id });
  }

  if (first === "prds") {
    if (second === undefined) return route("prds");
    const prd = number(second);
    if (prd === null) return route("prds", { unknownId: true });
    if (third !== "ticket") return route("prds", { openId: prd });
    if (fourth === undefined) return route("prds", { openId: prd, prdTab: "ticket" });
    const ticket = number(fourth);
    return ticket === null
      ? route("prds", { openId: prd, prdTab: "ticket", unknownId: true })
      : route("prds", { openId: prd, prdTab: "ticket", prdTicketId: ticket });
  }

  return route(first);
}

export function canonicalPath(r: Route): string {
  if (r.tab === "prds") {
    if (r.openId === null) return "/prds";
    const base = `/prds/${r.openId}/${r.prdTab}`;
    return r.prdTab === "ticket" && r.prdTicketId !== null ? `${base}/${r.prdTicketId}` : base;
  }
  if ((r.tab === "backlog" || r.tab === "worker") && r.openId !== null) {
    return `/${r.tab}/ticket/${r.openId}`;
  }
  return `/${r.tab}`;
}

/** What an unreadable item in the path was: a PRD on the PRD list, else a ticket. */
export function unknownWhat(r: Route): "PRD" | "ticket" {
  return r.tab === "prds" && r.openId === null ? "PRD" : "ticket";
}

/** The list tab a ticket opens on: the backlog keeps it, every other tab uses the board. */
export function listTab(tab: Tab): ListTab {
  return tab === "backlog" ? "backlog" : "worker";
}
