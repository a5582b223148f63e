// The notice of an installed update, shown at the top of every screen inside
// the shell only. The shell announces the version by a global (picked up on
// reload) and by an event (while the page is loaded).

import { Alert, Button } from "antd";
import { useEffect, useState } from "react";
import { errorText } from "../api/client";
import { log } from "../api/log";
import { insideShell, installedUpdate } from "./shell";

export const UPDATE_EVENT = "brindle://update-ready";

/** The installed version to announce, or null; always null outside the shell. */
export function useInstalledUpdate(): string | null {
  const [version, setVersion] = useState<string | null>(() =>
    insideShell() ? installedUpdate() : null,
  );
  useEffect(() => {
    if (!insideShell()) return;
    const onReady = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      setVersion(typeof detail === "string" && detail !== "" ? detail : installedUpdate());
    };
    window.addEventListener(UPDATE_EVENT, onReady);
    return () => window.removeEventListener(UPDATE_EVENT, onReady);
  }, []);
  return version;
}

export function UpdateBanner() {
  const version = useInstalledUpdate();
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  if (version === null) return null;

  if (failed) {
    return (
      <Alert
        type="warning"
        showIcon
        style={{ marginBottom: 12 }}
        title={`Brindle ${version} is installed, but it could not restart itself — quit Brindle and open it again.`}
      />
    );
  }

  const restart = async () => {
    setBusy(true);
    try {
      const { relaunch } = await import("./process");
      await relaunch();
    } catch (error) {
      log.error("update", "could not restart Brindle", { error: errorText(error) });
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Alert
      type="info"
      showIcon
      style={{ marginBottom: 12 }}
      title={`Brindle ${version} is installed and starts when you restart.`}
      action={
        <Button size="small" type="primary" loading={busy} onClick={() => void restart()}>
          Restart
        </Button>
      }
    />
  );
}
