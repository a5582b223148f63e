// A bar split into segments proportional to their values, with a legend.
// Zero values are left out; every other segment stays at least 2 px wide.

import { Tooltip } from "antd";
import type { ReactNode } from "react";

export interface Segment {
  key: string;
  label: string;
  value: number;
  color: string;
  glyph?: string;
  /** What the legend and the tooltip show as the value; the number by default. */
  shown?: ReactNode;
}

const BORDER = "#303030";

export function SegmentedBar({ segments, height = 10 }: { segments: Segment[]; height?: number }) {
  const drawn = segments.filter((s) => s.value > 0);
  return (
    <div>
      <div
        style={{
          display: "flex",
          gap: 2,
          height,
          borderRadius: height / 2,
          overflow: "hidden",
          background: BORDER,
        }}
      >
        {drawn.map((s) => (
          <Tooltip
            key={s.key}
            title={`${s.label}: ${typeof s.shown === "string" ? s.shown : s.value}`}
          >
            <div
              data-segment={s.key}
              style={{ flexGrow: s.value, flexBasis: 0, minWidth: 2, background: s.color }}
            />
          </Tooltip>
        ))}
      </div>
      <div style={{ display: "flex", flexWrap: "wrap", gap: "4px 16px", marginTop: 8 }}>
        {segments.map((s) => (
          <span key={s.key} style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
            <span
              style={{ width: 10, height: 10, borderRadius: 2, background: s.color, flex: "none" }}
            />
            <span style={{ color: "rgba(255, 255, 255, 0.65)" }}>
              {s.glyph ? `${s.glyph} ` : ""}
              {s.label}
            </span>
            <strong>{s.shown ?? s.value}</strong>
          </span>
        ))}
      </div>
    </div>
  );
}
