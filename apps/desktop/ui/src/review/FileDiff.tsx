// One changed file: its header (status, name, counts), then its diff drawn by
// react-diff-view, unified or side by side, highlighted once its grammar has
// loaded. Unchanged stretches between the hunks stay folded until asked for;
// unfolding reads the file's base version once. A click on a line number
// selects that line, a shift-click another one of the same hunk takes the
// range, and a comment written there joins the pending review.

import { DownOutlined, RightOutlined } from "@ant-design/icons";
import { Button, Input, Space, Tag, Typography } from "antd";
import { memo, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  Decoration,
  Diff,
  Hunk,
  expandFromRawCode,
  findChangeByNewLineNumber,
  findChangeByOldLineNumber,
  getChangeKey,
  getCollapsedLinesCountBetween,
  isNormal,
  markEdits,
  parseDiff,
  tokenize,
  type ChangeData,
  type HunkData,
  type HunkTokens,
} from "react-diff-view";
import { errorText } from "../api/client";
import { getSource, type ChangedFile } from "./api";
import { highlighterFor } from "./highlight";
import { placeText, type PendingComment } from "./reviewText";
import { between, placeOf, rowOf } from "./selection";
import type { ViewMode } from "./viewMode";

/** A file with more changed lines than this starts folded to its header. */
export const LARGE_FILE_LINES = 600;
/** Inline edits are marked within hunks of files up to this many changed lines. */
const MARK_EDITS_MAX_LINES = 400;

const STATUS_TAGS: Record<ChangedFile["status"], { label: string; color: string }> = {
  added: { label: "added", color: "green" },
  deleted: { label: "deleted", color: "red" },
  modified: { label: "modified", color: "default" },
  renamed: { label: "renamed", color: "blue" },
  copied: { label: "copied", color: "blue" },
  type_changed: { label: "type changed", color: "orange" },
};

interface Selection {
  hunk: HunkData;
  anchor: ChangeData;
  rows: ChangeData[];
}

interface Props {
  ticketId: number;
  file: ChangedFile;
  viewMode: ViewMode;
  comments: readonly PendingComment[];
  onAdd: (comment: PendingComment) => void;
  onRemove: (id: string) => void;
}

let nextId = 0;
const newId = () => `${Date.now().toString(36)}-${(nextId++).toString(36)}`;

/** Lines of context git gives around each change: the API asks for its default. */
const CONTEXT_LINES = 3;

/**
 * Whether a hunk of git's own runs to the end of the file: git stops the context
 * after the last change short only where the file ends.
 */
function reachesEnd(hunk: HunkData): boolean {
  let trailing = 0;
  for (let i = hunk.changes.length - 1; i >= 0 && isNormal(hunk.changes[i]); i--) trailing++;
  return trailing < CONTEXT_LINES;
}

function lineCount(text: string): number {
  if (text === "") return 0;
  const lines = text.split("\n").length;
  return text.endsWith("\n") ? lines - 1 : lines;
}

export const FileDiff = memo(function FileDiff(props: Props) {
  const { file } = props;
  const changed = (file.added ?? 0) + (file.removed ?? 0);
  const [open, setOpen] = useState(changed <= LARGE_FILE_LINES);
  const name =
    file.old_path && file.old_path !== file.path ? `${file.old_path} → ${file.path}` : file.path;
  const tag = STATUS_TAGS[file.status] ?? STATUS_TAGS.modified;

  return (
    <section className="b-review-file" data-file={file.path}>
      <button
        type="button"
        className="b-review-file-head"
        onClick={() => setOpen((v) => !v)}
        aria-expanded={open}
      >
        {open ? <DownOutlined /> : <RightOutlined />}
        <span className="b-review-file-name" title={name}>
          {name}
        </span>
        <Tag color={tag.color} style={{ marginInlineEnd: 0 }}>
          {tag.label}
        </Tag>
        {file.binary ? (
          <Tag style={{ marginInlineEnd: 0 }}>binary</Tag>
        ) : (
          <span className="b-review-counts">
            <span className="b-review-added">+{file.added ?? 0}</span>
            <span className="b-review-removed">−{file.removed ?? 0}</span>
          </span>
        )}
      </button>
      {open && <FileBody {...props} />}
    </section>
  );
});

