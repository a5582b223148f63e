import type { CSSProperties } from "react";
import { statusMeta } from "../tickets/model";

/** "{shown} of {total}" when the list holds fewer than the status has, else the number. */
export function countText(shown: number, total: number | undefined): string {
  return total !== undefined && total > shown ? `${shown} of ${total}` : String(shown);
}

const dot = (color: string): CSSProperties => ({
  width: 8,
  height: 8,
  borderRadius: "50%",
  background: color,
  flex: "none",
});

export function ColumnHeading({
  status,
  shown,
  total,
}: {
  status: string;
  shown: number;
  total?: number;
}) {
  const meta = statusMeta(status);
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 8 }}>
      <span style={dot(meta.color)} />
      <span style={{ fontWeight: 700 }}>{meta.label}</span>
      <span style={{ color: "rgba(255, 255, 255, 0.45)" }}>{countText(shown, total)}</span>
    </span>
  );
}
