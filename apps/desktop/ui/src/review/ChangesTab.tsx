// The drawer's Changes tab: what the ticket's branch changes against the
// branch it was cut from, file by file, with the pending review above it.
// Loaded on demand (with the diff viewer and the highlighter) the first time
// the tab is opened, so the drawer and the board never pay for it.

import { Alert, App, Button, Empty, Segmented, Space, Spin, Typography } from "antd";
import { useCallback, useEffect, useMemo, useState } from "react";
import "react-diff-view/style/index.css";
import { addComment, errorText, patchTicket } from "../api/client";
import type { TicketDetail } from "../api/types";
import type { DrawerActions } from "../drawer/TicketDrawer";
import { takeChanges, type Changes } from "./api";
import { useDoneChoice } from "./done";
import { FileDiff } from "./FileDiff";
import { usePending } from "./pending";
import { placeText, reviewText, type PendingComment } from "./reviewText";
import { useViewMode } from "./viewMode";
import "./review.css";

/** Files drawn before the first paint; the rest follow a few at a time while the browser is idle. */
const FIRST_FILES = 3;
const FILES_PER_STEP = 4;

export interface ChangesTabProps {
  ticket: TicketDetail;
  actions: DrawerActions;
  onChanged: () => void;
  narrow: boolean;
}

type Load =
  { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; changes: Changes };

