import { describe, expect, it, vi } from "vitest";
import { ApiError, searchTickets } from "../api/client";
import { bulkText } from "./Backlog";
import {
  backlogReducer,
  initialState,
  searchFor,
  type BacklogAction,
  type BacklogState,
} from "./state";

const after = (actions: BacklogAction[], from: BacklogState = initialState) =>
  actions.reduce(backlogReducer, from);

const on3 = after([{ type: "page", page: 3, pageSize: 200 }]);

describe("backlog state", () => {
  // Every filter change lands on page 1; paging itself does not.
  it.each<[string, BacklogAction, number]>([
    ["a new query", { type: "query", query: " auth " }, 1],
    ["the same query again", { type: "query", query: "" }, 3],
    ["a tag", { type: "toggleTag", tag: "ui" }, 1],
    ["a repository", { type: "repo", repo: "/code/app" }, 1],
    ["a status", { type: "status", status: "all" }, 1],
    ["a sort", { type: "sort", sort: { order: "created", desc: false } }, 1],
    ["a new page size", { type: "page", page: 3, pageSize: 50 }, 1],
    ["another page", { type: "page", page: 4, pageSize: 200 }, 4],
    ["a reload", { type: "reload" }, 3],
  ])("%s from page 3 goes to page %i", (_, action, page) => {
    expect(backlogReducer(on3, action).page).toBe(page);
  });
});

describe("backlog search", () => {
  // The parameters sent for a state, as the address of the request.
  it.each<[string, BacklogAction[], string]>([
    ["the first load", [], "status=backlog&limit=200&order=id&desc=true"],
    [
      "a typed query: relevance, no order",
      [{ type: "query", query: "auth" }],
      "q=auth&status=backlog&limit=200",
    ],
    [
      "sorting by age",
      [{ type: "sort", sort: { order: "created", desc: false } }],
      "status=backlog&limit=200&order=created",
    ],
    [
      "a query with an explicit sort",
      [
        { type: "query", query: "auth" },
        { type: "sort", sort: { order: "priority", desc: true } },
      ],
      "q=auth&status=backlog&limit=200&order=priority&desc=true",
    ],
    [
      "clearing the sort with an empty query",
      [
        { type: "sort", sort: { order: "created", desc: false } },
        { type: "sort", sort: null },
      ],
      "status=backlog&limit=200&order=id&desc=true",
    ],
    [
      "tags, repository, any status, page 2 of 50",
      [
        { type: "toggleTag", tag: "ui" },
        { type: "toggleTag", tag: "a b" },
        { type: "repo", repo: "/code/app" },
        { type: "status", status: "all" },
        { type: "page", page: 1, pageSize: 50 },
        { type: "page", page: 2, pageSize: 50 },
      ],
      "tags=ui&tags=a+b&repo_path=%2Fcode%2Fapp&limit=50&offset=50&order=id&desc=true",
    ],
  ])("%s", async (_, actions, expected) => {
    const fetch = vi.fn(async () => new Response("{}"));
    vi.stubGlobal("fetch", fetch);
    try {
      await searchTickets(searchFor(after(actions)));
      const url = String((fetch.mock.calls[0] as unknown[])[0]);
      expect(url).toBe(`/api/tickets/search?${expected}`);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("bulk result", () => {
  it.each<[string, string, number, unknown[], string]>([
    ["all queued", "Queued", 3, [], "Queued 3 tickets"],
    ["one re-ranked", "Re-ranked", 1, [], "Re-ranked 1 ticket"],
    [
      "one of three refused",
      "Queued",
      3,
      [new ApiError(409, '{"detail": "Can\'t move to ready until #3 has started"}')],
      "1 of 3 failed: Can't move to ready until #3 has started",
    ],
  ])("%s", (_, verb, n, failures, text) => {
    expect(bulkText(verb, n, failures)).toBe(text);
  });
});
