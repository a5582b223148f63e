// The "Runs at once" card: how many tickets the worker runs together, and the
// repositories that take only one at a time. Like every setting that changes
// what runs on this computer, only the local device may change them: a paired
// device sees them and is told why it cannot. Each pick sends only its own key,
// which the backend merges into what it holds.

import { App, Card, Segmented, Switch, Typography } from "antd";
import { useCallback, useEffect, useState } from "react";
import {
  errorText,
  getSettings,
  putSettings,
  repos as loadRepos,
  thisDevice,
} from "../../api/client";
import type { Json } from "../../api/types";
import { LOCAL_ONLY_NOTE } from "./choices";
import { repoName } from "../../tickets/model";
import {
  RUNS_CHOICES,
  listedRepositories,
  oneRunAtATime,
  runsAtOnce,
  runsHint,
  withOneRun,
} from "./runsSettings";

export function RunsCard({ reload }: { reload: number }) {
  const { message } = App.useApp();
  const [settings, setSettings] = useState<Json | null>(null);
  const [found, setFound] = useState<string[]>([]);
  const [local, setLocal] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    getSettings()
      .then((s) => live && setSettings(s && typeof s === "object" ? s : {}))
      .catch(() => undefined);
    loadRepos()
      .then((list) => {
        if (live && Array.isArray(list)) {
          setFound(list.filter((p): p is string => typeof p === "string"));
        }
      })
      .catch(() => undefined);
    thisDevice()
      .then((d) => live && setLocal(d?.local === true))
      .catch(() => live && setLocal(null));
    return () => {
      live = false;
    };
  }, [reload]);

  const save = useCallback(
    async (change: Json, done: string) => {
      if (saving) return;
      setSaving(true);
      try {
        const saved = await putSettings(change);
        setSettings(saved && typeof saved === "object" ? saved : (s) => ({ ...s, ...change }));
        void message.success(done);
      } catch (error) {
        void message.error(errorText(error));
      } finally {
        setSaving(false);
      }
    },
    [saving, message],
  );

  const readOnly = local === false;
  const disabled = settings === null || saving || readOnly;
  const n = runsAtOnce(settings);
  const listed = listedRepositories(found, settings);
  return (
    <Card
      size="small"
      data-card="runs"
      style={{ maxWidth: 640, marginBottom: 16 }}
      styles={{ title: { whiteSpace: "normal", padding: "8px 0" } }}
      title={
        <span>
          Runs at once{" "}
          <Typography.Text type="secondary" style={{ fontWeight: 400, fontSize: 12 }}>
            {readOnly
              ? LOCAL_ONLY_NOTE
              : "Saved as soon as you pick — applied to the next ticket the worker picks up. Only this computer can change it."}
          </Typography.Text>
        </span>
      }
    >
      <Segmented<number>
        aria-label="Runs at once"
        data-setting="runs_at_once"
        options={RUNS_CHOICES}
        value={n}
        disabled={disabled}
        onChange={(value) =>
          void save(
            { runs_at_once: value },
            value === 1 ? "one run at a time" : `up to ${value} runs at once`,
          )
        }
      />
      <Typography.Paragraph type="secondary" style={{ margin: "8px 0 0" }}>
        {runsHint(n)}
      </Typography.Paragraph>
      {listed.length > 0 && (
        <>
          <Typography.Text strong style={{ display: "block", marginTop: 12 }}>
            At most one run in this repository at a time
          </Typography.Text>
          <Typography.Paragraph type="secondary" style={{ marginBottom: 8 }}>
            For a repository whose tickets would step on each other (one database, one port): its
            tickets wait for each other, while other repositories go on.
          </Typography.Paragraph>
          {listed.map((path) => {
            const on = oneRunAtATime(settings, path);
            return (
              <div
                key={path}
                style={{ display: "flex", alignItems: "center", gap: 8, padding: "4px 0" }}
                data-repository={path}
              >
                <Switch
                  size="small"
                  checked={on}
                  disabled={disabled}
                  aria-label={`at most one run in ${repoName(path)} at a time`}
                  onChange={(next) =>
                    void save(
                      { repositories: withOneRun(settings, path, next) },
                      next
                        ? `${repoName(path)}: one run at a time`
                        : `${repoName(path)}: runs at once`,
                    )
                  }
                />
                <Typography.Text>{repoName(path)}</Typography.Text>
                <Typography.Text type="secondary" ellipsis style={{ fontSize: 12, minWidth: 0 }}>
                  {path}
                </Typography.Text>
              </div>
            );
          })}
        </>
      )}
    </Card>
  );
}
