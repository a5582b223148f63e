// The list of PRDs: a filter column and a grid of cards with progress.

import { App, Dropdown, Empty, Pagination, Radio, Select, Tag, Typography } from "antd";
import { codeSpans } from "../ui/codeSpans";
import { errorText, patchPrd, PRD_PAGE_SIZE } from "../api/client";
import { priorityOf, PRIORITIES, repoName } from "../tickets/model";
import { Chip } from "../ui/Chip";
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
  } else if (list.prds.length === 0) {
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
  return (
    <div
      className="b-card b-prd-card"
      role="button"
      tabIndex={0}
      data-prd={prd.id}
      onClick={() => onOpen(prd.id)}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onOpen(prd.id);
        }
      }}
    >
      <div className="b-card-title" title={prd.title}>
        #{prd.id} {prd.title}
      </div>
      <div className="b-card-row" style={{ alignItems: "center" }}>
        <Tag color={meta.color} style={{ marginInlineEnd: 0 }}>
          {meta.label}
        </Tag>
        <span onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
          <Dropdown
            trigger={["click"]}
            menu={{
              items: PRIORITIES.map((p) => ({ key: String(p.value), label: p.label })),
              selectable: true,
              selectedKeys: [String(priority.value)],
              onClick: ({ key }) => void setPriority(Number(key)),
            }}
          >
            <Chip
              clickable
              color={priority.color}
              style={priority.color ? undefined : { color: priority.text }}
            >
              {priority.label} ▾
            </Chip>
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
