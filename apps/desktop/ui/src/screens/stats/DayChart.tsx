// One bar per day: at most 110 px tall and 24 px wide, at least 3 px for a
// day with anything, the peak labelled with its count, day numbers beneath.

import { Card, Tooltip, Typography } from "antd";
import type { DayBucket } from "./format";

const MAX_BAR_PX = 110;
const MIN_BAR_PX = 3;
const MAX_BAR_WIDTH_PX = 24;

interface Props {
  title: string;
  /** What one bar counts, in the singular and the plural ("ticket done", "tickets done"). */
  noun: { one: string; many: string };
  buckets: DayBucket[];
  color: string;
}

export function DayChart({ title, noun, buckets, color }: Props) {
  const peak = Math.max(0, ...buckets.map((b) => b.count));
  const peakIndex = buckets.findIndex((b) => b.count === peak);
  const first = buckets[0];
  const last = buckets[buckets.length - 1];
  return (
    <Card size="small" title={title} style={{ flex: "1 1 320px", minWidth: 0 }}>
      {peak === 0 ? (
        <Typography.Text type="secondary">{`No ${noun.many} in this window`}</Typography.Text>
      ) : (
        <>
          <div
            data-chart={noun.one}
            style={{ display: "flex", alignItems: "flex-end", gap: 4, height: MAX_BAR_PX + 18 }}
          >
            {buckets.map((b, i) => {
              const height =
                b.count === 0 ? 0 : Math.max(MIN_BAR_PX, Math.round((b.count / peak) * MAX_BAR_PX));
              return (
                <Tooltip
                  key={b.key}
                  title={`${b.label} — ${`${b.count} ${b.count === 1 ? noun.one : noun.many}`}`}
                >
                  <div
                    data-day={b.key}
                    data-count={b.count}
                    style={{
                      flex: 1,
                      display: "flex",
                      flexDirection: "column",
                      alignItems: "center",
                      justifyContent: "flex-end",
                      height: "100%",
                    }}
                  >
                    {i === peakIndex && (
                      <span style={{ fontSize: 11, color: "rgba(255, 255, 255, 0.65)" }}>
                        {b.count}
                      </span>
                    )}
                    <div
                      style={{
                        width: "100%",
                        maxWidth: MAX_BAR_WIDTH_PX,
                        height,
                        background: color,
                        borderRadius: "3px 3px 0 0",
                      }}
                    />
                  </div>
                </Tooltip>
              );
            })}
          </div>
          <div style={{ display: "flex", gap: 4, borderTop: "1px solid #303030", paddingTop: 4 }}>
            {buckets.map((b) => (
              <span
                key={b.key}
                style={{
                  flex: 1,
                  textAlign: "center",
                  fontSize: 11,
                  color: "rgba(255, 255, 255, 0.45)",
                }}
              >
                {b.day}
              </span>
            ))}
          </div>
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {first && last ? `${first.label} → ${last.label} · peak ${peak}/day` : ""}
          </Typography.Text>
        </>
      )}
    </Card>
  );
}
