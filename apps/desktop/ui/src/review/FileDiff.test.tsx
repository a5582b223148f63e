// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stubApi } from "../test/api";
import type { ChangedFile } from "./api";
import { FileDiff } from "./FileDiff";
import type { PendingComment } from "./reviewText";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// A 30-line file whose lines 5 and 25 changed: two hunks with 13 lines folded between them.
const OLD = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`);
const PATCH = [
  "diff --git a/notes.txt b/notes.txt",
  "index 1111111..2222222 100644",
  "--- a/notes.txt",
  "+++ b/notes.txt",
  "@@ -2,7 +2,7 @@",
  ...OLD.slice(1, 4).map((l) => ` ${l}`),
  "-line 5",
  "+line five",
  ...OLD.slice(5, 8).map((l) => ` ${l}`),
  "@@ -22,7 +22,7 @@",
  ...OLD.slice(21, 24).map((l) => ` ${l}`),
  "-line 25",
  "+line twenty-five",
  ...OLD.slice(25, 28).map((l) => ` ${l}`),
  "",
].join("\n");

const FILE: ChangedFile = {
  path: "notes.txt",
  old_path: null,
  status: "modified",
  similarity: null,
  added: 2,
  removed: 2,
  binary: false,
  old_blob: "1".repeat(40),
  new_blob: "2".repeat(40),
  patch: PATCH,
};

function show(onAdd = vi.fn(), comments: PendingComment[] = [], file = FILE) {
  const { container } = render(
    <App>
      <FileDiff
        ticketId={3}
        file={file}
        viewMode="unified"
        comments={comments}
        onAdd={onAdd}
        onRemove={vi.fn()}
      />
    </App>,
  );
  const rows = () => container.querySelectorAll("tr.diff-line");
  const gutter = (text: string) => {
    const row = [...rows()].find((r) => r.textContent?.includes(text));
    return row?.querySelectorAll("td.diff-gutter")[1] as HTMLElement;
  };
  return { rows, gutter };
}

describe("one file's diff", () => {
  it("folds the unchanged lines and unfolds them from the base's text", async () => {
    const calls = stubApi(() => [200, OLD.join("\n") + "\n"]);
    const { rows } = show();
    expect(rows()).toHaveLength(16);
    expect(screen.getByText("⋯ 1 unchanged line")).toBeTruthy();
    fireEvent.click(screen.getByText("⋯ 13 unchanged lines"));
    await waitFor(() => expect(rows()).toHaveLength(29));
    expect(calls.map((c) => c.path)).toEqual([`/api/tickets/3/diff/source?blob=${"1".repeat(40)}`]);
    // The source is known now: what is left after the last hunk is counted.
    expect(screen.getByText("⋯ 2 unchanged lines")).toBeTruthy();
  });

  it.each([
    // The last line changed: the hunk has no context after it.
    ["ends with a change", ["@@ -8,3 +8,3 @@", " line 8", " line 9", "-line 10", "+line ten"]],
    // Fewer than git's three lines of context after the change: the file ends there.
    [
      "ends two lines after a change",
      [
        "@@ -5,6 +5,6 @@",
        ...[5, 6, 7].map((n) => ` line ${n}`),
        "-line 8",
        "+line eight",
        " line 9",
        " line 10",
      ],
    ],
  ])("offers no rest of the file when the last hunk %s", (_, hunk) => {
    stubApi(() => [200, ""]);
    const patch = ["diff --git a/ten.txt b/ten.txt", "--- a/ten.txt", "+++ b/ten.txt", ...hunk, ""];
    const { rows } = show(vi.fn(), [], { ...FILE, path: "ten.txt", patch: patch.join("\n") });
    expect(rows().length).toBeGreaterThan(0);
    expect(screen.queryByText("⋯ the rest of the file")).toBeNull();
  });

  it("turns a click and a shift-click on line numbers into a comment on that range", async () => {
    stubApi(() => [200, ""]);
    const onAdd = vi.fn();
    const { gutter } = show(onAdd);
    fireEvent.click(gutter("line five"));
    fireEvent.click(gutter("line 7"), { shiftKey: true });
    const box = await screen.findByLabelText("Comment on notes.txt:5-7");
    fireEvent.change(box, { target: { value: "Spell them all out." } });
    fireEvent.click(screen.getByRole("button", { name: "Add to review" }));
    expect(onAdd).toHaveBeenCalledWith(
      expect.objectContaining({
        path: "notes.txt",
        side: "new",
        start: 5,
        end: 7,
        body: "Spell them all out.",
        lines: [
          { mark: "+", text: "line five" },
          { mark: " ", text: "line 6" },
          { mark: " ", text: "line 7" },
        ],
      }),
    );
  });
});
