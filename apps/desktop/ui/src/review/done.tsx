// Moving a ticket to done, from the card's menu, a drag or the drawer: a
// ticket whose branch has no pull request offers "Merge into {base}" or "Keep
// the branch"; one with a pull request links to it, where it is merged. The
// merge itself happens here (the API moves the ticket to done with it); a
// refusal is shown in the dialog, which stays open so the user can keep the
// branch instead. A ticket with neither branch nor pull request just moves.

import { Alert, App, Button, Space, Spin, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../api/client";
import { safeWebUrl } from "../tickets/links";
import type { Ticket } from "../tickets/model";
import { mergePreview, mergeTicket, type MergePreview } from "./api";

/** What the user chose: merged (and moved) already, move keeping the branch, or nothing. */
export type DoneChoice = "merged" | "keep" | null;

type DoneTicket = Pick<Ticket, "id" | "title" | "branch" | "pr_url">;

/** Whether moving this ticket to done asks first. */
export function asksBeforeDone(ticket: DoneTicket): boolean {
  return Boolean(ticket.branch || ticket.pr_url);
}

/** A function that asks how to finish a ticket and resolves with the choice. */
export function useDoneChoice(): (ticket: DoneTicket) => Promise<DoneChoice> {
  const { modal } = App.useApp();
  return useCallback(
    (ticket: DoneTicket) => {
      if (!asksBeforeDone(ticket)) return Promise.resolve<DoneChoice>("keep");
      return new Promise<DoneChoice>((resolve) => {
        let settled = false;
        const finish = (choice: DoneChoice) => {
          if (settled) return;
          settled = true;
          resolve(choice);
          instance.destroy();
        };
        const instance = modal.confirm({
          title: `Finish #${ticket.id} ${ticket.title}`,
          icon: null,
          width: 520,
          closable: true,
          maskClosable: true,
          footer: null,
          content: <DoneDialog ticket={ticket} onChoice={finish} />,
          afterClose: () => finish(null),
          onCancel: () => finish(null),
        });
      });
    },
    [modal],
  );
}

function DoneDialog({
  ticket,
  onChoice,
}: {
  ticket: DoneTicket;
  onChoice: (choice: DoneChoice) => void;
}) {
  const { message } = App.useApp();
  const pr = safeWebUrl(ticket.pr_url);
  const [preview, setPreview] = useState<MergePreview | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [merging, setMerging] = useState(false);

  useEffect(() => {
    if (pr) return;
    let live = true;
    mergePreview(ticket.id).then(
      (p) => live && setPreview(p),
      (error: unknown) => live && setProblem(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [ticket.id, pr]);

  const merge = async () => {
    setMerging(true);
    setProblem(null);
    try {
      const result = await mergeTicket(ticket.id);
      void message.success(
        result.merge.merged
          ? `merged into ${result.merge.base} — #${ticket.id} is done`
          : `already in ${result.merge.base} — #${ticket.id} is done`,
      );
      onChoice("merged");
    } catch (error) {
      setProblem(errorText(error));
      setMerging(false);
    }
  };

  if (pr) {
    return (
      <div className="b-done" data-done-choice>
        <Typography.Paragraph>
          This ticket has a pull request: merge it there, and the branch lands with the review it
          had.
        </Typography.Paragraph>
        <Space wrap>
          <Button type="primary" href={pr} target="_blank" rel="noopener noreferrer">
            Open the pull request
          </Button>
          <Button onClick={() => onChoice("keep")}>Move to done</Button>
          <Button type="text" onClick={() => onChoice(null)}>
            Cancel
          </Button>
        </Space>
      </div>
    );
  }

  const base = preview?.base ?? "its base";
  const refusal = preview && !preview.can_merge ? preview.reason : null;
  return (
    <div className="b-done" data-done-choice>
      {preview === null && problem === null ? (
        <div style={{ padding: "12px 0" }}>
          <Spin size="small" />{" "}
          <Typography.Text type="secondary">Looking at the branch…</Typography.Text>
        </div>
      ) : (
        preview && (
          <Typography.Paragraph type="secondary">
            <Typography.Text code>{preview.branch}</Typography.Text>{" "}
            {preview.commits === 0
              ? `is already in ${preview.base}.`
              : `has ${preview.commits} commit${preview.commits === 1 ? "" : "s"} that ${preview.base} lacks: ${
                  preview.fast_forward ? "a fast-forward" : "a merge commit"
                }${
                  preview.checkout
                    ? `, checked out in ${preview.checkout}.`
                    : `; ${preview.base} is not checked out, so no files change on disk.`
                }`}
          </Typography.Paragraph>
        )
      )}
      {(problem ?? refusal) && (
        <Alert type="warning" showIcon style={{ marginBottom: 12 }} title={problem ?? refusal} />
      )}
      <Space wrap>
        <Button
          type="primary"
          loading={merging}
          disabled={preview === null || !preview.can_merge}
          onClick={() => void merge()}
        >
          Merge into {base}
        </Button>
        <Button disabled={merging} onClick={() => onChoice("keep")}>
          Keep the branch
        </Button>
        <Button type="text" disabled={merging} onClick={() => onChoice(null)}>
          Cancel
        </Button>
      </Space>
    </div>
  );
}
