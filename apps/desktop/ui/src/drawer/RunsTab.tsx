// The ticket's runs, newest open: each with its outcome (turns, duration and
// cost when its agent reported them, and what the agent was allowed to do) and
// its log, which is read every two seconds while the run is going and follows
// the end of the output as long as the reader has not scrolled away from it.

import { Alert, Collapse, Empty, Tag, Tooltip, Typography } from "antd";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { runLog } from "../api/client";
import type { Run } from "../api/types";
import { localTime } from "../tickets/time";
import { lineKind, permissionsTag, runSummary, tokensText } from "./runFacts";

export { runSummary } from "./runFacts";

/** How often a running run's log is read. */
export const LOG_POLL_MS = 2_000;
/** A reader this close to the bottom is following the output. */
export const FOLLOW_WITHIN_PX = 40;

/** The run's panel heading; its start in the user's own time, as every other time in the drawer. */
export function runTitle(run: Run): string {
  return `run ${run.id} · ${run.kind} · ${run.status} · ${localTime(run.started_at)}`;
}

/** Past this many lines a log is shown as plain text: drawing each line costs more than it tells. */
export const STYLED_LINES_MAX = 4_000;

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
  const allowed = permissionsTag(run.permissions);
  const tokens = tokensText(run);
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      <div style={{ display: "flex", gap: 8, alignItems: "center", flexWrap: "wrap" }}>
        {running && <Tag color="processing">live</Tag>}
        {allowed && (
          <Tooltip title={allowed.hint}>
            <Tag color={allowed.color} data-run-permissions={run.permissions}>
              {allowed.label}
            </Tag>
          </Tooltip>
        )}
        <Tooltip title={[run.model, tokens].filter(Boolean).join(" · ") || undefined}>
          <Typography.Text type="secondary" data-run-summary={run.id}>
            {runSummary(run)}
          </Typography.Text>
        </Tooltip>
      </div>
      <RunLog runId={run.id} running={running} />
    </div>
  );
}

/** The log's lines, each drawn by what it is: a worker's note, a command and how it went, text. */
function LogLines({ text }: { text: string }) {
  const lines = useMemo(() => text.split("\n"), [text]);
  if (lines.length > STYLED_LINES_MAX) return <>{text}</>;
  return (
    <>
      {lines.map((line, i) => (
        <span key={i} className={`b-log-${lineKind(line)}`}>
          {line}
          {i < lines.length - 1 ? "\n" : ""}
        </span>
      ))}
    </>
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
        // A log in a tab or panel that is not shown has no size and says nothing of
        // where its reader was: what they chose before stands.
        if (el && el.clientHeight > 0) {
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

  // Lines that came while the log was hidden could not scroll it: a reader who was
  // following finds it at the end again when it is shown.
  const archived = log?.archived ?? false;
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (following.current && el.clientHeight > 0) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [archived]);

  if (log?.archived) return <Alert type="info" showIcon title={log.text} />;
  return (
    <pre ref={box} className="b-run-log" data-run-log={runId}>
      {log === null ? "…" : log.text ? <LogLines text={log.text} /> : "(no output yet)"}
    </pre>
  );
}
