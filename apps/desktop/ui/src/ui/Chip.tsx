// A tag drawn with plain markup and a style sheet, looking like Ant Design's
// tag on the dark theme. The board draws thousands of them; Ant Design's own
// tag computes its style per instance, which made a 500-card board take
// seconds to appear.

import type { HTMLAttributes, ReactNode } from "react";

export const CHIP_COLORS = [
  "green",
  "volcano",
  "geekblue",
  "red",
  "blue",
  "orange",
  "cyan",
  "warning",
  "error",
  "processing",
] as const;
export type ChipColor = (typeof CHIP_COLORS)[number];

interface ChipProps extends HTMLAttributes<HTMLSpanElement> {
  color?: ChipColor;
  icon?: ReactNode;
  clickable?: boolean;
}

export function Chip({ color, icon, clickable, className, children, ...rest }: ChipProps) {
  const classes = ["b-chip"];
  if (color) classes.push(`b-chip-${color}`);
  if (clickable) classes.push("b-chip-clickable");
  if (className) classes.push(className);
  return (
    <span className={classes.join(" ")} {...rest}>
      {icon}
      <span className="b-chip-text">{children}</span>
    </span>
  );
}
