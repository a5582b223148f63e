// The list of PRDs: a filter column and a grid of cards with progress.

import { App, Dropdown, Empty, Pagination, Radio, Select, Tag, Typography } from "antd";
import { codeSpans } from "../ui/codeSpans";
import { errorText, patchPrd, PRD_PAGE_SIZE } from "../api/client";
import { priorityOf, PRIORITIES, repoName } from "../tickets/model";
import {
  NO_PRDS_YET,
  PRD_SORTS,
  PRD_STATUSES,
  noMatchText,
  prdProgress,
  prdStatusMeta,
  ticketCount,
  type Prd,
  type PrdList,
  type PrdQueryState,
} from "./model";

interface Props {
  list: PrdList;
  query: PrdQueryState;
  narrow: boolean;
  onQuery: (change: Partial<PrdQueryState>) => void;
  onOpen: (id: number) => void;
  onChanged: () => void;
}

const heading = (text: string) => (
  <Typography.Text
    type="secondary"
    style={{ fontSize: 12, textTransform: "uppercase", letterSpacing: "0.06em" }}
  >
    {text}
  </Typography.Text>
);

export function PrdListPage({ list, query, narrow, onQuery, onOpen, onChanged }: Props) {
  const counts = list.status_counts;
  const filters = (
    <aside className="b-prd-filters">
      <div>
        {heading("Sort")}
        <Select
          aria-label="Sort"
          value={query.sort}
          options={PRD_SORTS.map((s) => ({ value: s.value, label: s.label }))}
          onChange={(sort: string) => onQuery({ sort })}
          style={{ width: "100%", marginTop: 6 }}
        />
      </div>
      <div>
        {heading("Status")}
        <Radio.Group
          value={query.status}
          onChange={(e) => onQuery({ status: String(e.target.value) })}
          style={{ display: "flex", flexDirection: "column", gap: 4, marginTop: 6 }}
        >
          <Radio value="all">
            <span className="b-facet" style={{ minWidth: 120 }}>
              All <span className="b-facet-count">{counts.all ?? 0}</span>
            </span>
          </Radio>
          {PRD_STATUSES.map((s) => (
            <Radio key={s} value={s}>
              <span className="b-facet" style={{ minWidth: 120 }}>
                <span className="b-dot" style={{ background: prdStatusMeta(s).color }} />
                {prdStatusMeta(s).label}
                <span className="b-facet-count">{counts[s] ?? 0}</span>
              </span>
            </Radio>
          ))}
        </Radio.Group>
      </div>
      {list.repos.length > 1 && (
        <div>
          {heading("Repo")}
          <Select
            aria-label="Repo"
            value={query.repo}
            popupMatchSelectWidth={false}
            options={[
              { value: "all", label: "All" },
              ...list.repos.map((r) => ({
                value: r,
                label: <span title={r}>{repoName(r)}</span>,
              })),
            ]}
            onChange={(repo: string) => onQuery({ repo })}
            style={{ width: "100%", marginTop: 6 }}
          />
        </div>
      )}
    </aside>
  );

  let body;
  if (list.repos.length === 0) {
    body = <Empty description={codeSpans(NO_PRDS_YET)} />;
  } else if (list.total === 0) {
    // Whether anything matches is the total's to say: an empty page of a
    // list that has PRDs is only a page out of range, and the pager stays.
    body = <Empty description={noMatchText(query.status, query.repo)} />;
  } else {
    body = (
      <>
        <div className="b-prd-grid">
          {list.prds.map((p) => (
            <PrdCard key={p.id} prd={p} onOpen={onOpen} onChanged={onChanged} />
          ))}
        </div>
        {list.total > PRD_PAGE_SIZE && (
          <Pagination
            style={{ marginTop: 16, justifyContent: "center", display: "flex" }}
            current={query.page}
            pageSize={PRD_PAGE_SIZE}
            total={list.total}
            showSizeChanger={false}
            onChange={(page) => onQuery({ page })}
          />
        )}
      </>
    );
  }

  return (
    <div className="b-prd-page" data-screen="prds">
      <div
        style={{
          display: "grid",
          gridTemplateColumns: narrow ? "1fr" : "180px minmax(0, 1fr)",
          gap: 20,
          alignItems: "start",
        }}
      >
        {filters}
        <section style={{ minWidth: 0 }}>{body}</section>
      </div>
    </div>
  );
}

function PrdCard({
  prd,
  onOpen,
  onChanged,
}: {
  prd: Prd;
  onOpen: (id: number) => void;
  onChanged: () => void;
}) {
  const { message } = App.useApp();
  const meta = prdStatusMeta(prd.status);
  const priority = priorityOf(prd.priority);
  const progress = prdProgress(prd.children);
  const setPriority = async (value: number) => {
    try {
      await patchPrd(prd.id, { priority: value });
      onChanged();
    } catch (error) {
      void message.error(errorText(error));
    }
  };
  // The card opens the PRD wherever it is clicked, but it is not itself a
  // button: it holds the priority menu's own. The keyboard reaches the PRD
  // through its title, a real link, and the priority through its button.
  return (
    <div className="b-card b-prd-card" data-prd={prd.id} onClick={() => onOpen(prd.id)}>
      <a
        className="b-card-title b-prd-title"
        title={prd.title}
        href={`/prds/${prd.id}/doc`}
        onClick={(e) => {
          // A modified click opens a new window as links do; a plain one is
          // the card's.
          if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) e.stopPropagation();
          else e.preventDefault();
        }}
      >
        #{prd.id} {prd.title}
      </a>
      <div className="b-card-row" style={{ alignItems: "center" }}>
        <Tag color={meta.color} style={{ marginInlineEnd: 0 }}>
          {meta.label}
        </Tag>
        {/* The menu is drawn elsewhere in the page but its events pass through
            here; none of them is the card's click. */}
        <span onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
          <Dropdown
            trigger={["click"]}
            autoFocus
            menu={{
              items: PRIORITIES.map((p) => ({ key: String(p.value), label: p.label })),
              selectable: true,
              selectedKeys: [String(priority.value)],
              onClick: ({ key }) => void setPriority(Number(key)),
            }}
          >
            <button
              type="button"
              aria-label={`Priority: ${priority.label}`}
              aria-haspopup="menu"
              className={`b-chip b-chip-clickable b-chip-button${priority.color ? ` b-chip-${priority.color}` : ""}`}
              style={priority.color ? undefined : { color: priority.text }}
            >
              <span className="b-chip-text">{priority.label} ▾</span>
            </button>
          </Dropdown>
        </span>
        <Typography.Text type="secondary" style={{ fontSize: 12 }}>
          {ticketCount(progress.total)}
        </Typography.Text>
      </div>
      {progress.total > 0 && (
        <div className="b-prd-progress" data-percent={progress.percent}>
          <div className="b-prd-track">
            <div
              className="b-prd-fill"
              style={{ width: `${progress.percent}%`, background: progress.color }}
            />
          </div>
          <span className="b-prd-progress-label">
            {progress.done}/{progress.total} done
          </span>
        </div>
      )}
    </div>
  );
}
