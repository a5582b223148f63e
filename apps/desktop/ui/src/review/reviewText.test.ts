import { describe, expect, it } from "vitest";
import { reviewText, type PendingComment } from "./reviewText";
import { between, placeOf, rowOf, type Row } from "./selection";

const add = (n: number, content: string): Row => rowOf({ type: "insert", content, lineNumber: n });
const del = (n: number, content: string): Row => rowOf({ type: "delete", content, lineNumber: n });
const same = (o: number, n: number, content: string): Row =>
  rowOf({ type: "normal", content, oldLineNumber: o, newLineNumber: n });

function comment(path: string, oldPath: string | null, rows: Row[], body: string): PendingComment {
  const place = placeOf(path, oldPath, rows);
  if (place === null) throw new Error("no rows");
  return { id: `${path}:${place.start}`, body, ...place };
}

describe("the comment that Request changes sends", () => {
  // Each case: the selected rows of one file, and the text of the review.
  const cases: [string, PendingComment[], string][] = [
    [
      "one added line is path:line with the line quoted as added",
      [comment("src/pay.py", null, [add(2, "    return amount * 2")], "Do not double it.")],
      "Review: 1 comment on the changes.\n\n---\n\n`src/pay.py:2`\n\n```diff\n+    return amount * 2\n```\n\nDo not double it.",
    ],
    [
      "a range counts the branch's lines and quotes every row, removed ones too",
      [
        comment(
          "app.ts",
          null,
          [same(9, 9, "if (x) {"), del(10, "  old();"), add(10, "  next();"), add(11, "  more();")],
          "Why two calls?",
        ),
      ],
      "Review: 1 comment on the changes.\n\n---\n\n`app.ts:9-11`\n\n```diff\n if (x) {\n-  old();\n+  next();\n+  more();\n```\n\nWhy two calls?",
    ],
    [
      "removed lines alone are the base's lines, under a renamed file's old name",
      [comment("docs/handbook.md", "docs/guide.md", [del(20, "a"), del(21, "b")], "Keep these.")],
      "Review: 1 comment on the changes.\n\n---\n\n`docs/guide.md:20-21` (lines of the base, removed or changed by this branch)\n\n```diff\n-a\n-b\n```\n\nKeep these.",
    ],
    [
      "a quoted line holding a fence gets a longer fence",
      [comment("README.md", null, [add(3, "```sh")], "Close this block.")],
      "Review: 1 comment on the changes.\n\n---\n\n`README.md:3`\n\n````diff\n+```sh\n````\n\nClose this block.",
    ],
    [
      "comments follow the diff's order of files and lines; blank ones are left out",
      [
        comment("b.py", null, [add(7, "y = 2")], "Second file."),
        comment("a.py", null, [add(30, "z = 3")], "Later line."),
        comment("a.py", null, [add(4, "x = 1")], "  Earlier line.  "),
        comment("a.py", null, [add(5, "w = 0")], "   "),
      ],
      [
        "Review: 3 comments on the changes.",
        "`a.py:4`\n\n```diff\n+x = 1\n```\n\nEarlier line.",
        "`a.py:30`\n\n```diff\n+z = 3\n```\n\nLater line.",
        "`b.py:7`\n\n```diff\n+y = 2\n```\n\nSecond file.",
      ].join("\n\n---\n\n"),
    ],
    ["nothing written is nothing sent", [comment("a.py", null, [add(1, "x")], "")], ""],
  ];

  it.each(cases)("%s", (_, comments, text) => {
    expect(reviewText(comments, ["a.py", "b.py"])).toBe(text);
  });

  it("selects the rows between two clicks in either order", () => {
    const rows = [same(1, 1, "a"), del(2, "b"), add(2, "c"), same(3, 3, "d")];
    expect(between(rows, rows[3], rows[1])).toEqual(rows.slice(1));
    expect(between(rows, rows[0], rows[0])).toEqual([rows[0]]);
    expect(between(rows, rows[0], add(9, "elsewhere"))).toEqual([]);
  });
});
