// The backlog's filter panel: search, status with counts, repository and
// tags. A side column on wide screens, the body of a drawer on narrow ones.

import { Button, Checkbox, Input, Radio, Select, Typography } from "antd";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import type { FacetEntry, SearchResult } from "../api/types";
import { repoName, STATUSES, STATUS_META } from "../tickets/model";
import { SEARCH_DEBOUNCE_MS, activeFilters, type BacklogAction, type BacklogState } from "./state";

/** Past this many tags the list gets a box to find one. */
export const TAG_FIND_ABOVE = 12;

interface Props {
  state: BacklogState;
  /** Changes when the filters are cleared, which empties the search box. */
  searchBox: number;
  onClear: () => void;
  dispatch: (action: BacklogAction) => void;
  result: SearchResult | null;
  repos: readonly string[];
}

const heading = (text: string) => (
  <Typography.Text
    type="secondary"
    style={{ fontSize: 12, textTransform: "uppercase", letterSpacing: "0.06em" }}
  >
    {text}
  </Typography.Text>
);

const countOf = (entries: readonly FacetEntry[] | undefined, value: string) =>
  entries?.find((e) => e.value === value)?.count ?? 0;

/**
 * The search box keeps its own text, so a keystroke renders only the box;
 * the text settles into the query a moment after the last key. It starts from
 * the query in force: the panel is mounted afresh when the layout crosses
 * 768 px or the narrow Filters drawer opens, and an empty box would settle
 * into an empty query, dropping the search the user typed.
 */
function SearchBox({
  query,
  cleared,
  dispatch,
}: {
  query: string;
  cleared: number;
  dispatch: (action: BacklogAction) => void;
}) {
  const [text, setText] = useState(query);
  // "Clear filters" empties the box along with the query.
  const [clears, setClears] = useState(cleared);
  if (clears !== cleared) {
    setClears(cleared);
    setText("");
  }
  useEffect(() => {
    const timer = setTimeout(() => dispatch({ type: "query", query: text }), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, dispatch]);
  // Text typed just before the panel goes away is settled at once, not lost.
  const typed = useRef(text);
  useEffect(() => {
    typed.current = text;
  }, [text]);
  useEffect(() => () => dispatch({ type: "query", query: typed.current }), [dispatch]);
  return (
    <Input.Search
      aria-label="Search"
      allowClear
      placeholder="Every ticket"
      value={text}
      onChange={(e) => setText(e.target.value)}
    />
  );
}

export const Filters = memo(function Filters({
  state,
  searchBox,
  onClear,
  dispatch,
  result,
  repos,
}: Props) {
  const facets = result?.facets;
  const statusTotal = (facets?.status ?? []).reduce((n, e) => n + (Number(e.count) || 0), 0);

  const repoOptions = useMemo(() => {
    const entries = new Map<string, number>();
    for (const e of facets?.repo_path ?? []) entries.set(e.value, e.count);
    for (const r of repos) if (!entries.has(r)) entries.set(r, 0);
    if (state.repo !== "all" && !entries.has(state.repo)) entries.set(state.repo, 0);
    return [
      { value: "all", label: "All" },
      ...[...entries].map(([path, count]) => ({
        value: path,
        label: (
          <span title={path} style={{ display: "flex", justifyContent: "space-between", gap: 8 }}>
            <span>{repoName(path)}</span>
            <Typography.Text type="secondary">{count}</Typography.Text>
          </span>
        ),
      })),
    ];
  }, [facets, repos, state.repo]);

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 18 }}>
      <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
        {heading("Search")}
        <SearchBox query={state.query} cleared={searchBox} dispatch={dispatch} />
      </div>

      <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
        {heading("Status")}
        <Radio.Group
          value={state.status}
          onChange={(e) => dispatch({ type: "status", status: String(e.target.value) })}
          style={{ display: "flex", flexDirection: "column", gap: 4 }}
        >
          {STATUSES.map((s) => (
            <Radio key={s} value={s}>
              <span className="b-facet">
                <span className="b-dot" style={{ background: STATUS_META[s].color }} />
                <span>{STATUS_META[s].label}</span>
                <span className="b-facet-count">{countOf(facets?.status, s)}</span>
              </span>
            </Radio>
          ))}
          <Radio value="all">
            <span className="b-facet">
              <span>Any status</span>
              <span className="b-facet-count">{statusTotal}</span>
            </span>
          </Radio>
        </Radio.Group>
      </div>

      <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
        {heading("Repo")}
        <Select
          aria-label="Repo"
          value={state.repo}
          options={repoOptions}
          onChange={(repo: string) => dispatch({ type: "repo", repo })}
          popupMatchSelectWidth={false}
        />
      </div>

      <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
        {heading("Tags")}
        <TagList state={state} dispatch={dispatch} result={result} />
      </div>

      {activeFilters(state) > 0 && (
        <Button
          onClick={() => {
            onClear();
            dispatch({ type: "clear" });
          }}
        >
          Clear filters
        </Button>
      )}
    </div>
  );
});

