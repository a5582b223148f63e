// A selection of lines in one file's diff, turned into the place a comment is
// about. A selection is a run of rows of one hunk, in the diff's own order; in
// the unified view that can hold removed and added lines together.

import type { QuotedLine, PendingComment } from "./reviewText";

export interface Row {
  type: "insert" | "delete" | "normal";
  content: string;
  oldLine: number | null;
  newLine: number | null;
}

interface ChangeLike {
  type: "insert" | "delete" | "normal";
  content: string;
  lineNumber?: number;
  oldLineNumber?: number;
  newLineNumber?: number;
}

export function rowOf(change: ChangeLike): Row {
  if (change.type === "insert")
    return {
      type: "insert",
      content: change.content,
      oldLine: null,
      newLine: change.lineNumber ?? null,
    };
  if (change.type === "delete")
    return {
      type: "delete",
      content: change.content,
      oldLine: change.lineNumber ?? null,
      newLine: null,
    };
  return {
    type: "normal",
    content: change.content,
    oldLine: change.oldLineNumber ?? null,
    newLine: change.newLineNumber ?? null,
  };
}

/** The rows from one to the other, both included, in either order. */
export function between<T>(rows: readonly T[], a: T, b: T): T[] {
  const i = rows.indexOf(a);
  const j = rows.indexOf(b);
  if (i < 0 || j < 0) return [];
  return rows.slice(Math.min(i, j), Math.max(i, j) + 1);
}

const MARKS = { insert: "+", delete: "-", normal: " " } as const;

/**
 * Where the selected rows are: the branch's line numbers when any row is on
 * the branch's side (the file as the agent will open it), else the base's,
 * under the file's old name when it was renamed.
 */
export function placeOf(
  path: string,
  oldPath: string | null,
  rows: readonly Row[],
): Pick<PendingComment, "path" | "side" | "start" | "end" | "lines"> | null {
  if (rows.length === 0) return null;
  const lines: QuotedLine[] = rows.map((r) => ({ mark: MARKS[r.type], text: r.content }));
  const onBranch = rows.flatMap((r) => (r.newLine === null ? [] : [r.newLine]));
  if (onBranch.length > 0) {
    return { path, side: "new", start: Math.min(...onBranch), end: Math.max(...onBranch), lines };
  }
  const onBase = rows.flatMap((r) => (r.oldLine === null ? [] : [r.oldLine]));
  return {
    path: oldPath ?? path,
    side: "old",
    start: Math.min(...onBase),
    end: Math.max(...onBase),
    lines,
  };
}