/** Draws the files in steps, so the first one paints at once however many there are. */
function useProgressive(total: number, key: string): number {
  const first = Math.min(total, FIRST_FILES);
  const [state, setState] = useState({ key, shown: first });
  // Another diff (a new run) starts again from its first files.
  if (state.key !== key) setState({ key, shown: first });
  const shown = state.key === key ? state.shown : first;
  useEffect(() => {
    if (shown >= total) return;
    const step = () =>
      setState((s) =>
        s.key === key ? { key, shown: Math.min(total, s.shown + FILES_PER_STEP) } : s,
      );
    if (typeof window.requestIdleCallback === "function") {
      const handle = window.requestIdleCallback(step, { timeout: 200 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = setTimeout(step, 16);
    return () => clearTimeout(timer);
  }, [shown, total, key]);
  return shown;
}

export default function ChangesTab({ ticket, actions, onChanged, narrow }: ChangesTabProps) {
  const { message } = App.useApp();
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [viewMode, setViewMode] = useViewMode();
  const [pending, setPending] = usePending(ticket.id);
  const [sending, setSending] = useState(false);
  const chooseDone = useDoneChoice();

  // Read again when the branch changes under the ticket: a new run, a merge.
  useEffect(() => {
    let live = true;
    takeChanges(ticket.id).then(
      (changes) => live && setLoad({ state: "ready", changes }),
      (error: unknown) => live && setLoad({ state: "failed", error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [ticket.id, ticket.branch, ticket.status, ticket.updated_at]);

  const changes = load.state === "ready" ? load.changes : null;
  const files = useMemo(() => changes?.files ?? [], [changes]);
  const paths = useMemo(() => files.map((f) => f.path), [files]);
  const shown = useProgressive(files.length, changes?.head_commit ?? "");
  const byFile = useMemo(() => {
    const map = new Map<string, PendingComment[]>();
    for (const c of pending) {
      const file = files.find((f) => f.path === c.path || f.old_path === c.path);
      const key = file?.path ?? c.path;
      map.set(key, [...(map.get(key) ?? []), c]);
    }
    return map;
  }, [pending, files]);

  const add = useCallback((c: PendingComment) => setPending((all) => [...all, c]), [setPending]);
  const remove = useCallback(
    (id: string) => setPending((all) => all.filter((c) => c.id !== id)),
    [setPending],
  );

  const reviewing = ticket.status === "in_review";
  const send = async () => {
    const text = reviewText(pending, paths);
    if (text === "") return;
    setSending(true);
    try {
      await actions.run(() => addComment(ticket.id, text), false);
      // The comment is stored: the pending review is done with, whatever follows.
      setPending(() => []);
      if (reviewing) {
        await actions.run(() => patchTicket(ticket.id, { status: "ready" }), true);
        void message.success("changes requested — back in ready");
      } else {
        void message.success("review posted as a comment");
      }
      onChanged();
    } catch (error) {
      actions.fail(error);
    } finally {
      setSending(false);
      actions.reload();
    }
  };

  const finish = async () => {
    const choice = await chooseDone(ticket);
    if (choice === "merged") {
      onChanged();
      actions.reload();
    } else if (choice === "keep") {
      await actions.save({ status: "done" }, "done — the branch is kept");
    }
  };

  return (
    <div className="b-review" data-changes-tab>
      {pending.length > 0 && (
        <div className="b-review-pending" data-pending-review>
          <div className="b-review-pending-head">
            <Typography.Text strong>
              Pending review · {pending.length} comment{pending.length === 1 ? "" : "s"}
            </Typography.Text>
            <Space wrap size={8}>
              <Button type="primary" loading={sending} onClick={() => void send()}>
                {reviewing ? "Request changes" : "Post as a comment"}
              </Button>
              <Button disabled={sending} onClick={() => setPending(() => [])}>
                Discard
              </Button>
            </Space>
          </div>
          <ul className="b-review-pending-list">
            {pending.map((c) => (
              <li key={c.id}>
                <Typography.Text code>{placeText(c)}</Typography.Text>{" "}
                <Typography.Text type="secondary" ellipsis style={{ maxWidth: "70%" }}>
                  {c.body}
                </Typography.Text>
              </li>
            ))}
          </ul>
          <Typography.Text
            type="secondary"
            className="b-review-pending-note"
            style={{ fontSize: 12 }}
          >
            {reviewing
              ? "Sent as one comment quoting each place, then the ticket goes back to ready for the agent."
              : "Sent as one comment quoting each place; nothing is sent until you ask."}
          </Typography.Text>
        </div>
      )}

      {load.state === "loading" && (
        <div className="b-review-center">
          <Spin />
        </div>
      )}
      {load.state === "failed" && <Alert type="warning" showIcon title={load.error} />}
      {changes && (
        <>
          <div className="b-review-toolbar">
            <div className="b-review-summary">
              <Typography.Text>
                {files.length} file{files.length === 1 ? "" : "s"} changed{" "}
                <span className="b-review-added">+{changes.added}</span>{" "}
                <span className="b-review-removed">−{changes.removed}</span>
              </Typography.Text>
              <Typography.Text type="secondary" className="b-review-branch">
                <Typography.Text code>{changes.branch}</Typography.Text> against{" "}
                <Typography.Text code>{changes.base}</Typography.Text>
              </Typography.Text>
            </div>
            <Space wrap size={8}>
              <Segmented
                size={narrow ? "small" : "middle"}
                value={viewMode}
                onChange={(v) => setViewMode(v === "split" ? "split" : "unified")}
                options={[
                  { label: "Unified", value: "unified" },
                  { label: "Side by side", value: "split" },
                ]}
              />
              {reviewing && <Button onClick={() => void finish()}>Done…</Button>}
            </Space>
          </div>
          {pending.length === 0 && files.length > 0 && !changes.too_large && (
            <Typography.Text type="secondary" className="b-review-hint">
              Click a line number to comment on it; shift-click another line of the same hunk for a
              range.
            </Typography.Text>
          )}
          {changes.too_large && (
            <Alert
              type="info"
              showIcon
              title={changes.message}
              description={
                <Typography.Text code copyable className="b-review-command">
                  {changes.command}
                </Typography.Text>
              }
            />
          )}
          {files.length === 0 ? (
            <Empty
              image={Empty.PRESENTED_IMAGE_SIMPLE}
              description={`No changes against ${changes.base}`}
            />
          ) : (
            <>
              <ol className="b-review-index">
                {files.map((f) => (
                  <li key={f.path}>
                    <a
                      href={`#file-${f.path}`}
                      onClick={(e) => {
                        e.preventDefault();
                        document
                          .querySelector(`[data-file="${CSS.escape(f.path)}"]`)
                          ?.scrollIntoView({ block: "start" });
                      }}
                    >
                      {f.path}
                    </a>
                    {f.binary ? (
                      <span className="b-review-counts">binary</span>
                    ) : (
                      <span className="b-review-counts">
                        <span className="b-review-added">+{f.added}</span>
                        <span className="b-review-removed">−{f.removed}</span>
                      </span>
                    )}
                  </li>
                ))}
              </ol>
              {!changes.too_large &&
                files
                  .slice(0, shown)
                  .map((f) => (
                    <FileDiff
                      key={`${changes.head_commit}:${f.path}`}
                      ticketId={ticket.id}
                      file={f}
                      viewMode={viewMode}
                      comments={byFile.get(f.path) ?? NO_COMMENTS}
                      onAdd={add}
                      onRemove={remove}
                    />
                  ))}
            </>
          )}
        </>
      )}
    </div>
  );
}

const NO_COMMENTS: PendingComment[] = [];
