// The backlog: every ticket, searchable and filterable, a page at a time,
// with bulk queueing and re-ranking. The filters and paging live in one
// reducer (state.ts); each change asks the API's search once, and an answer
// to an older question never replaces a newer one.

import { FilterOutlined, MoreOutlined, PlusOutlined } from "@ant-design/icons";
import {
  Alert,
  App,
  Badge,
  Button,
  Drawer,
  Dropdown,
  Pagination,
  Space,
  Table,
  Tooltip,
  Typography,
  type MenuProps,
  type TableProps,
} from "antd";
import { memo, useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import {
  ApiError,
  deleteTicket,
  errorText,
  getTicket,
  patchTicket,
  repos as loadRepos,
  searchTickets,
} from "../api/client";
import { log } from "../api/log";
import { prefetchTicket } from "../drawer/detailLoader";
import type { SearchResult } from "../api/types";
import { DELETE_CONFIRM, DELETE_REFUSED } from "../tickets/deleteText";
import { prLink } from "../tickets/links";
import {
  PRIORITIES,
  normalizeTickets,
  priorityOf,
  repoName,
  statusMeta,
  type Ticket,
} from "../tickets/model";
import { ageText } from "../tickets/time";
import { Chip } from "../ui/Chip";
import { LazyDropdown, LazyPopconfirm, LazyTooltip } from "../ui/lazy";
import { lastPage } from "../ui/paging";
import { Filters, noRowsText } from "./Filters";
import { BacklogBody, BodyRowsProvider, type BodyRows } from "./rows";
import {
  PAGE_SIZES,
  activeFilters,
  backlogReducer,
  initialState,
  searchFor,
  type Sort,
  type SortOrder,
} from "./state";

/** The filter column's width on wide screens. */
const FILTER_WIDTH = 280;
/** The table's rows are drawn by the backlog's own body (rows.tsx). */
const TABLE_COMPONENTS: TableProps<Ticket>["components"] = { body: { wrapper: BacklogBody } };

interface Props {
  narrow: boolean;
  /** Bumped by the frame when tickets change elsewhere (a new ticket, the drawer). */
  reloadSignal: number;
  onOpen: (id: number) => void;
  onNew: () => void;
  onChanged: () => void;
}

export function bulkText(verb: string, n: number, failures: unknown[]): string {
  if (failures.length === 0) return `${verb} ${n} ${n === 1 ? "ticket" : "tickets"}`;
  return `${failures.length} of ${n} failed: ${errorText(failures[0])}`;
}

export function workText(t: Pick<Ticket, "pr_url" | "branch" | "worktree_path">): string {
  const parts: string[] = [];
  if (t.pr_url) parts.push("an open PR");
  if (t.branch) parts.push(`the branch ${t.branch}`);
  if (t.worktree_path) parts.push(`a worktree at ${t.worktree_path}`);
  return `Work attached: ${parts.join(", ")}. Deleting this ticket removes the worktree and leaves the branch and the PR behind.`;
}

export const Backlog = memo(function Backlog({
  narrow,
  reloadSignal,
  onOpen,
  onNew,
  onChanged,
}: Props) {
  const { message, modal } = App.useApp();
  const [state, dispatch] = useReducer(backlogReducer, initialState);
  // Clearing the filters empties the search box by giving it a fresh start.
  const [searchBox, setSearchBox] = useState(0);
  const [result, setResult] = useState<SearchResult | null>(null);
  const [rows, setRows] = useState<Ticket[]>([]);
  const [loading, setLoading] = useState(true);
  // Why the last search failed; its rows are gone, as they no longer match
  // the filters shown.
  const [failure, setFailure] = useState<string | null>(null);
  const [selected, setSelected] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [repos, setRepos] = useState<string[]>([]);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const asked = useRef(0);
  // When the last answer came: the ages in the table are counted from it.
  const [answeredAt, setAnsweredAt] = useState(0);

  // Every new search clears the selection; the rows it was made on may go.
  const [searched, setSearched] = useState(state);
  if (searched !== state) {
    setSearched(state);
    setSelected([]);
  }

  useEffect(() => {
    if (reloadSignal > 0) dispatch({ type: "reload" });
  }, [reloadSignal]);

  useEffect(() => {
    loadRepos()
      .then((list) =>
        setRepos(Array.isArray(list) ? list.filter((r): r is string => typeof r === "string") : []),
      )
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    const question = ++asked.current;
    searchTickets(searchFor(state))
      .then((answer) => {
        if (question !== asked.current) return;
        // The rows of this page went (queued, deleted, filtered out elsewhere):
        // the last page that still has rows is asked for instead.
        const last = lastPage(Number(answer?.total), state.pageSize);
        if (state.page > last) {
          dispatch({ type: "page", page: last, pageSize: state.pageSize });
          return;
        }
        setResult(answer);
        setRows(normalizeTickets(answer?.tickets));
        setFailure(null);
        setAnsweredAt(Date.now());
      })
      .catch((error: unknown) => {
        log.warn("backlog", "search failed", {
          status: error instanceof ApiError ? error.status : null,
          queryLength: state.query.length,
          page: state.page,
        });
        if (question !== asked.current) return;
        setRows([]);
        setFailure(errorText(error));
      })
      .finally(() => {
        if (question === asked.current) setLoading(false);
      });
    return () => setLoading(true);
  }, [state]);

  const reload = useCallback(() => dispatch({ type: "reload" }), []);

  const bulk = async (verb: string, change: Partial<Ticket>) => {
    const ids = selected;
    if (ids.length === 0) return;
    setBusy(true);
    const answers = await Promise.allSettled(ids.map((id) => patchTicket(id, change)));
    setBusy(false);
    const failures = answers
      .filter((a): a is PromiseRejectedResult => a.status === "rejected")
      .map((a) => a.reason as unknown);
    const text = bulkText(verb, ids.length, failures);
    if (failures.length) void message.error(text);
    else void message.success(text);
    setSelected([]);
    reload();
    onChanged();
  };

  // The row controls keep their identity across renders, so that the table's
  // columns (and its 200 rows) are rebuilt only when the rows change.
  const latest = useRef({ onChanged, message, modal, reload });
  useEffect(() => {
    latest.current = { onChanged, message, modal, reload };
  });
  const remove = useCallback(async (id: number) => {
    const { message, onChanged, reload } = latest.current;
    try {
      await deleteTicket(id);
      setSelected((s) => s.filter((x) => x !== id));
      reload();
      onChanged();
    } catch (error) {
      void message.error(errorText(error));
    }
  }, []);

  const queue = useCallback(async (id: number) => {
    const { message, onChanged, reload } = latest.current;
    try {
      await patchTicket(id, { status: "ready" });
      void message.success(`Queued #${id}`);
      reload();
      onChanged();
    } catch (error) {
      void message.error(errorText(error));
    }
  }, []);

  const confirmDelete = useCallback(
    (id: number) =>
      latest.current.modal.confirm({
        title: "Delete this ticket?",
        content: DELETE_CONFIRM,
        okText: "Delete",
        okButtonProps: { danger: true },
        onOk: () => remove(id),
      }),
    [remove],
  );
  const clearSearch = useCallback(() => setSearchBox((n) => n + 1), []);
  const onTag = useCallback((tag: string) => dispatch({ type: "toggleTag", tag, on: true }), []);
  const onQueue = useCallback((id: number) => void queue(id), [queue]);
  const onDelete = useCallback((id: number) => void remove(id), [remove]);

  const selectable = state.status === "backlog";
  const columns = useColumns({
    rows,
    now: answeredAt,
    narrow,
    oneStatus: state.status !== "all",
    sort: state.sort,
    onOpen,
    onTag,
    onQueue,
    onDelete,
    onConfirmDelete: confirmDelete,
  });

  const bodyRows = useMemo<BodyRows>(
    () => ({
      rows,
      columns: columns ?? [],
      selected: selectable ? selected : null,
      onSelectionChange: setSelected,
    }),
    [rows, columns, selectable, selected],
  );

  const onTableChange: TableProps<Ticket>["onChange"] = (_p, _f, sorter) => {
    const one = Array.isArray(sorter) ? sorter[0] : sorter;
    const key = one?.columnKey as SortOrder | undefined;
    const sort: Sort | null =
      one?.order && key ? { order: key, desc: one.order === "descend" } : null;
    dispatch({ type: "sort", sort });
  };

  const priorityMenu: MenuProps = {
    items: PRIORITIES.map((p) => ({ key: String(p.value), label: p.label })),
    onClick: ({ key }) => void bulk("Re-ranked", { priority: Number(key) }),
  };

  const total = failure === null ? (result?.total ?? 0) : 0;
  const filters = (
    <Filters
      state={state}
      searchBox={searchBox}
      onClear={clearSearch}
      dispatch={dispatch}
      result={result}
      repos={repos}
    />
  );

  const actionRow = (
    <div className="b-backlog-actions">
      {narrow && (
        <Badge count={activeFilters(state)} size="small">
          <Button icon={<FilterOutlined />} onClick={() => setFiltersOpen(true)}>
            Filters
          </Button>
        </Badge>
      )}
      {!narrow && selected.length > 0 && (
        <Space>
          <Typography.Text>{selected.length} selected</Typography.Text>
          <Button
            type="primary"
            loading={busy}
            onClick={() => void bulk("Queued", { status: "ready" })}
          >
            Queue selected
          </Button>
          <Dropdown menu={priorityMenu} disabled={busy} trigger={["click"]}>
            <Button>Priority ▾</Button>
          </Dropdown>
        </Space>
      )}
      <div style={{ marginLeft: "auto", display: "flex", alignItems: "center", gap: 12 }}>
        <Pagination
          size="small"
          current={state.page}
          pageSize={state.pageSize}
          total={total}
          showLessItems
          showSizeChanger={!narrow}
          pageSizeOptions={PAGE_SIZES.map(String)}
          showTotal={(all, [first, last]) => (all === 0 ? "0 of 0" : `${first}–${last} of ${all}`)}
          onChange={(page, pageSize) => dispatch({ type: "page", page, pageSize })}
          simple={narrow}
        />
        <Button type="primary" icon={<PlusOutlined />} onClick={onNew}>
          New ticket
        </Button>
      </div>
    </div>
  );

  return (
    <div
      className={narrow ? "b-backlog b-backlog-narrow" : "b-backlog"}
      data-screen="backlog"
      style={{ gridTemplateColumns: narrow ? "1fr" : `${FILTER_WIDTH}px minmax(0, 1fr)` }}
    >
      {narrow ? (
        <Drawer
          title="Filters"
          placement="left"
          open={filtersOpen}
          onClose={() => setFiltersOpen(false)}
          size="min(320px, 88vw)"
        >
          {filters}
        </Drawer>
      ) : (
        <aside className="b-backlog-filters">{filters}</aside>
      )}
      <section style={{ minWidth: 0, display: "flex", flexDirection: "column", gap: 10 }}>
        {actionRow}
        {failure !== null && (
          <Alert
            type="error"
            showIcon
            title="The search failed"
            description={failure}
            action={
              <Button size="small" onClick={reload}>
                Try again
              </Button>
            }
          />
        )}
        <BodyRowsProvider value={bodyRows}>
          <Table<Ticket>
            components={TABLE_COMPONENTS}
            rowKey="id"
            size="small"
            dataSource={rows}
            columns={columns}
            loading={loading && result === null}
            pagination={false}
            onChange={onTableChange}
            showSorterTooltip={false}
            rowSelection={
              selectable
                ? {
                    selectedRowKeys: selected,
                    onChange: (keys) => setSelected(keys.map(Number)),
                    columnWidth: 36,
                  }
                : undefined
            }
            locale={{
              emptyText: failure !== null ? "No tickets to show." : noRowsText(state, result),
            }}
          />
        </BodyRowsProvider>
        {narrow && selected.length > 0 && (
          <div className="b-selection-bar">
            <Typography.Text>{selected.length} selected</Typography.Text>
            <Dropdown
              trigger={["click"]}
              disabled={busy}
              menu={{
                items: [
                  { key: "queue", label: "Queue selected" },
                  {
                    key: "priority",
                    label: "Priority",
                    children: PRIORITIES.map((p) => ({ key: `p${p.value}`, label: p.label })),
                  },
                ],
                onClick: ({ key }) =>
                  key === "queue"
                    ? void bulk("Queued", { status: "ready" })
                    : void bulk("Re-ranked", { priority: Number(key.slice(1)) }),
              }}
            >
              <Button type="primary" loading={busy}>
                Actions
              </Button>
            </Dropdown>
          </div>
        )}
      </section>
    </div>
  );
});

function StatusLabel({ status }: { status: string }) {
  const meta = statusMeta(status);
  return (
    <span className="b-facet" style={{ minWidth: 0 }} data-status={status}>
      <span className="b-dot" style={{ background: meta.color }} />
      {meta.label}
    </span>
  );
}

interface ColumnOptions {
  rows: Ticket[];
  now: number;
  narrow: boolean;
  /** The status filter names one status, which every row then has. */
  oneStatus: boolean;
  sort: Sort | null;
  onOpen: (id: number) => void;
  onTag: (tag: string) => void;
  onQueue: (id: number) => void;
  onDelete: (id: number) => void;
  onConfirmDelete: (id: number) => void;
}

function useColumns(o: ColumnOptions): TableProps<Ticket>["columns"] {
  const { rows, now, narrow, oneStatus, sort, onOpen, onTag, onQueue, onDelete, onConfirmDelete } =
    o;
  return useMemo(() => {
    const order = (key: SortOrder) =>
      sort?.order === key ? (sort.desc ? ("descend" as const) : ("ascend" as const)) : null;
    const hasWork = rows.some((t) => t.pr_url || t.branch);
    // Rows say their status unless the filter already does for all of them.
    const statuses = !oneStatus || new Set(rows.map((t) => t.status)).size > 1;
    const repos = new Set(rows.map((t) => t.repo_path)).size > 1;

    const cols: NonNullable<TableProps<Ticket>["columns"]> = [
      {
        key: "priority",
        title: "P",
        width: 44,
        sorter: true,
        sortOrder: order("priority"),
        render: (_, t) => {
          const p = priorityOf(t.priority);
          return (
            <LazyTooltip title={p.label}>
              <span className="b-dot" style={{ background: p.text }} aria-label={p.label} />
            </LazyTooltip>
          );
        },
      },
      {
        key: "id",
        title: "ID",
        width: 72,
        sorter: true,
        sortOrder: order("id"),
        sortDirections: ["descend", "ascend"],
        render: (_, t) => <span className="b-mono">#{t.id}</span>,
      },
      {
        key: "title",
        title: "Title",
        render: (_, t) => (
          <>
            <a
              className="b-backlog-title"
              title={t.title}
              href={`/backlog/ticket/${t.id}`}
              onPointerDown={() => prefetchTicket(t.id, getTicket)}
              onClick={(e) => {
                e.preventDefault();
                onOpen(t.id);
              }}
            >
              {t.title}
            </a>
            {/* A phone has no status column; the status goes under the title. */}
            {narrow && statuses && <StatusLabel status={t.status} />}
          </>
        ),
      },
    ];
    if (!narrow) {
      cols.push({
        key: "tags",
        title: "Tags",
        onCell: () => ({ style: { minWidth: 150 } }),
        render: (_, t) => (
          <div className="b-card-row">
            {(t.tags ?? []).map((tag, i) => (
              <Chip key={`${i}:${tag}`} clickable onClick={() => onTag(tag)}>
                {tag}
              </Chip>
            ))}
          </div>
        ),
      });
      if (hasWork) {
        cols.push({
          key: "work",
          title: "Work",
          render: (_, t) => {
            if (!t.pr_url && !t.branch) return null;
            const pr = prLink(t.pr_url, t.status);
            return (
              <LazyTooltip title={workText(t)}>
                {pr ? (
                  <Chip color="cyan">
                    <a href={pr} target="_blank" rel="noopener noreferrer">
                      PR
                    </a>
                  </Chip>
                ) : (
                  <Chip>branch</Chip>
                )}
              </LazyTooltip>
            );
          },
        });
      }
      if (statuses) {
        cols.push({
          key: "status",
          title: "Status",
          render: (_, t) => <StatusLabel status={t.status} />,
        });
      }
      if (repos) {
        cols.push({
          key: "repo",
          title: "Repo",
          render: (_, t) => (
            <LazyTooltip title={t.repo_path}>
              <span>{repoName(t.repo_path)}</span>
            </LazyTooltip>
          ),
        });
      }
      cols.push({
        key: "created",
        title: "Age",
        width: 70,
        sorter: true,
        sortOrder: order("created"),
        render: (_, t) => <span className="b-secondary">{ageText(t.created_at, now)}</span>,
      });
      cols.push({
        key: "actions",
        title: "",
        width: 140,
        align: "right",
        render: (_, t) => (
          // Plain buttons styled like Ant Design's small ones: two hundred rows
          // of the real thing cost more to mount than the rest of the table.
          <span className="b-row-actions">
            {t.status === "backlog" && (
              <button type="button" className="b-row-button" onClick={() => onQueue(t.id)}>
                Queue
              </button>
            )}
            {t.status === "in_progress" ? (
              <LazyTooltip title={DELETE_REFUSED}>
                <button type="button" className="b-row-button b-row-danger" aria-disabled="true">
                  Delete
                </button>
              </LazyTooltip>
            ) : (
              <LazyPopconfirm
                title="Delete this ticket?"
                description={<div style={{ maxWidth: 300 }}>{DELETE_CONFIRM}</div>}
                okText="Delete"
                okButtonProps={{ danger: true }}
                onConfirm={() => onDelete(t.id)}
              >
                <button type="button" className="b-row-button b-row-danger">
                  Delete
                </button>
              </LazyPopconfirm>
            )}
          </span>
        ),
      });
    } else {
      cols.push({
        key: "actions",
        title: "",
        width: 44,
        // The menu is mounted on the first press: a phone's page of rows would
        // otherwise build two hundred of them.
        render: (_, t) => (
          <LazyDropdown
            menu={{
              items: [
                ...(t.status === "backlog" ? [{ key: "queue", label: "Queue" }] : []),
                {
                  key: "delete",
                  danger: true,
                  label:
                    t.status === "in_progress" ? (
                      <Tooltip title={DELETE_REFUSED}>Delete</Tooltip>
                    ) : (
                      "Delete"
                    ),
                  disabled: t.status === "in_progress",
                },
              ],
              onClick: ({ key }) => (key === "queue" ? onQueue(t.id) : onConfirmDelete(t.id)),
            }}
          >
            <Button size="small" type="text" icon={<MoreOutlined />} aria-label="More" />
          </LazyDropdown>
        ),
      });
    }
    return cols;
  }, [rows, now, narrow, oneStatus, sort, onOpen, onTag, onQueue, onDelete, onConfirmDelete]);
}
