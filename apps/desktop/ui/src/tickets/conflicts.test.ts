import { describe, expect, it } from "vitest";
import { conflictText, conflictsOf } from "./conflicts";

describe("conflicts", () => {
  it.each([
    [
      { ticket: 12, ref: "brindle/12-header", files: ["src/app.py"] },
      "conflicts with #12 in src/app.py",
    ],
    // The base is named by its branch.
    [{ ticket: null, ref: "main", files: ["README.md"] }, "conflicts with main in README.md"],
    [{ ticket: 3, ref: "b", files: ["a.py", "b.py"] }, "conflicts with #3 in a.py and 1 more file"],
    [
      { ticket: 3, ref: "b", files: ["a.py", "b.py", "c.py"] },
      "conflicts with #3 in a.py and 2 more files",
    ],
    [{ ticket: 3, ref: "b", files: [] }, "conflicts with #3"],
  ])("%o reads %s", (conflict, text) => {
    expect(conflictText(conflict)).toBe(text);
  });

  it("reads only well-formed entries", () => {
    const good = { ticket: 1, ref: "b", files: ["x"] };
    expect(
      conflictsOf({
        conflicts: [good, null, { ticket: "1", ref: "b", files: [] }, { ticket: null, ref: 2 }],
      } as never),
    ).toEqual([good]);
    expect(conflictsOf({ conflicts: "none" } as never)).toEqual([]);
    expect(conflictsOf({})).toEqual([]);
  });
});
