// The review's calls: a ticket's changes against its base, one side of a
// changed file (to unfold the lines around its changes), and the merge that
// moving to done may offer. Shapes as backend/API.md gives them.

import { call, request, ApiError } from "../api/client";
import type { TicketDetail } from "../api/types";

export type FileStatus = "added" | "deleted" | "modified" | "renamed" | "copied" | "type_changed";

export interface ChangedFile {
  path: string;
  old_path: string | null;
  status: FileStatus;
  similarity: number | null;
  added: number | null;
  removed: number | null;
  binary: boolean;
  old_blob: string | null;
  new_blob: string | null;
  /** The file's unified diff; null for a binary file or a diff over the limit. */
  patch: string | null;
}

export interface Changes {
  branch: string;
  base: string;
  base_commit: string;
  head_commit: string;
  where: "worktree" | "repository";
  command: string;
  files: ChangedFile[];
  added: number;
  removed: number;
  size: number;
  limit: number;
  too_large: boolean;
  message: string | null;
}

export interface MergePreview {
  base: string;
  branch: string;
  commits: number;
  fast_forward: boolean;
  checkout: string | null;
  can_merge: boolean;
  reason: string | null;
}

export interface MergeResult {
  ticket: TicketDetail;
  merge: MergePreview & { commit: string; merged: boolean };
}

export const getChanges = (id: number): Promise<Changes> => call(`/api/tickets/${id}/diff`);

// A diff asked for while the tab's code is still on its way, for the tab to take.
const early = new Map<number, Promise<Changes>>();

export function prefetchChanges(id: number): void {
  const answer = getChanges(id);
  answer.catch(() => undefined); // a failure is reported by whoever takes it
  early.set(id, answer);
}

/** The ticket's changes: the prefetched answer once, else a new request. */
export function takeChanges(id: number): Promise<Changes> {
  const answer = early.get(id);
  early.delete(id);
  return answer ?? getChanges(id);
}

export async function getSource(id: number, blob: string): Promise<string> {
  const response = await request(`/api/tickets/${id}/diff/source?blob=${encodeURIComponent(blob)}`);
  const text = await response.text();
  if (!response.ok) throw new ApiError(response.status, text);
  return text;
}

export const mergePreview = (id: number): Promise<MergePreview> => call(`/api/tickets/${id}/merge`);

export const mergeTicket = (id: number): Promise<MergeResult> =>
  call(`/api/tickets/${id}/merge`, { method: "POST", body: "{}" });
