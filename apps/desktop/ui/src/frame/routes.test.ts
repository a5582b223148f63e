import { describe, expect, it } from "vitest";
import { canonicalPath, parseRoute, unknownWhat, type Route } from "./routes";

const r = (tab: Route["tab"], rest: Partial<Route> = {}): Route => ({
  tab,
  openId: null,
  unknownId: false,
  prdTab: "doc",
  prdTicketId: null,
  ...rest,
});

// path, the route it means, the canonical path the address bar shows
const table: [string, Route, string][] = [
  ["/", r("worker"), "/worker"],
  ["", r("worker"), "/worker"],
  ["/nowhere/ticket/3", r("worker"), "/worker"],
  ["/index.html", r("worker"), "/worker"],
  ["/worker", r("worker"), "/worker"],
  ["/worker/", r("worker"), "/worker"],
  ["/backlog", r("backlog"), "/backlog"],
  ["/voice", r("voice"), "/voice"],
  ["/stats", r("stats"), "/stats"],
  ["/settings", r("settings"), "/settings"],
  ["/pair", r("pair"), "/pair"],
  ["/setup/extra", r("setup"), "/setup"],
  ["/worker/ticket/12", r("worker", { openId: 12 }), "/worker/ticket/12"],
  ["/backlog/ticket/007", r("backlog", { openId: 7 }), "/backlog/ticket/7"],
  ["/worker/ticket/abc", r("worker", { unknownId: true }), "/worker"],
  ["/worker/ticket", r("worker", { unknownId: true }), "/worker"],
  ["/worker/12", r("worker", { unknownId: true }), "/worker"],
  ["/worker/ticket/-1", r("worker", { unknownId: true }), "/worker"],
  ["/worker/ticket/1e3", r("worker", { unknownId: true }), "/worker"],
  ["/worker/ticket/99999999999999999999", r("worker", { unknownId: true }), "/worker"],
  ["/prds", r("prds"), "/prds"],
  ["/prds/4", r("prds", { openId: 4 }), "/prds/4/doc"],
  ["/prds/4/doc", r("prds", { openId: 4 }), "/prds/4/doc"],
  ["/prds/4/ticket", r("prds", { openId: 4, prdTab: "ticket" }), "/prds/4/ticket"],
  [
    "/prds/4/ticket/9",
    r("prds", { openId: 4, prdTab: "ticket", prdTicketId: 9 }),
    "/prds/4/ticket/9",
  ],
  [
    "/prds/4/ticket/x",
    r("prds", { openId: 4, prdTab: "ticket", unknownId: true }),
    "/prds/4/ticket",
  ],
  ["/prds/x", r("prds", { unknownId: true }), "/prds"],
];

describe("routes", () => {
  it.each(table)("%j", (path, expected, canonical) => {
    const parsed = parseRoute(path);
    expect(parsed).toEqual(expected);
    expect(canonicalPath(parsed)).toBe(canonical);
    // The canonical path means the same route, without the unreadable part.
    expect(parseRoute(canonical)).toEqual({ ...expected, unknownId: false });
  });

  it.each([
    ["/prds/x", "PRD"],
    ["/prds/4/ticket/x", "ticket"],
    ["/worker/ticket/abc", "ticket"],
    ["/backlog/nope", "ticket"],
  ])("%s reports an unknown %s", (path, what) => {
    expect(unknownWhat(parseRoute(path))).toBe(what);
  });
});
