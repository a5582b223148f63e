import type { Ticket } from "../tickets/model";

/** A well-formed ticket as the API lists it, with the given fields changed. */
export function ticket(over: Partial<Ticket> = {}): Ticket {
  return {
    id: 1,
    title: "Fix the thing",
    status: "ready",
    priority: 2,
    type: "feature",
    repo_path: "/home/me/code/app",
    tags: [],
    agent: null,
    params: {},
    blocked_by: [],
    pr_url: null,
    branch: null,
    worktree_path: null,
    cancel_requested_at: null,
    pending_run_kind: null,
    last_run_kind: null,
    created_at: "2026-01-01 00:00:00",
    updated_at: "2026-01-01 00:00:00",
    ...over,
  };
}
