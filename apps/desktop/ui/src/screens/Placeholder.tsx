// Screens that a later version of the board fills in. Their routes, redirects
// and header entries already work; the body says what will be here.

import { Typography } from "antd";

const TITLES = {
  backlog: "Backlog",
  prds: "PRDs",
  voice: "Voice",
  stats: "Stats",
  settings: "Settings",
  pair: "Pair this device",
  setup: "Setup",
} as const;

export type PlaceholderTab = keyof typeof TITLES;

export function Placeholder({ tab }: { tab: PlaceholderTab }) {
  return (
    <div style={{ maxWidth: 640 }} data-screen={tab}>
      <Typography.Title level={4} style={{ marginTop: 0 }}>
        {TITLES[tab]}
      </Typography.Title>
      <Typography.Paragraph type="secondary">
        This screen is not available in this build yet.
      </Typography.Paragraph>
    </div>
  );
}
