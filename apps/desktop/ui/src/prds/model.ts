// PRDs as the board shows them: statuses with labels and colours, the list
// query, progress from the tickets, and the empty-state lines.

import { repoName } from "../tickets/model";

export const PRD_STATUSES = ["draft", "running", "paused", "in_review", "done"] as const;
export type PrdStatus = (typeof PRD_STATUSES)[number];

export const PRD_STATUS_META: Record<PrdStatus, { label: string; color: string }> = {
  draft: { label: "Draft", color: "#8c8c8c" },
  running: { label: "Running", color: "#faad14" },
  paused: { label: "Paused", color: "#f5222d" },
  in_review: { label: "In review", color: "#722ed1" },
  done: { label: "Done", color: "#52c41a" },
};

export function prdStatusMeta(status: string): { label: string; color: string } {
  return (PRD_STATUSES as readonly string[]).includes(status)
    ? PRD_STATUS_META[status as PrdStatus]
    : { label: status, color: "#8c8c8c" };
}

export const PRD_SORTS = [
  { value: "updated_at", label: "Recent" },
  { value: "priority", label: "Priority" },
  { value: "progress", label: "Progress" },
  { value: "newest", label: "Newest" },
] as const;

export interface PrdChild {
  id: number;
  title?: string;
  status: string;
}

export interface Prd {
  id: number;
  title: string;
  status: string;
  priority: number;
  repo_path: string;
  body?: string;
  body_missing?: boolean;
  can_process?: boolean;
  chain_error?: string | null;
  children: PrdChild[];
}

export interface PrdList {
  prds: Prd[];
  total: number;
  status_counts: Partial<Record<PrdStatus | "all", number>>;
  repos: string[];
}

export interface PrdQueryState {
  sort: string;
  status: string;
  repo: string;
  page: number;
}

export const initialPrdQuery: PrdQueryState = {
  sort: "updated_at",
  status: "all",
  repo: "all",
  page: 1,
};

export interface Progress {
  done: number;
  total: number;
  percent: number;
  color: string;
}

/** Done over all tickets; green when finished, light blue from half, blue below. */
export function prdProgress(children: readonly PrdChild[] | undefined): Progress {
  const list = Array.isArray(children) ? children : [];
  const total = list.length;
  const done = list.filter((c) => c.status === "done").length;
  const percent = total === 0 ? 0 : Math.round((done / total) * 100);
  const color = percent >= 100 ? "#0ca30c" : percent >= 50 ? "#86b6ef" : "#3987e5";
  return { done, total, percent, color };
}

export function ticketCount(n: number): string {
  return n === 1 ? "1 ticket" : `${n} tickets`;
}

/** The line shown when no PRD matches the filters. */
export function noMatchText(status: string, repo: string): string {
  const what =
    status === "all" ? "No PRDs" : `No ${prdStatusMeta(status).label.toLowerCase()} PRDs`;
  return repo === "all" ? `${what}.` : `${what} in ${repoName(repo)}.`;
}

export const NO_PRDS_YET =
  "No PRDs yet. Record one from a conversation with the `create_prd` tool, then attach its tickets with `prd_id`.";