/**
 * Why the table is empty: nothing filed at all, a backlog emptied by queueing
 * (the tickets are further on), or filters that leave none.
 */
export function noRowsText(state: BacklogState, result: SearchResult | null): string {
  if (result === null) return "Loading…";
  if (activeFilters(state) > 0) return "No tickets match these filters.";
  const filed = (result.facets?.status ?? []).reduce((n, e) => n + (Number(e.count) || 0), 0);
  return filed > 0
    ? "Nothing in the backlog: every ticket is queued or further on."
    : "No tickets yet.";
}

/**
 * Why the tag list is empty: nothing loaded or no ticket here at all, tickets
 * without tags, or filters that leave none.
 */
export function noTagsText(state: BacklogState, result: SearchResult | null): string {
  if (result === null) return "No tags yet.";
  // The tags listed are those of the tickets that match: with some matching, none has one.
  if (result.total > 0) return "No ticket here has a tag.";
  return activeFilters(state) === 0 ? "No tags here yet." : "No tag matches these filters.";
}

function TagList({
  state,
  dispatch,
  result,
}: {
  state: BacklogState;
  dispatch: (action: BacklogAction) => void;
  result: SearchResult | null;
}) {
  const [find, setFind] = useState("");
  const tags = useMemo(() => {
    const list = (result?.facets?.tags ?? []).filter(
      (e) => e.count > 0 || state.tags.includes(e.value),
    );
    for (const tag of state.tags) {
      if (!list.some((e) => e.value === tag)) list.push({ value: tag, count: 0 });
    }
    return list;
  }, [result, state.tags]);
  const needle = find.trim().toLowerCase();
  const shown = needle ? tags.filter((t) => t.value.toLowerCase().includes(needle)) : tags;

  if (tags.length === 0) {
    return <Typography.Text type="secondary">{noTagsText(state, result)}</Typography.Text>;
  }
  return (
    <>
      {tags.length > TAG_FIND_ABOVE && (
        <Input
          size="small"
          allowClear
          placeholder="Find a tag"
          value={find}
          onChange={(e) => setFind(e.target.value)}
        />
      )}
      <div style={{ maxHeight: 288, overflowY: "auto", display: "flex", flexDirection: "column" }}>
        {shown.length === 0 && (
          <Typography.Text type="secondary">No tag matches these filters.</Typography.Text>
        )}
        {shown.map((t) => (
          <Checkbox
            key={t.value}
            checked={state.tags.includes(t.value)}
            onChange={(e) => dispatch({ type: "toggleTag", tag: t.value, on: e.target.checked })}
          >
            <span className="b-facet">
              <span style={{ overflowWrap: "anywhere" }}>{t.value}</span>
              <span className="b-facet-count">{t.count}</span>
            </span>
          </Checkbox>
        ))}
      </div>
    </>
  );
}
