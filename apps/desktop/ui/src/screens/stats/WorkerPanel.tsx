// The stats' "Worker" card: idle, one run in flight ("Busy · work run 7" with
// its time and ticket), or several at once, each with its ticket, agent and
// time. An answer from a backend that lists no runs in flight is read from its
// single `worker` field, as before runs went several at once.

import { Typography } from "antd";
import type { CSSProperties, ReactNode } from "react";
import type { Json } from "../../api/types";
import { durationText, num } from "./format";

const bigNumber: CSSProperties = { fontSize: 28, fontWeight: 600, lineHeight: 1.2 };

const text = (value: unknown): string =>
  typeof value === "string" ? value : value == null ? "" : String(value);
const isObject = (value: unknown): value is Json =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const title = (run: Json) =>
  `#${text(run.ticket_id)} ${typeof run.ticket_title === "string" ? run.ticket_title : "(ticket gone)"}`;

/** The runs in flight, newest first, from either shape of the answer's `now`. */
export function runsInFlight(now: Json): Json[] {
  if (Array.isArray(now.runs_in_flight)) return now.runs_in_flight.filter(isObject);
  return isObject(now.worker) ? [now.worker] : [];
}

function Figure({ label, value, extra }: { label: string; value: ReactNode; extra: ReactNode }) {
  return (
    <div style={{ minWidth: 140 }}>
      <Typography.Text type="secondary">{label}</Typography.Text>
      <div style={bigNumber}>{value}</div>
      <div style={{ marginTop: 4 }}>{extra}</div>
    </div>
  );
}

export function WorkerPanel({ now }: { now: Json }) {
  const runs = runsInFlight(now);
  if (runs.length === 0) {
    return (
      <Figure
        label="Idle"
        value="—"
        extra={<Typography.Text type="secondary">no run in flight</Typography.Text>}
      />
    );
  }
  if (runs.length === 1) {
    const [run] = runs;
    return (
      <Figure
        label={`Busy · ${text(run.kind)} run ${text(run.run_id)}`}
        value={durationText(run.elapsed_s)}
        extra={<Typography.Text type="secondary">{title(run)}</Typography.Text>}
      />
    );
  }
  // The longest-running one gives the big figure; each run has its line.
  const longest = Math.max(...runs.map((r) => num(r.elapsed_s) ?? 0));
  return (
    <Figure
      label={`Busy · ${runs.length} runs in flight`}
      value={durationText(longest)}
      extra={
        <ul style={{ margin: 0, paddingLeft: 18 }} data-runs-in-flight={runs.length}>
          {runs.map((run) => (
            <li key={text(run.run_id)}>
              <Typography.Text type="secondary">
                {`${title(run)} · ${text(run.agent) || "agent"} · ${durationText(run.elapsed_s)}`}
              </Typography.Text>
            </li>
          ))}
        </ul>
      }
    />
  );
}
