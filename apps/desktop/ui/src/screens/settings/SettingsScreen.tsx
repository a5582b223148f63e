// The settings tab: the device's token, then the backend's voice and logging
// settings. A token that connects reloads the cards, which could not load
// while the API refused the old one.

import { Card, Typography } from "antd";
import { useCallback, useState } from "react";
import { PairingCard } from "../pairing/PairingCard";
import { AgentsCard } from "./AgentsCard";
import { RunsCard } from "./RunsCard";
import { SettingCards } from "./SettingCards";
import { TokenCard } from "./TokenCard";

interface Props {
  authError: boolean;
  onSaved: () => void;
  /** The command agents changed: the screens that offer agents read them again. */
  onAgentsChanged: () => void;
}

export function SettingsScreen({ authError, onSaved, onAgentsChanged }: Props) {
  const [reload, setReload] = useState(0);
  const connected = useCallback(() => setReload((n) => n + 1), []);
  return (
    <div data-screen="settings">
      <TokenCard authError={authError} onSaved={onSaved} onConnected={connected} />
      <AgentsCard reload={reload} onChanged={onAgentsChanged} />
      <RunsCard reload={reload} />
      <SettingCards reload={reload} />
      {/* The pairing screen and its success notice send people here to show a
          code and to revoke a device, so the card that does both is here too. */}
      <Card title="Phones and other browsers" style={{ maxWidth: 640, marginBottom: 16 }}>
        <Typography.Paragraph type="secondary">
          Each paired device gets a token of its own; revoking one locks out that device alone.
        </Typography.Paragraph>
        <PairingCard key={reload} />
      </Card>
    </div>
  );
}
