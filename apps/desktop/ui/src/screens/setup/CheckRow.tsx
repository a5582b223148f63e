// One check as a row: its state icon, title, kind and guess tags, detail,
// and an action when the screen offers one.

import { CheckCircleFilled, CloseCircleFilled, WarningFilled } from "@ant-design/icons";
import { Tag, Typography } from "antd";
import type { ReactNode } from "react";
import { codeSpans } from "../../ui/codeSpans";
import type { Check, CheckState } from "./checks";

const ICON_COLORS: Record<CheckState, string> = { ok: "#49aa19", warn: "#d89614", fail: "#dc4446" };

export function StateIcon({ state }: { state: CheckState }) {
  const style = { color: ICON_COLORS[state], fontSize: 16 };
  switch (state) {
    case "ok":
      return <CheckCircleFilled style={style} aria-label="ok" />;
    case "warn":
      return <WarningFilled style={style} aria-label="warning" />;
    case "fail":
      return <CloseCircleFilled style={style} aria-label="failed" />;
    default:
      return exhaustive(state);
  }
}

/** The kind of a check that is not "ok"; "recommended" only on top-level rows. */
export function KindTag({ check, nested }: { check: Check; nested: boolean }) {
  if (check.state === "ok") return null;
  if (check.kind === "must") return <Tag color="red">required</Tag>;
  return nested ? null : <Tag>recommended</Tag>;
}

export function CheckRow({
  check,
  nested = false,
  action,
}: {
  check: Check;
  nested?: boolean;
  action?: ReactNode;
}) {
  return (
    <div
      data-check={check.id}
      data-state={check.state}
      style={{ display: "flex", gap: 10, alignItems: "flex-start", padding: "6px 0" }}
    >
      <span style={{ marginTop: 2 }}>
        <StateIcon state={check.state} />
      </span>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 6 }}>
          <Typography.Text strong={!nested}>{check.title}</Typography.Text>
          <KindTag check={check} nested={nested} />
          {check.approximate && <Tag>a guess</Tag>}
        </div>
        {check.detail && (
          // The backend writes what to type in backticks ("run `gh auth login`").
          <Typography.Text type="secondary" style={{ display: "block" }}>
            {codeSpans(check.detail)}
          </Typography.Text>
        )}
        {check.state !== "ok" && (check.install || check.link) && (
          <div className="b-install">
            {check.install && (
              <Typography.Text code copyable={{ text: check.install }} data-install>
                {check.install}
              </Typography.Text>
            )}
            {check.link && (
              <a href={check.link} target="_blank" rel="noopener noreferrer">
                {check.link.replace(/^https:\/\//, "")}
              </a>
            )}
          </div>
        )}
        {action && <div style={{ marginTop: 6 }}>{action}</div>}
      </div>
    </div>
  );
}

function exhaustive(value: never): never {
  throw new Error(`unexpected check state ${String(value)}`);
}
