// The ticket as every ticket screen sees it: statuses with their labels and
// colours, the moves a user may make by hand, priorities, type colours, the
// rebase state and whether a ticket can be cancelled.

export const STATUSES = [
  "backlog",
  "ready",
  "in_progress",
  "in_review",
  "blocked",
  "done",
] as const;
export type TicketStatus = (typeof STATUSES)[number];

export interface Ticket {
  id: number;
  title: string;
  status: TicketStatus;
  priority: number;
  type: string;
  repo_path: string;
  tags: string[];
  agent: string | null;
  params: { model?: string; effort?: string } | null;
  blocked_by: number[];
  pr_url: string | null;
  branch: string | null;
  worktree_path: string | null;
  cancel_requested_at: string | null;
  pending_run_kind: string | null;
  last_run_kind: string | null;
  created_at: string;
  updated_at: string;
  /** The run in flight while the ticket is in progress: its agent and start. */
  current_run?: CurrentRun | null;
  /** While in review: what its branch does not merge cleanly with. */
  conflicts?: Conflict[];
}

/** A branch this ticket's branch conflicts with: another ticket's (`ticket`), or the base's. */
export interface Conflict {
  ticket: number | null;
  ref: string;
  files: string[];
}

export interface CurrentRun {
  id: number;
  agent: string | null;
  started_at: string;
}

export const STATUS_META: Record<TicketStatus, { label: string; color: string }> = {
  backlog: { label: "Backlog", color: "#8c8c8c" },
  ready: { label: "Ready", color: "#1677ff" },
  in_progress: { label: "In progress", color: "#faad14" },
  in_review: { label: "In review", color: "#722ed1" },
  blocked: { label: "Blocked", color: "#f5222d" },
  done: { label: "Done", color: "#52c41a" },
};

export function isStatus(value: unknown): value is TicketStatus {
  return typeof value === "string" && (STATUSES as readonly string[]).includes(value);
}

/** Label and colour of any status, including one this build does not know. */
export function statusMeta(status: string): { label: string; color: string } {
  return isStatus(status) ? STATUS_META[status] : { label: status, color: "#8c8c8c" };
}

export const ALLOWED_MOVES: Record<TicketStatus, readonly TicketStatus[]> = {
  backlog: ["ready"],
  ready: ["backlog"],
  in_progress: [],
  in_review: ["done", "ready", "backlog"],
  blocked: ["ready"],
  done: [],
};

export function allowedMoves(from: string): readonly TicketStatus[] {
  return isStatus(from) ? ALLOWED_MOVES[from] : [];
}

export function canMove(from: string, to: string): boolean {
  return allowedMoves(from).includes(to as TicketStatus);
}

export function moveLabel(from: TicketStatus, to: TicketStatus): string {
  return from === "in_review" && to === "backlog" ? "send back to backlog" : `→ ${to}`;
}

// `color` is the Ant Design tag colour (undefined: the default tag); `text`
// is the colour of a priority drawn as text or a dot.
export const PRIORITIES: readonly {
  value: number;
  label: string;
  color: "red" | "blue" | undefined;
  text: string;
}[] = [
  { value: 1, label: "high", color: "red", text: "#f5222d" },
  { value: 2, label: "normal", color: "blue", text: "#1677ff" },
  { value: 3, label: "low", color: undefined, text: "#8c8c8c" },
];

export type Priority = (typeof PRIORITIES)[number];

/** The priority to show; anything but 1, 2 or 3 counts as normal. */
export function priorityOf(value: unknown): Priority {
  return PRIORITIES.find((p) => p.value === value) ?? PRIORITIES[1];
}

const TYPE_COLORS: Record<string, "green" | "volcano" | "geekblue"> = {
  feature: "green",
  bug: "volcano",
  chore: "geekblue",
};

/** The tag colour of a ticket type; undefined means Ant Design's default. */
export function typeColor(type: string): "green" | "volcano" | "geekblue" | undefined {
  return Object.hasOwn(TYPE_COLORS, type) ? TYPE_COLORS[type] : undefined;
}

export type RebaseState = "active" | "failed" | null;

