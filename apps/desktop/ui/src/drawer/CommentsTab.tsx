// The ticket's conversation: comments by the user, the worker's agents and
// anyone else, and the box for a new one. While the ticket waits for review,
// the same box carries the review: request changes, or send it back.

import { App, Button, Empty, Input, Space, Tag, Typography } from "antd";
import { useState } from "react";
import { addComment, patchTicket } from "../api/client";
import type { Agent, Comment, TicketDetail } from "../api/types";
import { Markdown } from "../markdown/Markdown";
import { localTime } from "../tickets/time";
import type { DrawerActions } from "./TicketDrawer";

/** The tag colour of a comment's author: the user blue, an agent purple. */
export function authorColor(author: string, agents: readonly Agent[], ticketAgent: string | null) {
  if (author === "user") return "blue";
  if (author === ticketAgent || agents.some((a) => a.name === author)) return "purple";
  return undefined;
}

interface Props {
  ticket: TicketDetail;
  agents: readonly Agent[];
  actions: DrawerActions;
  onChanged: () => void;
}

type Busy = null | "comment" | "changes" | "backlog";

export function CommentsTab({ ticket, agents, actions, onChanged }: Props) {
  const { message } = App.useApp();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState<Busy>(null);
  const comments: Comment[] = Array.isArray(ticket.comments) ? ticket.comments : [];
  const reviewing = ticket.status === "in_review";
  const body = text.trim();

  const post = async () => {
    await actions.run(() => addComment(ticket.id, text), false);
    // The comment is stored: the box is cleared even if what follows fails.
    setText("");
  };

  // Each step that fails says why and stops; what the user typed stays in the
  // box until the comment itself is stored.
  const act = async (kind: Exclude<Busy, null>) => {
    if ((kind === "comment" || kind === "changes") && body === "") return;
    setBusy(kind);
    try {
      if (body !== "") await post();
      if (kind === "changes") {
        await actions.run(() => patchTicket(ticket.id, { status: "ready" }), true);
        void message.success("changes requested — back in ready");
      } else if (kind === "backlog") {
        await actions.run(() => patchTicket(ticket.id, { status: "backlog" }), true);
        void message.success("sent back to backlog — the PR and branch are kept");
      }
      onChanged();
    } catch (error) {
      actions.fail(error);
    } finally {
      setBusy(null);
      actions.reload();
    }
  };

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>
      {comments.length === 0 ? (
        <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="No comments" />
      ) : (
        comments.map((c, i) => (
          <div key={`${i}:${c.created_at}`} className="b-comment">
            <Space size={8} style={{ marginBottom: 4 }}>
              <Tag color={authorColor(c.author, agents, ticket.agent)}>{c.author}</Tag>
              <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                {localTime(c.created_at)}
              </Typography.Text>
            </Space>
            <Markdown text={c.body ?? ""} variant="compact" breaks />
          </div>
        ))
      )}
      <Input.TextArea
        aria-label="New comment"
        rows={3}
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder="Add a comment… Markdown supported; review feedback goes here"
      />
      <Space wrap>
        <Button
          type={reviewing ? "default" : "primary"}
          loading={busy === "comment"}
          disabled={busy !== null && busy !== "comment"}
          onClick={() => void act("comment")}
        >
          Comment
        </Button>
        {reviewing && (
          <>
            <Button
              type="primary"
              loading={busy === "changes"}
              disabled={busy !== null && busy !== "changes"}
              onClick={() => void act("changes")}
            >
              Request changes (→ ready)
            </Button>
            <Button
              loading={busy === "backlog"}
              disabled={busy !== null && busy !== "backlog"}
              onClick={() => void act("backlog")}
            >
              Send back to backlog
            </Button>
          </>
        )}
      </Space>
    </div>
  );
}
