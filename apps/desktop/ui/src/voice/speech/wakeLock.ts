// Keeps the screen awake while a voice session is open, when the setting
// allows and the browser can. A lock is asked for again whenever the page
// becomes visible (browsers drop it on hide); one that arrives after the
// session ended is released at once.

import { log } from "../../api/log";

interface Sentinel {
  release(): Promise<void>;
}

export function holdWakeLock(setting: unknown): () => void {
  const wakeLock = (
    navigator as Navigator & {
      wakeLock?: { request(type: "screen"): Promise<Sentinel> };
    }
  ).wakeLock;
  if (setting === "off" || !wakeLock) return () => undefined;
  let active = true;
  let held: Sentinel | null = null;
  const request = () => {
    wakeLock
      .request("screen")
      .then((sentinel) => {
        if (!active) void sentinel.release().catch(() => undefined);
        else held = sentinel;
      })
      .catch((error: unknown) => log.debug("voice", "no wake lock", { error: String(error) }));
  };
  const onVisible = () => {
    if (active && document.visibilityState === "visible") request();
  };
  document.addEventListener("visibilitychange", onVisible);
  request();
  return () => {
    active = false;
    document.removeEventListener("visibilitychange", onVisible);
    void held?.release().catch(() => undefined);
    held = null;
  };
}
