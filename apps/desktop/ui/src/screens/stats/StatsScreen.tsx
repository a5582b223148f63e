// The stats tab: what is happening now, daily throughput, quality, where a
// ticket's time goes, and breakdowns. The backend computes every figure; this
// screen buckets timestamps by the viewer's days and formats. Fields that are
// missing or malformed show as absent rather than breaking the page.

import { Card, Progress, Segmented, Spin, Table, Tag, Tooltip, Typography } from "antd";
import { useEffect, useMemo, useState, type CSSProperties, type ReactNode } from "react";
import { stats as loadStats } from "../../api/client";
import type { Json } from "../../api/types";
import { DayChart } from "./DayChart";
import { firstStats } from "./prefetch";
import {
  counted,
  dayBuckets,
  durationText,
  num,
  percentText,
  turnsText,
  windowDays,
} from "./format";
import { SegmentedBar, type Segment } from "./SegmentedBar";
import { WorkerPanel } from "./WorkerPanel";

/** How often the figures are reloaded while the tab is shown. */
export const STATS_REFRESH_MS = 10_000;

export const COLORS = {
  done: "#3987e5",
  runs: "#d95926",
  stages: ["#86b6ef", "#3987e5", "#184f95"],
  meterFill: "#3987e5",
  meterTrack: "#0d366b",
  good: "#0ca30c",
  warning: "#fab219",
  serious: "#ec835a",
  critical: "#d03b3b",
  neutral: "#8c8c8c",
  // A run the user stopped: neither good nor bad, and apart from one still running.
  muted: "#595959",
} as const;

const OUTCOMES = [
  { key: "succeeded", label: "succeeded", glyph: "✓", color: COLORS.good },
  { key: "failed", label: "failed", glyph: "✕", color: COLORS.critical },
  // The stopwatch has no glyph in many Linux fonts; "◷" (a clock face) is in all of them.
  { key: "timeout", label: "timed out", glyph: "◷", color: COLORS.warning },
  { key: "interrupted", label: "interrupted", glyph: "⚠︎", color: COLORS.serious },
  { key: "cancelled", label: "cancelled", glyph: "⊘", color: COLORS.muted },
  { key: "running", label: "running", glyph: "●", color: COLORS.neutral },
] as const;

const obj = (value: unknown): Json =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {};
const rows = (value: unknown): Json[] =>
  Array.isArray(value) ? value.filter((r) => r !== null && typeof r === "object") : [];
const count = (value: unknown): number => num(value) ?? 0;

/** " · median {n} turns" when runs report their turns; command agents' runs do not. */
function turnsPart(turns: unknown): string {
  const value = num(turns);
  if (value === null) return "";
  return ` · median ${turnsText(value)} ${value === 1 ? "turn" : "turns"}`;
}
const text = (value: unknown): string =>
  typeof value === "string" ? value : value == null ? "" : String(value);

const sectionTitle: CSSProperties = { margin: "24px 0 12px" };
const cardRow: CSSProperties = { display: "flex", flexWrap: "wrap", gap: 16 };
const bigNumber: CSSProperties = { fontSize: 28, fontWeight: 600, lineHeight: 1.2 };

function Figure({ label, value, extra }: { label: string; value: ReactNode; extra?: ReactNode }) {
  return (
    <div style={{ minWidth: 140 }}>
      <Typography.Text type="secondary">{label}</Typography.Text>
      <div style={bigNumber}>{value}</div>
      {extra !== undefined && <div style={{ marginTop: 4 }}>{extra}</div>}
    </div>
  );
}

function Meter({ rate }: { rate: number }) {
  return (
    <Progress
      percent={Math.round(rate * 100)}
      showInfo={false}
      strokeColor={COLORS.meterFill}
      railColor={COLORS.meterTrack}
      size="small"
    />
  );
}

