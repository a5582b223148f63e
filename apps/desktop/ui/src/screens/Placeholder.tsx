// Screens that a later version of the board fills in. Their routes, redirects
// and header entries already work; the body says what will be here.

import { Alert, Typography } from "antd";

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

export function Placeholder({
  tab,
  authError = false,
}: {
  tab: PlaceholderTab;
  authError?: boolean;
}) {
  return (
    <div style={{ maxWidth: 640 }} data-screen={tab}>
      <Typography.Title level={4} style={{ marginTop: 0 }}>
        {TITLES[tab]}
      </Typography.Title>
      {tab === "settings" && authError && (
        <Alert
          type="error"
          showIcon
          style={{ marginBottom: 12 }}
          title="The API rejected this device's token"
          description="Brindle answered 401. Either this device was revoked — pair it again from the desktop — or the token is wrong: run `make token` on the machine running the API and paste what it prints."
        />
      )}
      <Typography.Paragraph type="secondary">
        This screen is not available in this build yet.
      </Typography.Paragraph>
    </div>
  );
}
