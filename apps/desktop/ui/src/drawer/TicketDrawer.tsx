// The ticket drawer: one ticket, opened from any ticket screen, loaded at
// once and every three seconds, with its details, comments and runs. Saves go
// through the detail loader so that a poll never undoes them, and a ticket
// that disappears closes the drawer with the API's explanation.

import { App, Drawer, Spin, Tabs, Tag } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, getTicket, patchTicket } from "../api/client";
import type { Agent, TicketDetail } from "../api/types";
import { statusMeta, type Ticket } from "../tickets/model";
import { CommentsTab } from "./CommentsTab";
import { DetailLoader, isGone } from "./detailLoader";
import { DetailsTab } from "./DetailsTab";
import { RunsTab } from "./RunsTab";

/** Field saves share one message, replaced rather than stacked. */
const SAVE_MESSAGE = "ticket-drawer-save";

interface Props {
  id: number | null;
  /** The ticket as the shared list has it, shown until its details arrive. */
  ticket: Ticket | undefined;
  tickets: readonly Ticket[];
  agents: readonly Agent[];
  narrow: boolean;
  onClose: () => void;
  onChanged: () => void;
}

export interface DrawerActions {
  /** Saves changed fields; resolves whether the API took them. */
  save(patch: Partial<TicketDetail>, done?: string): Promise<boolean>;
  /** Runs another change through the loader (comments, dependencies). */
  run<T>(operation: () => Promise<T>, isTicket: boolean): Promise<T>;
  reload(): void;
  /** Says that something was saved, in the one shared message. */
  note(text: string): void;
  fail(error: unknown): void;
}

export function TicketDrawer({ id, ticket, tickets, agents, narrow, onClose, onChanged }: Props) {
  const { message } = App.useApp();
  // The details are those of the ticket shown; another id shows none until loaded.
  const [loaded, setDetail] = useState<TicketDetail | null>(null);
  const detail = loaded !== null && loaded.id === id ? loaded : null;
  const loader = useRef<DetailLoader | null>(null);
  const closeRef = useRef(onClose);
  useEffect(() => {
    closeRef.current = onClose;
  });

  useEffect(() => {
    if (id === null) return;
    if (isGone(id)) {
      void message.error("ticket not found");
      closeRef.current();
      return;
    }
    const current = new DetailLoader({
      id,
      fetch: getTicket,
      onTicket: (t) => setDetail((prev) => (prev && prev.id === t.id ? { ...prev, ...t } : t)),
      onGone: (error) => {
        void message.error(errorText(error));
        closeRef.current();
      },
    });
    loader.current = current;
    current.start();
    return () => {
      current.stop();
      if (loader.current === current) loader.current = null;
    };
  }, [id, message]);

  const fail = useCallback(
    (error: unknown) => void message.error({ content: errorText(error), key: SAVE_MESSAGE }),
    [message],
  );

  const actions: DrawerActions = {
    async save(patch, done = "saved") {
      const current = loader.current;
      if (id === null || current === null) return false;
      try {
        await current.save(() => patchTicket(id, patch));
        void message.success({ content: done, key: SAVE_MESSAGE });
        onChanged();
        return true;
      } catch (error) {
        fail(error);
        return false;
      }
    },
    run(operation, isTicket) {
      const current = loader.current;
      if (current === null) return Promise.reject(new Error("the ticket is closed"));
      return current.save(operation, isTicket);
    },
    reload() {
      void loader.current?.load();
    },
    note(text) {
      void message.success({ content: text, key: SAVE_MESSAGE });
    },
    fail,
  };

  const shown = detail ?? ticket;
  const meta = shown ? statusMeta(shown.status) : null;
  const comments = detail?.comments ?? [];
  const runs = detail?.runs ?? [];

  return (
    <Drawer
      open={id !== null}
      onClose={onClose}
      size={narrow ? "100%" : 720}
      destroyOnHidden
      rootClassName="brindle-ticket-drawer"
      styles={{ body: { paddingTop: 4 }, title: { minWidth: 0, overflow: "hidden" } }}
      title={
        id === null ? null : (
          <span style={{ display: "flex", gap: 8, alignItems: "center", minWidth: 0 }}>
            <span
              title={shown?.title}
              style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}
            >
              {detail ? `#${id} ${detail.title}` : `#${id}`}
            </span>
            {meta && (
              <Tag color={meta.color} style={{ marginInlineEnd: 0, flex: "none" }}>
                {meta.label}
              </Tag>
            )}
          </span>
        )
      }
    >
      {detail === null ? (
        <div style={{ display: "flex", justifyContent: "center", padding: 48 }}>
          <Spin />
        </div>
      ) : (
        <Tabs
          items={[
            {
              key: "details",
              label: "Details",
              children: (
                <DetailsTab
                  ticket={detail}
                  tickets={tickets}
                  agents={agents}
                  actions={actions}
                  onChanged={onChanged}
                  onDeleted={() => {
                    void message.success("ticket deleted");
                    onChanged();
                    onClose();
                  }}
                />
              ),
            },
            {
              key: "comments",
              label: `Comments (${comments.length})`,
              children: (
                <CommentsTab
                  ticket={detail}
                  agents={agents}
                  actions={actions}
                  onChanged={onChanged}
                />
              ),
            },
            {
              key: "runs",
              label: `Runs (${runs.length})`,
              children: <RunsTab runs={runs} />,
            },
          ]}
        />
      )}
    </Drawer>
  );
}
