// Unified or side by side: chosen once and remembered on this device.

import { useCallback, useState } from "react";

export type ViewMode = "unified" | "split";
const KEY = "brindle.review.view";

export function readViewMode(): ViewMode {
  try {
    return window.localStorage.getItem(KEY) === "split" ? "split" : "unified";
  } catch {
    return "unified";
  }
}

export function useViewMode(): [ViewMode, (mode: ViewMode) => void] {
  const [mode, setMode] = useState<ViewMode>(readViewMode);
  const choose = useCallback((next: ViewMode) => {
    setMode(next);
    try {
      window.localStorage.setItem(KEY, next);
    } catch {
      // Without storage the choice still holds while the board is open.
    }
  }, []);
  return [mode, choose];
}
