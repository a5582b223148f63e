// The device's API token: a browser pastes the local token (or keeps the one
// pairing gave it) here. Saving tells the frame, which clears a refused-token
// state and reloads, and then tries the token once.

import { Alert, App, Button, Card, Form, Input, Space, Typography } from "antd";
import { useId, useState } from "react";
import { ApiError, errorText, listTickets } from "../../api/client";
import { getToken, setToken } from "../../api/token";

interface Props {
  authError: boolean;
  onSaved: () => void;
  /** The saved token was accepted; what depends on it can load again. */
  onConnected?: () => void;
}

export function TokenCard({ authError, onSaved, onConnected }: Props) {
  const { message } = App.useApp();
  const tokenId = useId();
  const [value, setValue] = useState(getToken);
  const [busy, setBusy] = useState(false);

  const save = async () => {
    setToken(value.trim());
    setValue(value.trim());
    onSaved();
    setBusy(true);
    try {
      await listTickets();
      void message.success("connected");
      onConnected?.();
    } catch (error) {
      // Only a 401 says the token is wrong; anything else (the API down, a
      // failure on its side) is its own explanation.
      const refused = error instanceof ApiError && error.status === 401;
      void message.error(refused ? "the API rejected that token" : errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const clear = () => {
    setToken("");
    setValue("");
    void message.success("token cleared");
  };

  return (
    <Card title="Auth token" style={{ maxWidth: 640, marginBottom: 16 }}>
      {authError && (
        <Alert
          type="error"
          showIcon
          style={{ marginBottom: 16 }}
          title="The API rejected this device's token"
          description={
            <>
              Brindle answered 401. Either this device was revoked — pair it again from the desktop
              — or the token is wrong: run <Typography.Text code>make token</Typography.Text> on the
              machine running the API and paste what it prints.
            </>
          }
        />
      )}
      <Form layout="vertical" onFinish={() => void save()}>
        <Form.Item
          label="Token"
          htmlFor={tokenId}
          help={
            <>
              <Typography.Text code>make token</Typography.Text> on the machine running the API.
              Stored in this browser only. Other devices get their own by scanning the code on
              Setup.
            </>
          }
        >
          <Input.Password
            id={tokenId}
            value={value}
            onChange={(event) => setValue(event.target.value)}
            placeholder="the local device's token"
            autoComplete="off"
          />
        </Form.Item>
        <Space style={{ marginTop: 16 }}>
          <Button type="primary" htmlType="submit" loading={busy}>
            Save
          </Button>
          <Button onClick={clear}>Clear</Button>
        </Space>
      </Form>
      <Typography.Paragraph type="secondary" style={{ marginTop: 16, marginBottom: 0 }}>
        Sent as <Typography.Text code>Authorization: Bearer …</Typography.Text> on every{" "}
        <Typography.Text code>/api</Typography.Text> request.
      </Typography.Paragraph>
    </Card>
  );
}
