// The OpenAI key under the hosted transcription option: stored on the machine
// running the API, never sent back; the page only learns whether one is
// stored and its last characters.

import { App, Button, Form, Input, Space, Typography } from "antd";
import { useEffect, useId, useState } from "react";
import { errorText, getOpenAiKey, putOpenAiKey } from "../../api/client";
import type { Json } from "../../api/types";

function keyStatus(answer: Json | null): { stored: boolean; hint: string } {
  return {
    stored: answer?.stored === true,
    hint: typeof answer?.hint === "string" ? answer.hint : "",
  };
}

export function OpenAiKeyForm() {
  const { message } = App.useApp();
  const [status, setStatus] = useState<{ stored: boolean; hint: string } | null>(null);
  const keyId = useId();
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    getOpenAiKey()
      .then((answer) => setStatus(keyStatus(answer)))
      .catch(() => setStatus({ stored: false, hint: "" }));
  }, []);

  const send = async (key: string, done: string) => {
    setSaving(true);
    try {
      setStatus(keyStatus(await putOpenAiKey(key)));
      void message.success(done);
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setValue("");
      setSaving(false);
    }
  };

  const stored = status?.stored === true;
  return (
    <Form layout="vertical" onFinish={() => void send(value.trim(), "key saved")}>
      <Form.Item
        label="OpenAI API key"
        htmlFor={keyId}
        help="Used by this backend and nothing else. Stored on the machine running the API, in its database, and never sent back to a browser."
      >
        <Input.Password
          id={keyId}
          value={value}
          onChange={(event) => setValue(event.target.value)}
          placeholder={stored ? "replace the stored key" : "sk-…"}
          autoComplete="off"
        />
      </Form.Item>
      <Space style={{ marginTop: 12 }}>
        <Button type="primary" htmlType="submit" disabled={value.trim() === ""} loading={saving}>
          Save
        </Button>
        <Button disabled={saving || !stored} onClick={() => void send("", "key cleared")}>
          Clear
        </Button>
      </Space>
      {status !== null && (
        <Typography.Paragraph type="secondary" style={{ marginTop: 8, marginBottom: 0 }}>
          {stored
            ? `A key is stored on this install${status.hint ? ` ending ${status.hint}` : ""}, and it is what transcribes.`
            : "No key stored on this install, and there is nowhere else it can come from: picking this backend will fail every utterance until one is saved here."}
        </Typography.Paragraph>
      )}
    </Form>
  );
}
