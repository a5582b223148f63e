// The worker board: one column per status, drag and drop restricted to the
// moves a user may make by hand, optimistic moves that snap back with the
// API's explanation when refused, and an accordion on narrow screens.

import {
  DndContext,
  DragOverlay,
  PointerSensor,
  pointerWithin,
  rectIntersection,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type CollisionDetection,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import { App, Collapse, Empty } from "antd";
import {
  memo,
  startTransition,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
} from "react";
import { errorText, getTicket, patchTicket, ApiError } from "../api/client";
import { log } from "../api/log";
import { prefetchTicket } from "../drawer/detailLoader";
import { asksBeforeDone, useDoneChoice } from "../review/done";
import type { TicketList } from "../api/types";
import { allowedMoves, canMove, type Ticket, type TicketStatus } from "../tickets/model";
import { ColumnHeading } from "./ColumnHeading";
import { applyMoves, pruneMoves, type PendingMoves } from "./optimistic";
import { TicketCard, openOnEnter } from "./TicketCard";

/** A drag starts only after the pointer has moved this far, so clicks stay clicks. */
const DRAG_DISTANCE_PX = 5;
/** A click this soon after a drop is the end of the drag, not a request to open. */
const CLICK_AFTER_DRAG_MS = 100;
/** No card is shorter than this; a column's first screenful is the window's height in such cards. */
const MIN_CARD_PX = 60;

export interface WorkerBoardProps {
  tickets: Ticket[];
  truncated: TicketList["truncated"];
  columns: readonly TicketStatus[];
  accordion: boolean;
  onSelect: (id: number) => void;
  /** Refreshes the shared list; resolves true once a fresh list is in. */
  onChanged: () => Promise<boolean> | void;
  onDraggingChange: (dragging: boolean) => void;
  /** What each empty column says; the worker board's own hints unless given. */
  hints?: ColumnHints;
}

export type ColumnHints = Partial<Record<TicketStatus, string>>;

// Pointer position decides the target column; when the pointer is between
// columns, the overlapping rectangle does.
const collision: CollisionDetection = (args) => {
  const within = pointerWithin(args);
  return within.length > 0 ? within : rectIntersection(args);
};

export function WorkerBoard(props: WorkerBoardProps) {
  const { tickets, truncated, columns, accordion, onSelect, onChanged, onDraggingChange } = props;
  const hints = props.hints ?? COLUMN_HINTS;
  const { message } = App.useApp();
  const chooseDone = useDoneChoice();
  const [moves, setMoves] = useState<PendingMoves>(new Map());
  const [active, setActive] = useState<Ticket | null>(null);
  const lastDrop = useRef(0);

  // A list that shows a pending move done makes the pending entry redundant.
  // Adjusting state while rendering (rather than in an effect) avoids drawing
  // the stale move once more.
  const [listSeen, setListSeen] = useState(tickets);
  if (listSeen !== tickets) {
    setListSeen(tickets);
    setMoves((m) => pruneMoves(m, tickets));
  }

  const shown = useMemo(() => applyMoves(tickets, moves), [tickets, moves]);
  const byStatus = useMemo(() => {
    const groups = new Map<string, Ticket[]>(columns.map((s) => [s, []]));
    for (const t of shown) groups.get(t.status)?.push(t);
    return groups;
  }, [shown, columns]);

  const select = useCallback(
    (id: number) => {
      if (performance.now() - lastDrop.current < CLICK_AFTER_DRAG_MS) return;
      onSelect(id);
    },
    [onSelect],
  );
  const changed = useCallback(() => void onChanged(), [onChanged]);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: DRAG_DISTANCE_PX } }),
  );

  const onDragStart = (event: DragStartEvent) => {
    const ticket = shown.find((t) => t.id === event.active.id) ?? null;
    setActive(ticket);
    onDraggingChange(true);
  };

  const finishDrag = () => {
    lastDrop.current = performance.now();
    setActive(null);
    onDraggingChange(false);
  };

  const onDragEnd = (event: DragEndEvent) => {
    const ticket = active;
    finishDrag();
    const to = event.over?.id as TicketStatus | undefined;
    if (!ticket || !to || !canMove(ticket.status, to)) return;
    void move(ticket, to);
  };

  const move = async (ticket: Ticket, to: TicketStatus) => {
    const from = ticket.status;
    // A drop on done asks first whether to merge the branch; the card moves
    // only once the user has chosen, and a merge has moved it already.
    if (to === "done" && asksBeforeDone(ticket)) {
      const choice = await chooseDone(ticket);
      if (choice === null) return;
      if (choice === "merged") {
        await onChanged();
        return;
      }
    }
    setMoves((m) => new Map(m).set(ticket.id, to));
    const forget = () =>
      setMoves((m) => {
        if (m.get(ticket.id) !== to) return m;
        const next = new Map(m);
        next.delete(ticket.id);
        return next;
      });
    try {
      await patchTicket(ticket.id, { status: to });
    } catch (error) {
      forget();
      log.warn("board", "move refused", {
        ticket: ticket.id,
        from,
        to,
        status: error instanceof ApiError ? error.status : null,
      });
      void message.error(errorText(error));
      return;
    }
    // The list fetched after the API accepted the move is the truth now, even
    // if the worker has already moved the ticket on. Without one (another drag
    // holds the refresh, or the API is gone) the move stays shown until a
    // list confirms it.
    if ((await onChanged()) === true) forget();
  };

  if (accordion) {
    return (
      <Accordion
        byStatus={byStatus}
        columns={columns}
        truncated={truncated}
        hints={hints}
        onSelect={select}
        onChanged={changed}
      />
    );
  }

  const from = active?.status ?? null;
  return (
    <DndContext
      sensors={sensors}
      collisionDetection={collision}
      onDragStart={onDragStart}
      onDragEnd={onDragEnd}
      onDragCancel={finishDrag}
    >
      <div
        className="brindle-board"
        style={{ display: "flex", gap: 12, height: "100%", minHeight: 0, overflowX: "auto" }}
      >
        {columns.map((status) => (
          <Column
            key={status}
            status={status}
            tickets={byStatus.get(status) ?? []}
            total={truncated[status]}
            hint={hints[status]}
            dragFrom={from}
            onSelect={select}
            onChanged={changed}
          />
        ))}
      </div>
      <DragOverlay dropAnimation={null} zIndex={1000}>
        {active ? (
          <TicketCard
            ticket={active}
            onSelect={select}
            onChanged={changed}
            style={{
              opacity: 0.85,
              boxShadow: "0 8px 24px rgba(0, 0, 0, 0.5)",
              cursor: "grabbing",
            }}
          />
        ) : null}
      </DragOverlay>
    </DndContext>
  );
}

