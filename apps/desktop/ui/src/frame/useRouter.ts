// Route state kept in step with the address bar. Opening an item pushes an
// entry carrying a drawer marker, so closing it can go back one entry when
// the user opened it here, and replace the address when they arrived from a
// pasted link (going back would leave the board).

import { useCallback, useEffect, useMemo, useState } from "react";
import { canonicalPath, listTab, parseRoute, type PrdTab, type Route, type Tab } from "./routes";

interface DrawerState {
  drawer?: boolean;
}

function hasDrawerMarker(): boolean {
  const state = window.history.state as DrawerState | null;
  return state !== null && typeof state === "object" && state.drawer === true;
}

export interface Router {
  route: Route;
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

export function useRouter(): Router {
  const [route, setRoute] = useState<Route>(initialRoute);

  useEffect(() => {
    const onPop = () => setRoute(parseRoute(window.location.pathname));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const go = useCallback((path: string, how: "push" | "replace", drawer = false) => {
    const state: DrawerState | null = drawer ? { drawer: true } : null;
    if (how === "push") window.history.pushState(state, "", path);
    else window.history.replaceState(state, "", path);
    setRoute(parseRoute(path));
  }, []);

  const back = useCallback(() => window.history.back(), []);

  return useMemo<Router>(() => {
    const prd = route.openId;
    return {
      route,
      goTab(tab, options) {
        const path = `/${tab}`;
        if (options?.replace) go(path, "replace");
        else if (window.location.pathname !== path) go(path, "push");
        else setRoute(parseRoute(path));
      },
      openTicket(id) {
        go(`/${listTab(route.tab)}/ticket/${id}`, "push", true);
      },
      closeTicket() {
        if (hasDrawerMarker()) back();
        else go(`/${listTab(route.tab)}`, "replace");
      },
      openPrd(id) {
        go(`/prds/${id}/doc`, "push", true);
      },
      closePrd() {
        if (hasDrawerMarker()) back();
        else go("/prds", "replace");
      },
      goPrdTab(tab) {
        if (prd !== null) go(`/prds/${prd}/${tab}`, "push");
      },
      openPrdTicket(id) {
        if (prd !== null) go(`/prds/${prd}/ticket/${id}`, "push", true);
      },
      closePrdTicket() {
        if (hasDrawerMarker()) back();
        else if (prd !== null) go(`/prds/${prd}/ticket`, "replace");
      },
    };
  }, [route, go, back]);
}
