// Screens that load on demand. The first chunk holds the frame, the worker
// board and the API client; every other screen is a chunk of its own, fetched
// the first time it is drawn or, earlier, when the board is idle and the
// screen is a likely next step. A screen whose code is already in is drawn
// in the same render, without a round through Suspense, so a preloaded
// screen costs nothing extra when it opens.

import { lazy, type ComponentType, type JSX } from "react";

export interface LazyScreen<P extends object> {
  (props: P): JSX.Element;
  /** Fetches the screen's code; resolves once it can be drawn. */
  preload(): Promise<unknown>;
}

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () => {
    pending ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        // A failed fetch is tried again the next time the screen is asked for.
        pending = null;
        throw error;
      },
    );
    return pending;
  };
  const Waiting = lazy(() => preload().then((component) => ({ default: component })));
  function Screen(props: P) {
    const Loaded = loaded;
    return Loaded ? <Loaded {...props} /> : <Waiting {...props} />;
  }
  return Object.assign(Screen, { preload });
}

/** How long an idle moment may be waited for before the work runs anyway. */
const IDLE_TIMEOUT_MS = 2_000;
/** Where the browser cannot say when it is idle (WebKitGTK), a short pause instead. */
const IDLE_FALLBACK_MS = 150;

/** Runs `work` when the page is next idle; returns the function that cancels it. */
export function whenIdle(work: () => void): () => void {
  if (typeof window.requestIdleCallback === "function") {
    const handle = window.requestIdleCallback(work, { timeout: IDLE_TIMEOUT_MS });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = window.setTimeout(work, IDLE_FALLBACK_MS);
  return () => window.clearTimeout(timer);
}

/**
 * Preloads the screens one at a time, each in an idle moment of its own, so
 * that compiling them never holds up an input. Returns the cancel function.
 */
export function preloadWhenIdle(screens: readonly { preload(): Promise<unknown> }[]): () => void {
  let cancel = () => {};
  let stopped = false;
  const next = (i: number) => {
    if (stopped || i >= screens.length) return;
    cancel = whenIdle(() => {
      screens[i]
        .preload()
        .catch(() => undefined)
        .finally(() => next(i + 1));
    });
  };
  next(0);
  return () => {
    stopped = true;
    cancel();
  };
}