interface ColumnProps {
  status: TicketStatus;
  tickets: Ticket[];
  total: number | undefined;
  /** What the column says while it is empty. */
  hint: string | undefined;
  /** The status of the card being dragged, or null when nothing is. */
  dragFrom: TicketStatus | null;
  onSelect: (id: number) => void;
  onChanged: () => void;
}

const COLUMN_BORDER = "1px solid rgba(255, 255, 255, 0.14)";

/** What an empty column is for, so that an empty board says how it fills. */
export const COLUMN_HINTS: ColumnHints = {
  ready: "Nothing queued. New ticket above puts one here, or queue one from the Backlog.",
  in_progress: "The worker takes ready tickets from the top, as many at once as Settings allow.",
  in_review: "Finished runs wait here for you, with their branch and pull request.",
  blocked: "Runs that fail or need a decision land here, with the reason as a comment.",
  done: "Tickets you close after review.",
};

export function columnStyle(
  dragFrom: TicketStatus | null,
  status: TicketStatus,
  hovered: boolean,
): CSSProperties {
  const base: CSSProperties = {
    flex: "1 1 0",
    minWidth: 216,
    display: "flex",
    flexDirection: "column",
    minHeight: 0,
    border: COLUMN_BORDER,
    borderRadius: 8,
    transition: "opacity 0.15s, border-color 0.15s, background-color 0.15s",
  };
  if (dragFrom === null || dragFrom === status) return base;
  if (canMove(dragFrom, status)) {
    return hovered
      ? { ...base, border: "1px dashed #1677ff", background: "rgba(255, 255, 255, 0.06)" }
      : { ...base, border: "1px dashed #555" };
  }
  return { ...base, opacity: 0.35 };
}

