// The backlog's filters, paging and sort, and the search they ask for. Any
// filter change returns to the first page; the sort rules decide the `order`
// sent: an explicit sort as chosen, otherwise newest first while nothing is
// typed and the server's relevance order while a query is.

import type { SearchQuery } from "../api/types";

export type SortOrder = "priority" | "id" | "created";
export interface Sort {
  order: SortOrder;
  desc: boolean;
}

export const PAGE_SIZES = [50, 100, 200] as const;
/** The search box settles this long after the last key. */
export const SEARCH_DEBOUNCE_MS = 250;

export interface BacklogState {
  query: string;
  tags: string[];
  repo: string; // "all" or a path
  status: string; // "all" or a status
  page: number;
  pageSize: number;
  sort: Sort | null;
  reload: number;
}

export const initialState: BacklogState = {
  query: "",
  tags: [],
  repo: "all",
  status: "backlog",
  page: 1,
  pageSize: 200,
  sort: null,
  reload: 0,
};

export type BacklogAction =
  | { type: "query"; query: string }
  | { type: "toggleTag"; tag: string; on?: boolean }
  | { type: "repo"; repo: string }
  | { type: "status"; status: string }
  | { type: "page"; page: number; pageSize: number }
  | { type: "sort"; sort: Sort | null }
  | { type: "clear" }
  | { type: "reload" };

export function backlogReducer(state: BacklogState, action: BacklogAction): BacklogState {
  switch (action.type) {
    case "query": {
      const query = action.query.trim();
      return query === state.query ? state : { ...state, query, page: 1 };
    }
    case "toggleTag": {
      const has = state.tags.includes(action.tag);
      const on = action.on ?? !has;
      if (on === has) return state;
      const tags = on ? [...state.tags, action.tag] : state.tags.filter((t) => t !== action.tag);
      return { ...state, tags, page: 1 };
    }
    case "repo":
      return { ...state, repo: action.repo, page: 1 };
    case "status":
      return { ...state, status: action.status, page: 1 };
    case "page":
      // A new page size starts over at page 1, as the rows before it move.
      return action.pageSize !== state.pageSize
        ? { ...state, pageSize: action.pageSize, page: 1 }
        : { ...state, page: action.page };
    case "sort":
      return { ...state, sort: action.sort, page: 1 };
    case "clear":
      return { ...initialState, pageSize: state.pageSize, sort: state.sort, reload: state.reload };
    case "reload":
      return { ...state, reload: state.reload + 1 };
    default:
      return exhaustive(action);
  }
}

function exhaustive(value: never): never {
  throw new Error(`unexpected backlog action ${JSON.stringify(value)}`);
}

/** The search the state asks for. */
export function searchFor(state: BacklogState): SearchQuery {
  const q: SearchQuery = {
    tags: state.tags,
    limit: state.pageSize,
    offset: (state.page - 1) * state.pageSize,
  };
  if (state.query) q.q = state.query;
  if (state.status !== "all") q.status = state.status;
  if (state.repo !== "all") q.repoPath = state.repo;
  if (state.sort) {
    q.order = state.sort.order;
    q.desc = state.sort.desc;
  } else if (!state.query) {
    q.order = "id";
    q.desc = true;
  }
  return q;
}

/** How many filters differ from their defaults (the narrow layout's badge). */
export function activeFilters(state: BacklogState): number {
  return (
    (state.query ? 1 : 0) +
    state.tags.length +
    (state.repo !== "all" ? 1 : 0) +
    (state.status !== "backlog" ? 1 : 0)
  );
}
