// The one comment that "Request changes" sends: every pending comment with the
// place it is about, as `path:line` or `path:start-end`, and the lines it
// refers to quoted as they read in the diff, so that the agent (and the
// session that resumes) knows exactly what each remark is about.

export interface QuotedLine {
  /** "+" added, "-" removed, " " unchanged. */
  mark: "+" | "-" | " ";
  text: string;
}

export interface PendingComment {
  id: string;
  path: string;
  /** Which side the line numbers count on: the branch's ("new") or the base's ("old"). */
  side: "new" | "old";
  start: number;
  end: number;
  lines: QuotedLine[];
  body: string;
}

/** `path:line` for one line, `path:start-end` for a range. */
export function placeText(c: Pick<PendingComment, "path" | "start" | "end">): string {
  return c.start === c.end ? `${c.path}:${c.start}` : `${c.path}:${c.start}-${c.end}`;
}

/** A code fence longer than any run of backticks in the quoted text. */
function fenceFor(text: string): string {
  let longest = 0;
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  return "`".repeat(Math.max(3, longest + 1));
}

export function quoteText(lines: readonly QuotedLine[]): string {
  const body = lines.map((l) => `${l.mark}${l.text}`).join("\n");
  const fence = fenceFor(body);
  return `${fence}diff\n${body}\n${fence}`;
}

/** The comments in the order of the diff's files and lines, whatever order they were written in. */
export function ordered(comments: readonly PendingComment[], paths: readonly string[]) {
  const rank = (p: string) => {
    const i = paths.indexOf(p);
    return i < 0 ? paths.length : i;
  };
  return [...comments].sort(
    (a, b) => rank(a.path) - rank(b.path) || a.start - b.start || a.end - b.end,
  );
}

export function reviewText(comments: readonly PendingComment[], paths: readonly string[] = []) {
  const parts = ordered(comments, paths)
    .filter((c) => c.body.trim() !== "")
    .map((c) => {
      const where =
        c.side === "old"
          ? `\`${placeText(c)}\` (lines of the base, removed or changed by this branch)`
          : `\`${placeText(c)}\``;
      return `${where}\n\n${quoteText(c.lines)}\n\n${c.body.trim()}`;
    });
  if (parts.length === 0) return "";
  const head =
    parts.length === 1
      ? "Review: 1 comment on the changes."
      : `Review: ${parts.length} comments on the changes.`;
  return [head, ...parts].join("\n\n---\n\n");
}
