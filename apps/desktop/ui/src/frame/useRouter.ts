// Route state kept in step with the address bar. Opening an item pushes an
// entry carrying a drawer marker, so closing it can go back one entry when
// the user opened it here, and replace the address when they arrived from a
// pasted link (going back would leave the board).
//
// A screen holding unsaved work sets a leave guard: every route change then
// waits for it, the browser's own back and forward buttons included (the
// address has moved already when the page hears of those, so it is put back
// while the guard asks).

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { canonicalPath, listTab, parseRoute, type PrdTab, type Route, type Tab } from "./routes";

interface DrawerState {
  drawer?: boolean;
}

function hasDrawerMarker(): boolean {
  const state = window.history.state as DrawerState | null;
  return state !== null && typeof state === "object" && state.drawer === true;
}

/** Asked before the route changes while set: resolves whether to go on. */
export type LeaveGuard = () => Promise<boolean>;

export interface Router {
  route: Route;
  /** Sets (or, with null, removes) the guard every route change waits for. */
  setLeaveGuard(guard: LeaveGuard | null): void;
  goTab(tab: Tab, options?: { replace?: boolean }): void;
  openTicket(id: number): void;
  closeTicket(): void;
  openPrd(id: number): void;
  closePrd(): void;
  goPrdTab(tab: PrdTab): void;
  openPrdTicket(id: number): void;
  closePrdTicket(): void;
}

/** Parses the current address and rewrites it to its canonical form. */
function initialRoute(): Route {
  const parsed = parseRoute(window.location.pathname);
  const canonical = canonicalPath(parsed);
  if (canonical !== window.location.pathname) {
    // The query string is kept: the pairing link carries its code there.
    window.history.replaceState(
      window.history.state,
      "",
      canonical + window.location.search + window.location.hash,
    );
  }
  return parsed;
}

/** Where the page is: the entry to put back when a guard holds a move. */
function here(): { state: unknown; url: string } {
  const { pathname, search, hash } = window.location;
  return { state: window.history.state as unknown, url: pathname + search + hash };
}

export function useRouter(): Router {
  const [route, setRoute] = useState<Route>(initialRoute);
  const guard = useRef<LeaveGuard | null>(null);
  // The entry of the route shown, and whether the next popstate is one this
  // router made (after its guard agreed) rather than the browser's buttons.
  const shown = useRef(here());
  const passing = useRef(false);
  const asking = useRef(false);

  /** Runs `move` once the guard, if any, agrees. */
  const leave = useCallback((move: () => void) => {
    const ask = guard.current;
    if (ask === null) {
      move();
      return;
    }
    if (asking.current) return;
    asking.current = true;
    void ask()
      .then((ok) => {
        if (ok) move();
      })
      .finally(() => {
        asking.current = false;
      });
  }, []);

  useEffect(() => {
    const onPop = () => {
      if (passing.current || guard.current === null) {
        passing.current = false;
        shown.current = here();
        setRoute(parseRoute(window.location.pathname));
        return;
      }
      // The browser moved on its own: the entry shown is put back in its
      // place, and going back from there reaches where the browser went.
      window.history.pushState(shown.current.state, "", shown.current.url);
      leave(() => {
        passing.current = true;
        window.history.back();
      });
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, [leave]);

  const go = useCallback(
    (path: string, how: "push" | "replace", drawer = false) =>
      leave(() => {
        const state: DrawerState | null = drawer ? { drawer: true } : null;
        if (how === "push") window.history.pushState(state, "", path);
        else window.history.replaceState(state, "", path);
        shown.current = here();
        setRoute(parseRoute(path));
      }),
    [leave],
  );

  const back = useCallback(
    () =>
      leave(() => {
        passing.current = true;
        window.history.back();
      }),
    [leave],
  );

  const setLeaveGuard = useCallback((next: LeaveGuard | null) => {
    guard.current = next;
  }, []);

  // The operations keep their identity while the route changes, so that a
  // screen holding one (the backlog's rows, the board's cards) is not drawn
  // again each time a drawer opens or closes. They read the route shown from
  // here; every caller is an event handler, which runs after the commit.
  const shownRoute = useRef(route);
  useLayoutEffect(() => {
    shownRoute.current = route;
  }, [route]);

  const operations = useMemo<Omit<Router, "route">>(() => {
    const prd = () => shownRoute.current.openId;
    const list = () => listTab(shownRoute.current.tab);
    return {
      setLeaveGuard,
      goTab(tab, options) {
        const path = `/${tab}`;
        if (options?.replace) go(path, "replace");
        else if (window.location.pathname !== path) go(path, "push");
        else setRoute(parseRoute(path));
      },
      openTicket(id) {
        go(`/${list()}/ticket/${id}`, "push", true);
      },
      closeTicket() {
        if (hasDrawerMarker()) back();
        else go(`/${list()}`, "replace");
      },
      openPrd(id) {
        go(`/prds/${id}/doc`, "push", true);
      },
      closePrd() {
        if (hasDrawerMarker()) back();
        else go("/prds", "replace");
      },
      goPrdTab(tab) {
        const id = prd();
        if (id !== null) go(`/prds/${id}/${tab}`, "push");
      },
      openPrdTicket(id) {
        const open = prd();
        if (open !== null) go(`/prds/${open}/ticket/${id}`, "push", true);
      },
      closePrdTicket() {
        const open = prd();
        if (hasDrawerMarker()) back();
        else if (open !== null) go(`/prds/${open}/ticket`, "replace");
      },
    };
  }, [go, back, setLeaveGuard]);

  return useMemo<Router>(() => ({ route, ...operations }), [route, operations]);
}
