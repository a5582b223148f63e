import { useEffect, useState } from "react";

/** Ant Design's "md" breakpoint: below it the frame uses its narrow layout. */
export const NARROW_BELOW_PX = 768;

const query = `(max-width: ${NARROW_BELOW_PX - 0.02}px)`;

/** Whether the window is narrower than the "md" breakpoint, known from the first render. */
export function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const onChange = () => setNarrow(list.matches);
    list.addEventListener("change", onChange);
    onChange();
    return () => list.removeEventListener("change", onChange);
  }, []);
  return narrow;
}
