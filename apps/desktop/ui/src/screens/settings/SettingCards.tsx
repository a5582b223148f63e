// The five setting cards. Every pick that differs from the stored value sends
// that one value, and the backend merges it into what it holds: the screen's
// copy may be older than a choice made since on a phone, on the Setup screen
// or by the tunnel, and writing it back whole would undo that choice. While a
// save runs every tile is disabled, so a second pick cannot race the first.

import { App, Card, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import { ApiError, errorText, getSettings, putSettings, thisDevice } from "../../api/client";
import { log, setLogLevel } from "../../api/log";
import type { Json } from "../../api/types";
import {
  LOCAL_ONLY_NOTE,
  SETTING_CARDS,
  subConfirm,
  type Choice,
  type Option,
  type SettingCard,
} from "./choices";
import { OpenAiKeyForm } from "./OpenAiKeyForm";
import { RadioTiles } from "./RadioTiles";

/** Where the voice screen fetches the Silero model from: this board's own origin. */
const modelHost = () => window.location.host;

interface Pending {
  key: string;
  value: string;
}

export function SettingCards({ reload }: { reload: number }) {
  const { message } = App.useApp();
  const [settings, setSettings] = useState<Json | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  // Whether this is the computer running Brindle: a paired device may not change
  // what runs there (the API refuses it), so its local-only cards are shown read-only.
  const [local, setLocal] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    thisDevice()
      .then((d) => live && setLocal(typeof d?.local === "boolean" ? d.local : null))
      .catch(() => undefined);
    getSettings()
      .then((answer) => {
        if (!live || answer === null || typeof answer !== "object") return;
        setSettings(answer);
        if (typeof answer.log_level === "string") setLogLevel(answer.log_level);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [reload]);

  const pick = useCallback(
    async (key: string, choice: Choice, confirm: (label: string) => string) => {
      if (settings === null || pending !== null || settings[key] === choice.value) return;
      const text = confirm(choice.label);
      setPending({ key, value: choice.value });
      // The console follows a new level at once, before the save returns.
      if (key === "log_level") {
        setLogLevel(choice.value);
        log.debug("settings", "console level applied", { level: choice.value });
      }
      try {
        const saved = await putSettings({ [key]: choice.value });
        setSettings(
          saved && typeof saved === "object" ? saved : { ...settings, [key]: choice.value },
        );
        void message.success(text);
      } catch (error) {
        if (key === "log_level" && typeof settings.log_level === "string") {
          setLogLevel(settings.log_level);
        }
        log.warn("settings", "save refused", {
          confirmation: text,
          status: error instanceof ApiError ? error.status : null,
        });
        void message.error(errorText(error));
      } finally {
        setPending(null);
      }
    },
    [settings, pending, message],
  );

  const shown = (key: string) => (pending?.key === key ? pending.value : settings?.[key]);
  const disabled = settings === null || pending !== null;

  const card = (c: SettingCard) => {
    const picked: Option | undefined = c.options.find((o) => o.value === shown(c.key));
    const readOnly = c.localOnly === true && local === false;
    return (
      <Card
        key={c.key}
        size="small"
        style={{ maxWidth: 640, marginBottom: 16 }}
        // The note wraps under the name on a phone instead of being cut off.
        styles={{ title: { whiteSpace: "normal", padding: "8px 0" } }}
        title={
          <span>
            {c.title}{" "}
            <Typography.Text type="secondary" style={{ fontWeight: 400, fontSize: 12 }}>
              {readOnly ? LOCAL_ONLY_NOTE : c.note}
            </Typography.Text>
          </span>
        }
      >
        <RadioTiles
          name={c.key}
          label={c.title}
          options={c.options}
          value={shown(c.key)}
          disabled={disabled || readOnly}
          onPick={(choice) => void pick(c.key, choice, c.confirm)}
        />
        {picked && (picked.sub || picked.extra) && (
          <div key={picked.value} className="b-slide" style={{ marginTop: 12 }}>
            {picked.extra === "silero-note" && (
              <Typography.Paragraph type="secondary">
                Downloads a 2 MB model from {modelHost()} the first time you speak, and keeps it in
                this browser afterwards. It runs entirely on this device — nothing you say is
                uploaded — but the first voice session on a phone that cannot reach that host falls
                back to the energy threshold.
              </Typography.Paragraph>
            )}
            {picked.sub && (
              <>
                <Typography.Text strong>{picked.sub.heading}</Typography.Text>
                <Typography.Paragraph type="secondary" style={{ marginBottom: 8 }}>
                  {picked.sub.help}
                </Typography.Paragraph>
                <RadioTiles
                  name={picked.sub.key}
                  label={picked.sub.heading}
                  options={picked.sub.options}
                  value={shown(picked.sub.key)}
                  disabled={disabled}
                  onPick={(choice) =>
                    picked.sub && void pick(picked.sub.key, choice, subConfirm(picked.sub))
                  }
                />
              </>
            )}
            {picked.extra === "openai-key" && <OpenAiKeyForm />}
          </div>
        )}
      </Card>
    );
  };

  return <>{SETTING_CARDS.map(card)}</>;
}
