// Cancelling a ticket stops its run and clears its work, so it always asks
// first; while the worker is stopping the run it only says so.

import { Button, Tooltip } from "antd";
import { useState } from "react";
import { cancelTicket } from "../api/client";
import { Chip } from "../ui/Chip";
import { LazyPopconfirm, LazyTooltip } from "../ui/lazy";
import { canCancel, type Ticket } from "./model";

export const CANCEL_EXPLANATION =
  "The run is stopped and its worktree, branch and PR link are cleared. The ticket goes back to the backlog with its comments, ready to be queued again.";
const STOPPING = "Waiting for the worker to stop the run";

interface Props {
  ticket: Pick<Ticket, "id" | "status" | "cancel_requested_at">;
  variant: "tag" | "button";
  onDone: () => void;
  onError: (error: unknown) => void;
}

export function CancelControl({ ticket, variant, onDone, onError }: Props) {
  const [busy, setBusy] = useState(false);

  if (ticket.cancel_requested_at) {
    return variant === "tag" ? (
      <LazyTooltip title={STOPPING}>
        <Chip color="warning">cancelling…</Chip>
      </LazyTooltip>
    ) : (
      <Tooltip title={STOPPING}>
        <Button disabled>Cancelling…</Button>
      </Tooltip>
    );
  }
  if (!canCancel(ticket)) return null;

  const confirm = async () => {
    setBusy(true);
    try {
      await cancelTicket(ticket.id);
      onDone();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <LazyPopconfirm
      title="Cancel this ticket?"
      description={<div style={{ maxWidth: 320 }}>{CANCEL_EXPLANATION}</div>}
      okText="Cancel ticket"
      okButtonProps={{ danger: true, loading: busy }}
      cancelText="Keep it"
      onConfirm={confirm}
    >
      {variant === "tag" ? (
        <Chip clickable>cancel</Chip>
      ) : (
        <Button danger loading={busy}>
          Cancel ticket
        </Button>
      )}
    </LazyPopconfirm>
  );
}
