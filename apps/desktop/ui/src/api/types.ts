// Shapes of the API's answers that the board reads. Fields the board does not
// use are left out; the API may send more.

import type { Ticket, TicketStatus } from "../tickets/model";

export interface TicketList {
  tickets: Ticket[];
  /** For each status whose full count exceeds what the list holds, that count. */
  truncated: Partial<Record<TicketStatus, number>>;
}

export interface FacetEntry {
  value: string;
  count: number;
}

export interface SearchResult {
  tickets: Ticket[];
  total: number;
  facets: { status: FacetEntry[]; repo_path: FacetEntry[]; tags: FacetEntry[] };
}

export interface SearchQuery {
  q?: string;
  tags?: string[];
  status?: string;
  repoPath?: string;
  limit?: number;
  offset?: number;
  order?: "priority" | "id" | "created";
  desc?: boolean;
}

export interface PrdQuery {
  sort: string;
  status: string;
  repo: string;
  page: number;
}

export interface Comment {
  author: string;
  body: string;
  created_at: string;
}

/** What the agent of a run was allowed to do. */
export type RunPermissions = "edits" | "sandbox" | "everything";

export interface Run {
  id: number;
  kind: string;
  status: string;
  exit_code: number | null;
  num_turns: number | null;
  started_at: string;
  ended_at?: string | null;
  model?: string | null;
  /** What a coding CLI reported: its own time, cost and tokens (absent for command agents). */
  duration_ms?: number | null;
  cost_usd?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  permissions?: RunPermissions | null;
  /** Why a run that succeeded on a branch opened no pull request. */
  pr_note?: string | null;
}

export interface TicketRef {
  id: number;
  title: string;
}

export interface TicketDetail extends Ticket {
  instructions: string;
  session_id: string | null;
  depends_on: TicketRef[];
  blocks: TicketRef[];
  comments: Comment[];
  runs: Run[];
}

export interface NewTicket {
  title: string;
  instructions?: string;
  repo_path: string;
  status?: TicketStatus;
  tags?: string[];
  type?: string;
  priority?: number;
  agent?: string | null;
  params?: Record<string, unknown>;
  prd_id?: number;
}

export interface Agent {
  name: string;
  label: string;
  models: string[];
  default_model: string;
  efforts: string[];
  default_effort: string | null;
  /** "cli" for a coding CLI Brindle knows, "command" for one set up in Settings. */
  kind?: string;
  /** Whether its program was found on PATH. */
  available?: boolean;
}

export interface Features {
  prds?: boolean;
  [flag: string]: unknown;
}

export interface Blocker {
  detail: string;
  [key: string]: unknown;
}

export interface Onboarding {
  blockers: Blocker[];
  completed_at: string | null;
  [key: string]: unknown;
}

export interface RunLog {
  text: string;
  archived: boolean;
}

export interface TagCount {
  tag: string;
  count: number;
}

/** Answers whose shape belongs to screens that are built later. */
export type Json = Record<string, unknown>;
