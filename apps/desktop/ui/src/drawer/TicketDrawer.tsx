// The ticket drawer: one ticket, opened from any ticket screen, loaded at
// once and every three seconds, with its details, comments and runs. Saves go
// through the detail loader so that a poll never undoes them, and a ticket
// that disappears closes the drawer with the API's explanation.
//
// Field saves run one after another, and until they are all answered the
// drawer shows the ticket with them applied: a second change made before the
// first returns (another tag, an effort after a model) is built on the first
// rather than on the ticket as last loaded, and reaches the API after it. A
// save still runs when the drawer has closed meanwhile, so an edit left by
// Esc or the back button is kept.
//
// The title is drawn as soon as the ticket is loaded, and the open tab's body
// in the render after it: the body (a form of selects, the Markdown) costs
// several times what the title does, and the title says at once that the
// click was heard.

import { App, Drawer, Spin, Tabs, Tag } from "antd";
import {
  Suspense,
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ComponentType,
} from "react";
import type { LeaveGuard } from "../frame/useRouter";
import { errorText, getTicket, patchTicket } from "../api/client";
import type { Agent, TicketDetail } from "../api/types";
import { statusMeta, type Ticket } from "../tickets/model";
import { LazyChangesTab } from "../review/entry";
import { CommentsTab } from "./CommentsTab";
import { DetailLoader, isGone, prefetchedTicket } from "./detailLoader";
import { DetailsTab } from "./DetailsTab";
import { RunsTab } from "./RunsTab";

/** What every tab of the drawer is given. */
export interface DrawerTabProps {
  ticket: TicketDetail;
  tickets: readonly Ticket[];
  agents: readonly Agent[];
  actions: DrawerActions;
  onChanged: () => void;
  /** The ticket was deleted from inside the drawer. */
  onDeleted: () => void;
  narrow: boolean;
}

interface DrawerTab {
  key: string;
  label: (ticket: TicketDetail) => string;
  Tab: ComponentType<DrawerTabProps>;
  /** Whether the ticket has this tab at all; every ticket has it when unset. */
  shows?: (ticket: TicketDetail) => boolean;
}

const RunsPane = ({ ticket }: DrawerTabProps) => <RunsTab runs={ticket.runs ?? []} />;
const ChangesPane = ({ ticket, actions, onChanged, narrow }: DrawerTabProps) => (
  <LazyChangesTab ticket={ticket} actions={actions} onChanged={onChanged} narrow={narrow} />
);

// The drawer's tabs, in order. A tab is drawn the first time it is shown; one
// whose code should load only then is written with lazyScreen, as in
// `Tab: lazyScreen(() => import("../x/XTab").then((m) => m.XTab))`.
const TABS: readonly DrawerTab[] = [
  { key: "details", label: () => "Details", Tab: DetailsTab },
  { key: "changes", label: () => "Changes", Tab: ChangesPane, shows: (t) => Boolean(t.branch) },
  { key: "comments", label: (t) => `Comments (${t.comments?.length ?? 0})`, Tab: CommentsTab },
  { key: "runs", label: (t) => `Runs (${t.runs?.length ?? 0})`, Tab: RunsPane },
];

const spinner = (
  <div style={{ display: "flex", justifyContent: "center", padding: 48 }}>
    <Spin />
  </div>
);

/**
 * The element the drawer is drawn into: one of its own under the body. Drawn
 * into the body itself, the drawer would lock the body's scrolling on every
 * open, measuring the scrollbar and the body's overflow (two layouts of the
 * page beneath) for a body that never scrolls: the frame scrolls its content
 * area, which the drawer's mask covers.
 */
let host: HTMLElement | null = null;
function drawerHost(): HTMLElement {
  if (host === null || !host.isConnected) {
    host = document.createElement("div");
    host.className = "brindle-drawer-host";
    document.body.appendChild(host);
  }
  return host;
}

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
  /** Sets the guard that route changes wait for while work is unsaved. */
  onLeaveGuard?: (guard: LeaveGuard | null) => void;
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
  /** Whether an edit is open that closing the drawer would drop (asked about first). */
  unsaved(pending: boolean): void;
}