/**
 * How many of a column's cards to draw: at first a screenful, and the rest
 * once that has been painted (a task queued from the next animation frame
 * runs after it is drawn), as a transition any input goes ahead of. A board
 * of five full columns is five hundred cards, which the first ones in view
 * need not wait for.
 */
function useDrawnCount(count: number): number {
  const [first] = useState(() => Math.ceil(window.innerHeight / MIN_CARD_PX));
  const [complete, setComplete] = useState(false);
  const partial = !complete && count > first;
  useEffect(() => {
    if (!partial) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => startTransition(() => setComplete(true)));
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [partial]);
  return partial ? first : count;
}

const Column = memo(function Column({
  status,
  tickets,
  total,
  hint,
  dragFrom,
  onSelect,
  onChanged,
}: ColumnProps) {
  const drawn = useDrawnCount(tickets.length);
  const target = dragFrom !== null && canMove(dragFrom, status);
  const { setNodeRef, isOver } = useDroppable({ id: status, disabled: !target });
  return (
    <section
      ref={setNodeRef}
      style={columnStyle(dragFrom, status, isOver && target)}
      data-column={status}
    >
      <header style={{ padding: "10px 12px 8px" }}>
        <ColumnHeading status={status} shown={tickets.length} total={total} />
      </header>
      <div
        style={{
          overflowY: "auto",
          padding: "0 8px 8px",
          display: "flex",
          flexDirection: "column",
          gap: 8,
          flex: 1,
          minHeight: 0,
        }}
      >
        {(drawn < tickets.length ? tickets.slice(0, drawn) : tickets).map((t) => (
          <DraggableCard key={t.id} ticket={t} onSelect={onSelect} onChanged={onChanged} />
        ))}
        {tickets.length === 0 && dragFrom === null && hint && (
          <div className="b-column-hint">{hint}</div>
        )}
      </div>
    </section>
  );
});

function DraggableCard({
  ticket,
  onSelect,
  onChanged,
}: {
  ticket: Ticket;
  onSelect: (id: number) => void;
  onChanged: () => void;
}) {
  const movable = allowedMoves(ticket.status).length > 0;
  const { setNodeRef, attributes, listeners, isDragging } = useDraggable({
    id: ticket.id,
    disabled: !movable,
  });
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      onKeyDown={openOnEnter(ticket.id, onSelect)}
      // The drawer's ticket is asked for as the pointer goes down (a drag
      // starts so too, which costs one small request).
      onPointerDownCapture={() => prefetchTicket(ticket.id, getTicket)}
      style={{ opacity: isDragging ? 0.4 : 1, touchAction: movable ? "none" : undefined }}
    >
      <TicketCard ticket={ticket} onSelect={onSelect} onChanged={onChanged} focusable={false} />
    </div>
  );
}

function Accordion({
  byStatus,
  columns,
  truncated,
  hints,
  onSelect,
  onChanged,
}: {
  byStatus: Map<string, Ticket[]>;
  columns: readonly TicketStatus[];
  truncated: TicketList["truncated"];
  hints: ColumnHints;
  onSelect: (id: number) => void;
  onChanged: () => void;
}) {
  // Until the user opens or closes a panel, the panels that hold work are
  // open; the list usually arrives after the first render.
  const [chosen, setChosen] = useState<string[] | null>(null);
  const open = chosen ?? columns.filter((s) => s !== "done" && (byStatus.get(s)?.length ?? 0) > 0);
  return (
    <Collapse
      activeKey={open}
      onChange={(keys) => setChosen(Array.isArray(keys) ? keys : [keys])}
      items={columns.map((status) => {
        const list = byStatus.get(status) ?? [];
        return {
          key: status,
          label: <ColumnHeading status={status} shown={list.length} total={truncated[status]} />,
          children:
            list.length === 0 ? (
              <Empty
                image={Empty.PRESENTED_IMAGE_SIMPLE}
                description={
                  <>
                    No tickets
                    {hints[status] && <div className="b-column-hint">{hints[status]}</div>}
                  </>
                }
              />
            ) : (
              <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
                {list.map((t) => (
                  <TicketCard key={t.id} ticket={t} onSelect={onSelect} onChanged={onChanged} />
                ))}
              </div>
            ),
        };
      })}
    />
  );
}
