import { describe, expect, it } from "vitest";
import type { SearchResult } from "../api/types";
import { noTagsText } from "./Filters";
import { initialState } from "./state";

const result = (total: number): SearchResult => ({
  tickets: [],
  total,
  facets: { status: [], repo_path: [], tags: [] },
});

describe("an empty tag list", () => {
  it.each<[string, Parameters<typeof noTagsText>, string]>([
    ["before the first answer", [initialState, null], "No tags yet."],
    ["on an empty backlog", [initialState, result(0)], "No tags here yet."],
    ["on tickets without tags", [initialState, result(4)], "No ticket here has a tag."],
    [
      "under a search",
      [{ ...initialState, query: "tabs" }, result(0)],
      "No tag matches these filters.",
    ],
  ])("says why %s", (_, args, text) => {
    expect(noTagsText(...args)).toBe(text);
  });
});
