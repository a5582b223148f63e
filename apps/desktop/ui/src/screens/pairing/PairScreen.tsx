// The screen a pairing link lands on: the code from the address, a name for
// this device, and the token the code is redeemed for.

import { Alert, App, Button, Card, Form, Input, Typography } from "antd";
import { useId, useState } from "react";
import { errorText, pairRedeem } from "../../api/client";
import { setToken } from "../../api/token";

interface Props {
  /** Tells the frame, which clears a refused token, reloads and opens the board. */
  onPaired: () => void;
  onOpenSettings: () => void;
}

export function PairScreen({ onPaired, onOpenSettings }: Props) {
  const { message } = App.useApp();
  const [code] = useState(() => new URLSearchParams(window.location.search).get("code") ?? "");
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [paired, setPaired] = useState(false);
  const nameId = useId();

  const pair = async () => {
    setBusy(true);
    try {
      const answer = await pairRedeem(code, name.trim());
      const token = typeof answer?.device_token === "string" ? answer.device_token : "";
      if (!token) throw new Error("the API answered without a token");
      setToken(token);
      setPaired(true);
      void message.success("paired");
      onPaired();
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Pair this device" style={{ maxWidth: 560 }} data-screen="pair">
      {!code ? (
        <Alert
          type="warning"
          showIcon
          title="No pairing code in this link"
          description={
            <>
              <p style={{ margin: "4px 0 8px" }}>
                On a phone: open Settings on the machine running Brindle, tap “Show pairing code”,
                and scan the QR code it draws. On that machine itself, there is nothing to scan —
                run <Typography.Text code>make token</Typography.Text> there and paste what it
                prints into Settings.
              </p>
              <Typography.Link
                href="/settings"
                onClick={(event) => {
                  event.preventDefault();
                  onOpenSettings();
                }}
              >
                Open Settings
              </Typography.Link>
            </>
          }
        />
      ) : paired ? (
        <Alert
          type="success"
          showIcon
          title="This device is paired"
          description="It has a token of its own now. Revoke it from Settings on the desktop and this browser is locked out immediately."
        />
      ) : (
        <Form layout="vertical" onFinish={() => void pair()}>
          <Form.Item
            label="Name this device"
            htmlFor={nameId}
            help="How it appears in the device list on the desktop. Optional."
          >
            <Input
              id={nameId}
              value={name}
              onChange={(event) => setName(event.target.value)}
              placeholder="phone"
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
            />
          </Form.Item>
          <Button type="primary" htmlType="submit" loading={busy} style={{ marginTop: 16 }}>
            Pair
          </Button>
          <Typography.Paragraph type="secondary" style={{ marginTop: 16, marginBottom: 0 }}>
            The code <Typography.Text code>{code}</Typography.Text> works once and expires a few
            minutes after it was shown.
          </Typography.Paragraph>
        </Form>
      )}
    </Card>
  );
}