function FileBody({ ticketId, file, viewMode, comments, onAdd, onRemove }: Props) {
  const parsed = useMemo(
    () => (file.patch ? (parseDiff(file.patch)[0] ?? null) : null),
    [file.patch],
  );
  const [hunks, setHunks] = useState<HunkData[]>(() => parsed?.hunks ?? []);
  const [source, setSource] = useState<string | null>(null);
  const [unfoldError, setUnfoldError] = useState<string | null>(null);
  // Tokens are those of the hunks (and source) they were made from; others are drawn plain.
  const [tokenized, setTokenized] = useState<{ hunks: HunkData[]; tokens: HunkTokens } | null>(
    null,
  );
  const tokens = tokenized !== null && tokenized.hunks === hunks ? tokenized.tokens : null;
  const [selection, setSelection] = useState<Selection | null>(null);

  // Highlighting waits for the grammar and runs after the plain diff is drawn.
  useEffect(() => {
    let live = true;
    if (hunks.length === 0) return;
    void highlighterFor(file.path).then((found) => {
      if (!live || found === null) return;
      const highlight = {
        highlight: (text: string, language: string) =>
          found.refractor.highlight(text, language).children,
      };
      const lines = (file.added ?? 0) + (file.removed ?? 0);
      try {
        const result = tokenize(hunks, {
          highlight: true,
          // react-diff-view reads refractor's older interface: a list of nodes.
          refractor: highlight as never,
          language: found.language,
          oldSource: source ?? undefined,
          enhancers: lines <= MARK_EDITS_MAX_LINES ? [markEdits(hunks, { type: "block" })] : [],
        });
        if (live) setTokenized({ hunks, tokens: result });
      } catch {
        // A grammar that chokes on this text leaves the file plain.
      }
    });
    return () => {
      live = false;
    };
  }, [hunks, source, file.path, file.added, file.removed]);

  if (file.binary) {
    return <div className="b-review-note">Binary file not shown.</div>;
  }
  if (parsed === null || hunks.length === 0) {
    return (
      <div className="b-review-note">
        {file.status === "renamed"
          ? "Renamed without changes."
          : "No changed lines (only the file mode changed, or it is empty)."}
      </div>
    );
  }

  const unfold = async (start: number, end: number | null) => {
    setUnfoldError(null);
    let text = source;
    try {
      if (text === null) {
        if (!file.old_blob) return;
        text = await getSource(ticketId, file.old_blob);
        setSource(text);
      }
      const last = end ?? lineCount(text) + 1;
      if (last > start)
        setHunks((current) => expandFromRawCode(current, text as string, start, last));
    } catch (error) {
      setUnfoldError(errorText(error));
    }
  };

  const select = (change: ChangeData | null, extend: boolean) => {
    if (change === null) return;
    const hunk = hunks.find((h) => h.changes.includes(change));
    if (!hunk) return;
    if (extend && selection && selection.hunk === hunk) {
      setSelection({ ...selection, rows: between(hunk.changes, selection.anchor, change) });
    } else {
      setSelection({ hunk, anchor: change, rows: [change] });
    }
  };

  const place = selection ? placeOf(file.path, file.old_path, selection.rows.map(rowOf)) : null;

  // Each pending comment shows under the last line it is about; the form under
  // the last selected line.
  const widgets: Record<string, ReactNode[]> = {};
  const put = (change: ChangeData | undefined | null, node: ReactNode) => {
    if (!change) return;
    const key = getChangeKey(change);
    (widgets[key] ??= []).push(node);
  };
  for (const c of comments) {
    const at =
      c.side === "new"
        ? findChangeByNewLineNumber(hunks, c.end)
        : findChangeByOldLineNumber(hunks, c.end);
    put(
      at,
      <div key={c.id} className="b-review-comment">
        <div className="b-review-comment-head">
          <Typography.Text code>{placeText(c)}</Typography.Text>
          <Typography.Text type="secondary">pending</Typography.Text>
          <Button size="small" type="link" onClick={() => onRemove(c.id)}>
            Remove
          </Button>
        </div>
        <div className="b-review-comment-body">{c.body}</div>
      </div>,
    );
  }
  if (selection && place) {
    put(
      selection.rows[selection.rows.length - 1],
      <CommentForm
        key="form"
        where={placeText(place)}
        onCancel={() => setSelection(null)}
        onAdd={(body) => {
          onAdd({ id: newId(), body, ...place });
          setSelection(null);
        }}
      />,
    );
  }
  const widgetElements: Record<string, ReactNode> = {};
  for (const [key, nodes] of Object.entries(widgets)) widgetElements[key] = <>{nodes}</>;

  const fold = (key: string, label: string, start: number, end: number | null) => (
    <Decoration key={key} className="b-review-fold">
      <button
        type="button"
        className="b-review-fold-button"
        onClick={() => void unfold(start, end)}
      >
        {label}
      </button>
    </Decoration>
  );

  // An added or deleted file is shown whole already.
  const canUnfold = file.old_blob !== null && file.status !== "added" && file.status !== "deleted";
  const children = (list: HunkData[]) => {
    const out: ReactNode[] = [];
    list.forEach((hunk, i) => {
      const hidden = getCollapsedLinesCountBetween(i === 0 ? null : list[i - 1], hunk);
      if (hidden > 0 && canUnfold) {
        const start = i === 0 ? 1 : list[i - 1].oldStart + list[i - 1].oldLines;
        out.push(
          fold(
            `fold-${hunk.content}-${i}`,
            `⋯ ${hidden} unchanged line${hidden === 1 ? "" : "s"}`,
            start,
            hunk.oldStart,
          ),
        );
      } else if (i === 0 || hidden > 0) {
        out.push(
          <Decoration key={`head-${hunk.content}-${i}`} className="b-review-hunk-head">
            {hunk.content}
          </Decoration>,
        );
      }
      out.push(<Hunk key={`hunk-${hunk.content}-${i}`} hunk={hunk} />);
    });
    const last = list[list.length - 1];
    if (canUnfold && last) {
      const after = last.oldStart + last.oldLines;
      // Until the base's text is read, the hunk itself may tell that nothing follows it.
      const rest = source !== null ? lineCount(source) - after + 1 : reachesEnd(last) ? 0 : null;
      if (rest === null || rest > 0) {
        out.push(
          fold(
            "fold-end",
            rest === null
              ? "⋯ the rest of the file"
              : `⋯ ${rest} unchanged line${rest === 1 ? "" : "s"}`,
            after,
            null,
          ),
        );
      }
    }
    return out as never;
  };

  return (
    <div className="b-review-body">
      {unfoldError && <div className="b-review-note b-review-error">{unfoldError}</div>}
      <Diff
        viewType={viewMode}
        diffType={parsed.type}
        hunks={hunks}
        tokens={tokens}
        widgets={widgetElements}
        selectedChanges={selection ? selection.rows.map(getChangeKey) : []}
        gutterEvents={{
          onClick: ({ change }, event) => select(change, event.shiftKey),
        }}
        className="b-review-diff"
      >
        {children}
      </Diff>
    </div>
  );
}

function CommentForm({
  where,
  onAdd,
  onCancel,
}: {
  where: string;
  onAdd: (body: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState("");
  const add = () => {
    if (text.trim() !== "") onAdd(text);
  };
  return (
    <div className="b-review-form">
      <Typography.Text type="secondary" style={{ fontSize: 12 }}>
        Comment on <Typography.Text code>{where}</Typography.Text>
      </Typography.Text>
      <Input.TextArea
        aria-label={`Comment on ${where}`}
        autoFocus
        rows={3}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) add();
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
        placeholder="What should change here? Markdown supported"
      />
      <Space>
        <Button type="primary" size="small" disabled={text.trim() === ""} onClick={add}>
          Add to review
        </Button>
        <Button size="small" onClick={onCancel}>
          Cancel
        </Button>
      </Space>
    </div>
  );
}
