// Texts written with `backticks` around names the user types (a tool, a
// field, a command), drawn with those names as code instead of the marks.

import { Typography } from "antd";
import type { ReactNode } from "react";

export function codeSpans(text: string): ReactNode {
  const parts = text.split("`");
  // An odd number of marks leaves the last one as it is written.
  if (parts.length % 2 === 0) return text;
  return parts.map((part, i) =>
    i % 2 === 1 ? (
      <Typography.Text code key={i}>
        {part}
      </Typography.Text>
    ) : (
      part
    ),
  );
}
