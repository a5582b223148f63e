import { describe, expect, it } from "vitest";
import type { SearchResult } from "../api/types";
import { noRowsText, noTagsText } from "./Filters";
import { initialState } from "./state";

const result = (total: number, filed = total): SearchResult => ({
  tickets: [],
  total,
  facets: { status: [{ value: "ready", count: filed }], repo_path: [], tags: [] },
});

describe("an empty tag list", () => {
  it.each<[string, Parameters<typeof noTagsText>, string]>([
    ["before the first answer", [initialState, null], "No tags yet."],
    ["on an empty backlog", [initialState, result(0)], "No tags here yet."],
    ["on tickets without tags", [initialState, result(4)], "No ticket here has a tag."],
    [
      "on tickets without tags under a filter",
      [{ ...initialState, status: "all" }, result(1)],
      "No ticket here has a tag.",
    ],
    [
      "under a search",
      [{ ...initialState, query: "tabs" }, result(0)],
      "No tag matches these filters.",
    ],
  ])("says why %s", (_, args, text) => {
    expect(noTagsText(...args)).toBe(text);
  });
});

describe("an empty table", () => {
  it.each<[string, Parameters<typeof noRowsText>, string]>([
    ["before the first answer", [initialState, null], "Loading…"],
    ["on an install with no ticket", [initialState, result(0)], "No tickets yet."],
    [
      "on a backlog whose tickets were all queued",
      [initialState, result(0, 3)],
      "Nothing in the backlog: every ticket is queued or further on.",
    ],
    [
      "under a search",
      [{ ...initialState, query: "tabs" }, result(0, 3)],
      "No tickets match these filters.",
    ],
  ])("says why %s", (_, args, text) => {
    expect(noRowsText(...args)).toBe(text);
  });
});