export function rebaseState(t: Ticket): RebaseState {
  if (t.pending_run_kind === "rebase") return "active";
  if (t.last_run_kind === "rebase" && t.status === "in_progress") return "active";
  if (t.last_run_kind === "rebase" && t.status === "blocked") return "failed";
  return null;
}

const CANCELLABLE: readonly string[] = ["backlog", "in_progress", "in_review", "blocked"];

export function canCancel(t: Pick<Ticket, "status">): boolean {
  return CANCELLABLE.includes(t.status);
}

/** The last segment of a repository path, ignoring trailing separators. */
export function repoName(path: string | null | undefined): string {
  if (!path) return "";
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/**
 * Keeps the previous object for every ticket whose fields did not change, and
 * the previous list when nothing changed at all, so that a poll that brings
 * nothing new renders nothing and memoised cards skip unchanged tickets.
 */
export function reconcileTickets(prev: Ticket[], next: Ticket[]): Ticket[] {
  const byId = new Map<number, Ticket>();
  for (const t of prev) byId.set(t.id, t);
  let same = prev.length === next.length;
  const out = next.map((t, i) => {
    const old = byId.get(t.id);
    const kept = old !== undefined && sameTicket(old, t) ? old : t;
    if (kept !== prev[i]) same = false;
    return kept;
  });
  return same ? prev : out;
}

function sameTicket(a: Ticket, b: Ticket): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as unknown as Record<string, unknown>;
  const rb = b as unknown as Record<string, unknown>;
  for (const k of ka) if (!sameJson(ra[k], rb[k])) return false;
  return true;
}

/** Structural equality of two values decoded from JSON. */
export function sameJson(x: unknown, y: unknown): boolean {
  if (x === y) return true;
  if (typeof x !== "object" || typeof y !== "object" || x === null || y === null) return false;
  if (Array.isArray(x)) {
    if (!Array.isArray(y) || x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!sameJson(x[i], y[i])) return false;
    return true;
  }
  if (Array.isArray(y)) return false;
  const kx = Object.keys(x);
  if (kx.length !== Object.keys(y).length) return false;
  const rx = x as Record<string, unknown>;
  const ry = y as Record<string, unknown>;
  for (const k of kx) if (!Object.hasOwn(ry, k) || !sameJson(rx[k], ry[k])) return false;
  return true;
}

const text = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));
const textOrNull = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/**
 * A ticket the board can render from whatever the API sent: the id must be a
 * number; every other field is coerced to its type. A well-formed ticket is
 * returned as it is, so normalising a list costs no allocations.
 */
export function normalizeTicket(raw: unknown): Ticket | null {
  if (raw === null || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "number" || !Number.isFinite(r.id)) return null;
  const wellFormed =
    typeof r.title === "string" &&
    typeof r.status === "string" &&
    typeof r.type === "string" &&
    typeof r.repo_path === "string" &&
    Array.isArray(r.tags) &&
    r.tags.every((t) => typeof t === "string") &&
    Array.isArray(r.blocked_by) &&
    (r.params === null || r.params === undefined || typeof r.params === "object") &&
    (r.agent === null || r.agent === undefined || typeof r.agent === "string") &&
    (r.pr_url === null || r.pr_url === undefined || typeof r.pr_url === "string");
  if (wellFormed) return raw as Ticket;
  const params =
    r.params !== null && typeof r.params === "object" && !Array.isArray(r.params)
      ? (r.params as Ticket["params"])
      : null;
  return {
    ...(r as object),
    id: r.id,
    title: text(r.title),
    status: text(r.status) as TicketStatus,
    priority: typeof r.priority === "number" ? r.priority : 2,
    type: text(r.type),
    repo_path: text(r.repo_path),
    tags: Array.isArray(r.tags) ? r.tags.map(text) : [],
    agent: textOrNull(r.agent),
    params,
    blocked_by: Array.isArray(r.blocked_by)
      ? r.blocked_by.filter((n) => typeof n === "number")
      : [],
    pr_url: textOrNull(r.pr_url),
  } as Ticket;
}

export function normalizeTickets(raw: unknown): Ticket[] {
  if (!Array.isArray(raw)) return [];
  const out: Ticket[] = [];
  for (const item of raw) {
    const t = normalizeTicket(item);
    if (t !== null) out.push(t);
  }
  return out;
}