export function StatsScreen() {
  const [data, setData] = useState<Json | null>(null);
  const [failed, setFailed] = useState(false);
  const [view, setView] = useState<"Chart" | "Table">("Chart");

  useEffect(() => {
    let live = true;
    let first = true;
    const load = () =>
      (first ? firstStats() : loadStats())
        .then((answer) => {
          if (live) setData(obj(answer));
        })
        .catch(() => {
          // Later failures keep the last figures; only a first one is reported.
          if (live) setFailed(true);
        });
    void load();
    first = false;
    const timer = setInterval(() => void load(), STATS_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const throughput = obj(data?.throughput);
  const days = windowDays(throughput.window_days);
  const doneDays = useMemo(() => dayBuckets(throughput.done_at, days), [throughput.done_at, days]);
  const runDays = useMemo(
    () => dayBuckets(throughput.run_started_at, days),
    [throughput.run_started_at, days],
  );

  if (data === null) {
    return (
      <div data-screen="stats" style={{ padding: 24 }}>
        {failed ? (
          <Typography.Text type="secondary">
            Could not load stats — is the API running?
          </Typography.Text>
        ) : (
          <Spin />
        )}
      </div>
    );
  }

  const now = obj(data.now);
  const doneTotal = doneDays.reduce((sum, b) => sum + b.count, 0);
  const runTotal = runDays.reduce((sum, b) => sum + b.count, 0);
  const blocked = count(now.blocked);

  const quality = obj(data.quality);
  const firstPass = obj(quality.first_pass);
  const single = count(firstPass.single_run);
  const multi = count(firstPass.multi_run);
  const noRuns = count(firstPass.no_runs);
  const firstRate = num(firstPass.rate);
  const blockRate = obj(quality.block_rate);
  const blockRateValue = num(blockRate.rate);
  const outcomes = obj(quality.run_outcomes);
  const outcomeSegments: Segment[] = OUTCOMES.map((o) => ({ ...o, value: count(outcomes[o.key]) }));
  const runsRecorded = outcomeSegments.reduce((sum, s) => sum + s.value, 0);

  const time = obj(data.time);
  const queue = obj(time.queue_wait);
  const work = obj(time.worker_time);
  const review = obj(time.review_wait);
  const medians = [num(queue.median_s), num(work.median_s), num(review.median_s)];
  const medianSum = medians.reduce<number>((sum, m) => sum + (m ?? 0), 0);
  const funnel = medians.every((m) => m !== null) && medianSum > 0;
  const share = (m: number | null) => percentText((m ?? 0) / medianSum);

  const byRepo = rows(data.by_repo).map((r, i) => ({ ...r, key: `${text(r.repo_path)}#${i}` }));
  const byModel = rows(data.by_model).map((r, i) => ({ ...r, key: String(i) }));

  return (
    <div data-screen="stats" style={{ maxWidth: 1100 }}>
      <Typography.Title level={4} style={{ marginTop: 0 }}>
        Right now
      </Typography.Title>
      <div style={cardRow}>
        <Card size="small" style={{ flex: "2 1 420px" }}>
          <div style={{ display: "flex", flexWrap: "wrap", gap: 32 }}>
            <Figure label="Tickets tracked" value={count(now.total)} />
            <Figure
              label="Waiting on you"
              value={blocked}
              extra={
                blocked > 0 ? (
                  <Tag color="red">blocked · needs a decision</Tag>
                ) : (
                  <Typography.Text type="secondary">nothing blocked</Typography.Text>
                )
              }
            />
            <Figure
              label={`Done in ${days} days`}
              value={doneTotal}
              extra={
                <Typography.Text type="secondary">{`${counted(runTotal, "run")} started`}</Typography.Text>
              }
            />
          </div>
        </Card>
        <Card size="small" title="Worker" style={{ flex: "1 1 260px" }}>
          <WorkerPanel now={now} />
        </Card>
      </div>

      <div
        style={{
          display: "flex",
          alignItems: "center",
          gap: 12,
          flexWrap: "wrap",
          ...sectionTitle,
        }}
      >
        <Typography.Title level={4} style={{ margin: 0 }}>
          {`Throughput · last ${days} days`}
        </Typography.Title>
        <Segmented<"Chart" | "Table">
          size="small"
          options={["Chart", "Table"]}
          value={view}
          onChange={setView}
        />
        <Typography.Text type="secondary">days are your local days</Typography.Text>
      </div>
      {view === "Chart" ? (
        <div style={cardRow}>
          <DayChart
            title="Tickets moved to done, per day"
            noun={{ one: "ticket done", many: "tickets done" }}
            buckets={doneDays}
            color={COLORS.done}
          />
          <DayChart
            title="Runs started, per day"
            noun={{ one: "run", many: "runs" }}
            buckets={runDays}
            color={COLORS.runs}
          />
        </div>
      ) : (
        <Table
          size="small"
          pagination={false}
          style={{ maxWidth: 520 }}
          rowKey="key"
          dataSource={doneDays.map((b, i) => ({
            key: b.key,
            label: b.label,
            done: b.count,
            runs: runDays[i]?.count ?? 0,
          }))}
          columns={[
            { title: "Day", dataIndex: "label" },
            { title: "Tickets done", dataIndex: "done", align: "right" },
            { title: "Runs started", dataIndex: "runs", align: "right" },
          ]}
        />
      )}

      <Typography.Title level={4} style={sectionTitle}>
        Quality
      </Typography.Title>
      <div style={cardRow}>
        <Card size="small" title="First-pass rate" style={{ flex: "1 1 280px" }}>
          {firstRate === null ? (
            <Typography.Text type="secondary">No tickets have reached done yet</Typography.Text>
          ) : (
            <>
              <Figure label="Done in a single run" value={percentText(firstRate)} />
              <Meter rate={firstRate} />
              <Typography.Text type="secondary">
                {`${single} of ${single + multi} · ${multi} came back for another run`}
              </Typography.Text>
              {noRuns > 0 && (
                <div>
                  <Typography.Text type="secondary">
                    {noRuns === 1
                      ? "1 done ticket never ran and is not scored"
                      : `${noRuns} done tickets never ran and are not scored`}
                  </Typography.Text>
                </div>
              )}
            </>
          )}
        </Card>
        <Card size="small" title="Run outcomes" style={{ flex: "1 1 280px" }}>
          {runsRecorded === 0 ? (
            <Typography.Text type="secondary">No runs yet</Typography.Text>
          ) : (
            <>
              <Figure label="Runs recorded" value={runsRecorded} />
              <div style={{ marginTop: 8 }}>
                <SegmentedBar segments={outcomeSegments} />
              </div>
            </>
          )}
        </Card>
        <Card size="small" title="Block rate" style={{ flex: "1 1 280px" }}>
          {blockRateValue === null ? (
            <Typography.Text type="secondary">
              The worker has not started a ticket yet
            </Typography.Text>
          ) : (
            <>
              <Figure label="Tickets that hit blocked" value={percentText(blockRateValue)} />
              <Meter rate={blockRateValue} />
              <Typography.Text type="secondary">
                {`${count(blockRate.ever_blocked)} of ${counted(count(blockRate.started_tickets), "ticket")} the worker started`}
              </Typography.Text>
              <div>
                <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                  A ticket counts once it has been blocked, whether it still is or was sent back to
                  ready since.
                </Typography.Text>
              </div>
            </>
          )}
        </Card>
      </div>

      <Typography.Title level={4} style={sectionTitle}>
        Where the time goes
      </Typography.Title>
      <Card size="small">
        <div style={{ display: "flex", flexWrap: "wrap", gap: 32 }}>
          <Figure
            label="Review wait (median)"
            value={durationText(review.median_s)}
            extra={
              <Typography.Text type="secondary">
                {count(review.n) > 0
                  ? `p90 ${durationText(review.p90_s)} · ${counted(count(review.n), "ticket")} · last run finished → you closed it`
                  : "no closed tickets yet"}
              </Typography.Text>
            }
          />
          <Figure
            label="Queue wait (median)"
            value={durationText(queue.median_s)}
            extra={
              <Typography.Text type="secondary">
                {count(queue.n) > 0
                  ? `p90 ${durationText(queue.p90_s)} · ${counted(count(queue.n), "ticket")} · created → first run started`
                  : "no runs yet"}
              </Typography.Text>
            }
          />
          <Figure
            label="Worker time (median)"
            value={durationText(work.median_s)}
            extra={
              <Typography.Text type="secondary">
                {count(work.n) > 0
                  ? `p90 ${durationText(work.p90_s)} · ${counted(count(work.n), "run")}${turnsPart(work.median_turns)}`
                  : "no finished runs yet"}
              </Typography.Text>
            }
          />
        </div>
        <div style={{ marginTop: 16 }}>
          {funnel ? (
            <>
              <SegmentedBar
                height={16}
                segments={[
                  {
                    key: "queue",
                    label: "queue wait",
                    value: medians[0] ?? 0,
                    shown: share(medians[0]),
                  },
                  {
                    key: "worker",
                    label: "worker",
                    value: medians[1] ?? 0,
                    shown: share(medians[1]),
                  },
                  {
                    key: "review",
                    label: "review wait",
                    value: medians[2] ?? 0,
                    shown: share(medians[2]),
                  },
                ].map((s, i) => ({ ...s, color: COLORS.stages[i] }))}
              />
              <Typography.Paragraph type="secondary" style={{ marginTop: 8, marginBottom: 0 }}>
                Each stage&apos;s median, drawn to scale. The medians are computed independently, so
                this is the shape of a typical ticket&apos;s time — not any single ticket&apos;s
                timeline.
              </Typography.Paragraph>
            </>
          ) : (
            <Typography.Text type="secondary">
              Not enough history to split the funnel yet
            </Typography.Text>
          )}
        </div>
      </Card>

      <Typography.Title level={4} style={sectionTitle}>
        Breakdowns
      </Typography.Title>
      <div style={cardRow}>
        <Card size="small" title="By repo" style={{ flex: "1 1 420px", minWidth: 0 }}>
          <Table
            size="small"
            pagination={false}
            rowKey="key"
            dataSource={byRepo}
            locale={{ emptyText: "No tickets yet" }}
            scroll={{ x: true }}
            columns={[
              {
                title: "Repo",
                dataIndex: "repo",
                render: (_: unknown, r: Json) => (
                  <Tooltip title={text(r.repo_path)}>
                    <Tag>{text(r.repo) || text(r.repo_path)}</Tag>
                  </Tooltip>
                ),
              },
              { title: "Tickets", dataIndex: "tickets", align: "right" },
              { title: "Done", dataIndex: "done", align: "right" },
              { title: "Runs", dataIndex: "runs", align: "right" },
              {
                title: "Median worker",
                dataIndex: "median_worker_s",
                align: "right",
                render: (v: unknown) => durationText(v),
              },
            ]}
          />
        </Card>
        <Card
          size="small"
          title="By agent, model and effort"
          style={{ flex: "1 1 520px", minWidth: 0 }}
        >
          <Table
            size="small"
            pagination={false}
            rowKey="key"
            dataSource={byModel}
            locale={{ emptyText: "No runs yet" }}
            scroll={{ x: true }}
            columns={[
              ...(["agent", "model", "effort"] as const).map((field) => ({
                title: field[0].toUpperCase() + field.slice(1),
                dataIndex: field,
                render: (v: unknown) => (v == null || v === "" ? "—" : <Tag>{text(v)}</Tag>),
              })),
              { title: "Runs", dataIndex: "runs", align: "right" as const },
              {
                title: "Median turns",
                dataIndex: "median_turns",
                align: "right" as const,
                render: (v: unknown) => turnsText(v),
              },
              {
                title: "Median worker",
                dataIndex: "median_worker_s",
                align: "right" as const,
                render: (v: unknown) => durationText(v),
              },
            ]}
          />
        </Card>
      </div>
    </div>
  );
}
