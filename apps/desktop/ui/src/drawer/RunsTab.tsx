// The ticket's runs, newest open: each with its outcome and its log, which
// is read every two seconds while the run is going and follows the end of
// the output as long as the reader has not scrolled away from it.

import { Alert, Collapse, Empty, Tag, Typography } from "antd";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { runLog } from "../api/client";
import type { Run } from "../api/types";

/** How often a running run's log is read. */
export const LOG_POLL_MS = 2_000;
/** A reader this close to the bottom is following the output. */
export const FOLLOW_WITHIN_PX = 40;

export function runTitle(run: Run): string {
  return `run ${run.id} · ${run.kind} · ${run.status} · ${run.started_at ?? "—"}`;
}

export function runSummary(run: Run): string {
  let text = `${run.kind} · ${run.status}`;
  if (run.exit_code !== null && run.exit_code !== undefined) text += ` · exit ${run.exit_code}`;
  if (run.num_turns !== null && run.num_turns !== undefined) text += ` · ${run.num_turns} turns`;
  return text;
}

export function RunsTab({ runs }: { runs: readonly Run[] }) {
  const sorted = [...runs].sort((a, b) => a.id - b.id);
  const last = sorted.length ? String(sorted[sorted.length - 1].id) : null;
  // Until the user opens or closes a panel, the newest run is the open one,
  // including a run that starts while the drawer is open.
  const [chosen, setChosen] = useState<string[] | null>(null);
  if (sorted.length === 0) {
    return <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="No runs yet" />;
  }
  return (
    <Collapse
      activeKey={chosen ?? (last ? [last] : [])}
      onChange={(keys) => setChosen(Array.isArray(keys) ? keys : [keys])}
      items={sorted.map((run) => ({
        key: String(run.id),
        label: (
          <span style={{ fontFamily: "ui-monospace, monospace", fontSize: 12.5 }}>
            {runTitle(run)}
          </span>
        ),
        children: <RunBody run={run} />,
      }))}
    />
  );
}

function RunBody({ run }: { run: Run }) {
  const running = run.status === "running";
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
        {running && <Tag color="processing">live</Tag>}
        <Typography.Text type="secondary">{runSummary(run)}</Typography.Text>
      </div>
      <RunLog runId={run.id} running={running} />
    </div>
  );
}

function RunLog({ runId, running }: { runId: number; running: boolean }) {
  const [log, setLog] = useState<{ text: string; archived: boolean } | null>(null);
  const box = useRef<HTMLPreElement>(null);
  const following = useRef(true);

  useEffect(() => {
    let live = true;
    const read = async () => {
      try {
        const answer = await runLog(runId);
        if (!live) return;
        const el = box.current;
        if (el) {
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_WITHIN_PX;
        }
        setLog((prev) =>
          prev && prev.text === answer.text && prev.archived === answer.archived ? prev : answer,
        );
      } catch {
        // The API is away for a moment; the next read tries again.
      }
    };
    // Read at once, and again when the run stops, for the last lines.
    void read();
    if (!running) return () => void (live = false);
    const timer = setInterval(() => void read(), LOG_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [runId, running]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [log]);

  if (log?.archived) return <Alert type="info" showIcon title={log.text} />;
  return (
    <pre ref={box} className="b-run-log" data-run-log={runId}>
      {log === null ? "…" : log.text || "(no output yet)"}
    </pre>
  );
}
