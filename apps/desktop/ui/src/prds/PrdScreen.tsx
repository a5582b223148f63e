// The PRD tab: the list of PRDs as cards with filters, or one PRD with its
// document and a board of its own tickets. Everything shown is reloaded
// every three seconds; the first load of a view reports its failures, the
// timed ones stay quiet.

import { App, Spin } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, errorText, getPrd, listPrds, listTickets, PRD_PAGE_SIZE } from "../api/client";
import type { TicketList } from "../api/types";
import type { PrdTab } from "../frame/routes";
import { normalizeTickets, type Ticket } from "../tickets/model";
import { lastPage } from "../ui/paging";
import { initialPrdQuery, type Prd, type PrdList, type PrdQueryState } from "./model";
import { PrdListPage } from "./PrdListPage";
import { PrdPage } from "./PrdPage";

/** How often the PRD screen reloads what it shows. */
export const PRD_REFRESH_MS = 3_000;

interface Board {
  prd: number | null;
  tickets: Ticket[];
  truncated: TicketList["truncated"];
}
const NO_BOARD: Board = { prd: null, tickets: [], truncated: {} };

const EMPTY: PrdList = { prds: [], total: 0, status_counts: {}, repos: [] };

interface Props {
  openId: number | null;
  prdTab: PrdTab;
  narrow: boolean;
  openPrd: (id: number) => void;
  closePrd: () => void;
  goPrdTab: (tab: PrdTab) => void;
  openPrdTicket: (id: number) => void;
  /** The frame pauses its own refresh while a card is dragged. */
  onDraggingChange: (dragging: boolean) => void;
  onChanged: () => void;
  /** Bumped by the frame when tickets change elsewhere. */
  reloadSignal: number;
}

function listOf(answer: unknown): PrdList {
  if (!answer || typeof answer !== "object") return EMPTY;
  const a = answer as Partial<PrdList>;
  return {
    prds: Array.isArray(a.prds) ? a.prds : [],
    total: typeof a.total === "number" ? a.total : 0,
    status_counts: a.status_counts && typeof a.status_counts === "object" ? a.status_counts : {},
    repos: Array.isArray(a.repos) ? a.repos : [],
  };
}

export function PrdScreen(props: Props) {
  const { openId, prdTab, narrow, openPrd, closePrd, goPrdTab, openPrdTicket } = props;
  const { onDraggingChange, onChanged, reloadSignal } = props;
  const { message } = App.useApp();
  const [query, setQuery] = useState<PrdQueryState>(initialPrdQuery);
  const [list, setList] = useState<PrdList | null>(null);
  // The open PRD and its board, each kept with the id it belongs to, so that
  // opening another PRD never shows the previous one's.
  const [prdLoaded, setPrd] = useState<Prd | null>(null);
  const [boardLoaded, setBoard] = useState<Board>({ prd: null, tickets: [], truncated: {} });
  const prd = prdLoaded !== null && prdLoaded.id === openId ? prdLoaded : null;
  const board = boardLoaded.prd === openId ? boardLoaded : NO_BOARD;
  const [reloads, setReloads] = useState(0);
  const dragging = useRef(false);
  const closeRef = useRef(closePrd);
  useEffect(() => {
    closeRef.current = closePrd;
  });

  useEffect(() => {
    let live = true;
    const load = async (loud: boolean) => {
      const fail = (error: unknown) => {
        if (loud && live) void message.error(errorText(error));
      };
      const jobs: Promise<unknown>[] = [
        listPrds(query).then(
          (answer) => {
            if (!live) return;
            const next = listOf(answer);
            // The PRDs of this page went (processed, re-filed elsewhere): the
            // last page that still has some is asked for instead.
            const last = lastPage(next.total, PRD_PAGE_SIZE);
            if (query.page > last) setQuery((q) => (q === query ? { ...q, page: last } : q));
            else setList(next);
          },
          (error: unknown) => {
            fail(error);
            if (loud && live) setList((prev) => prev ?? EMPTY);
          },
        ),
      ];
      if (openId !== null) {
        jobs.push(
          getPrd(openId).then(
            (answer) => live && setPrd(answer as unknown as Prd),
            (error: unknown) => {
              if (!live) return;
              if (error instanceof ApiError && error.status === 404) {
                live = false;
                void message.error("PRD not found");
                closeRef.current();
              } else fail(error);
            },
          ),
        );
        if (!dragging.current) {
          jobs.push(
            listTickets(openId).then((answer) => {
              if (!live || dragging.current) return;
              const tickets = normalizeTickets(answer?.tickets).sort((a, b) => a.id - b.id);
              setBoard({ prd: openId, tickets, truncated: answer?.truncated ?? {} });
            }, fail),
          );
        }
      }
      await Promise.all(jobs);
    };
    void load(true);
    const timer = setInterval(() => void load(false), PRD_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [query, openId, reloads, reloadSignal, message]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  const changed = useCallback(() => {
    reload();
    onChanged();
  }, [reload, onChanged]);
  const draggingChange = useCallback(
    (on: boolean) => {
      dragging.current = on;
      onDraggingChange(on);
    },
    [onDraggingChange],
  );

  const fromList = openId !== null ? list?.prds.find((p) => p.id === openId) : undefined;
  const shown = prd ?? fromList ?? null;

  if (list === null || (openId !== null && shown === null)) {
    return (
      <div style={{ flex: 1, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <Spin size="large" />
      </div>
    );
  }
  if (openId !== null && shown !== null) {
    return (
      <PrdPage
        prd={shown}
        tab={prdTab}
        narrow={narrow}
        tickets={board.tickets}
        truncated={board.truncated}
        onBack={closePrd}
        onTab={goPrdTab}
        onOpenTicket={openPrdTicket}
        onChanged={changed}
        onDraggingChange={draggingChange}
      />
    );
  }
  return (
    <PrdListPage
      list={list}
      query={query}
      narrow={narrow}
      onQuery={(change) =>
        // Any filter change returns to page 1; the pager sets the page alone.
        setQuery((q) => ({ ...q, ...change, page: change.page ?? 1 }))
      }
      onOpen={openPrd}
      onChanged={reload}
    />
  );
}
