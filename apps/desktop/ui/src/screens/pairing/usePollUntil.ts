import { useEffect, useRef } from "react";

/**
 * Calls `poll` every `periodMs` until the time `until` (epoch ms) has passed,
 * then stops by itself. A null `until` polls nothing.
 */
export function usePollUntil(poll: () => void, until: number | null, periodMs: number): void {
  const latest = useRef(poll);
  useEffect(() => {
    latest.current = poll;
  }, [poll]);

  useEffect(() => {
    if (until === null || Date.now() >= until) return;
    const timer = setInterval(() => {
      if (Date.now() >= until) {
        clearInterval(timer);
        return;
      }
      latest.current();
    }, periodMs);
    // The last tick may fall after the expiry; this ends the timer right at it.
    const end = setTimeout(() => clearInterval(timer), until - Date.now());
    return () => {
      clearInterval(timer);
      clearTimeout(end);
    };
  }, [until, periodMs]);
}