/** Changes sent or waiting to be, shown over the ticket until all are answered. */
interface Overlay {
  id: number;
  patch: Partial<TicketDetail>;
}

export function TicketDrawer(props: Props) {
  const { id, ticket, tickets, agents, narrow, onClose, onChanged, onLeaveGuard } = props;
  const { message, modal } = App.useApp();
  // The details are those of the ticket shown; another id shows none until
  // loaded, or its answer to a prefetch as the pointer went down.
  const [loaded, setDetail] = useState<TicketDetail | null>(null);
  const detail =
    loaded !== null && loaded.id === id ? loaded : id === null ? null : prefetchedTicket(id);
  const loader = useRef<DetailLoader | null>(null);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const saving = useRef({ queue: Promise.resolve() as Promise<unknown>, count: 0 });
  const [unsaved, setUnsaved] = useState(false);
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

  // While an edit is open, leaving the ticket (Esc, the close button, the
  // browser's back button, another tab) asks first.
  useEffect(() => {
    if (!unsaved || !onLeaveGuard) return;
    onLeaveGuard(
      () =>
        new Promise<boolean>((resolve) => {
          modal.confirm({
            title: "Discard the instructions you are editing?",
            content: "They have not been saved.",
            okText: "Discard",
            okButtonProps: { danger: true },
            cancelText: "Keep editing",
            onOk: () => resolve(true),
            onCancel: () => resolve(false),
          });
        }),
    );
    return () => onLeaveGuard(null);
  }, [unsaved, onLeaveGuard, modal]);

  const actions: DrawerActions = {
    async save(patch, done = "saved") {
      // The ticket this edit was made on, even if the drawer closes meanwhile.
      const ticketId = id;
      if (ticketId === null) return false;
      setOverlay((prev) => ({
        id: ticketId,
        patch: { ...(prev?.id === ticketId ? prev.patch : {}), ...patch },
      }));
      const queue = saving.current;
      queue.count += 1;
      const send = () => patchTicket(ticketId, patch);
      const sent = queue.queue.then(() => {
        const current = loader.current;
        return current !== null && current.id === ticketId ? current.save(send) : send();
      });
      queue.queue = sent.catch(() => undefined);
      try {
        await sent;
        void message.success({ content: done, key: SAVE_MESSAGE });
        onChanged();
        return true;
      } catch (error) {
        fail(error);
        return false;
      } finally {
        // Once every save is answered the ticket as loaded (which carries
        // them, or not where one was refused) is shown again.
        queue.count -= 1;
        if (queue.count === 0) setOverlay(null);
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
    unsaved: setUnsaved,
  };

  const edited = useMemo(
    () => (detail !== null && overlay?.id === detail.id ? { ...detail, ...overlay.patch } : detail),
    [detail, overlay],
  );
  const shown = edited ?? ticket;
  const meta = shown ? statusMeta(shown.status) : null;
  // The body first appears a render after the title. From then on it shows
  // the ticket as it is now, never a lagging copy: a field changed twice in
  // quick succession builds on the first change (see above).
  const deferred = useDeferredValue(edited);
  const body = deferred !== null && deferred.id === id ? edited : null;
  const onDeleted = useCallback(() => {
    void message.success("ticket deleted");
    onChanged();
    onClose();
  }, [message, onChanged, onClose]);

  return (
    <Drawer
      getContainer={drawerHost}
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
              {edited ? `#${id} ${edited.title}` : `#${id}`}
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
      {body === null ? (
        spinner
      ) : (
        <Tabs
          items={TABS.filter(({ shows }) => !shows || shows(body)).map(({ key, label, Tab }) => ({
            key,
            label: label(body),
            children: (
              <Suspense fallback={spinner}>
                <Tab
                  ticket={body}
                  tickets={tickets}
                  agents={agents}
                  actions={actions}
                  onChanged={onChanged}
                  onDeleted={onDeleted}
                  narrow={narrow}
                />
              </Suspense>
            ),
          }))}
        />
      )}
    </Drawer>
  );
}
