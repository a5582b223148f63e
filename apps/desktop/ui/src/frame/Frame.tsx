// The board's frame: routes, header, the shared ticket list polled every
// three seconds, the redirects to pairing, setup and settings, the banners,
// and the overlays every ticket screen shares.

import { PlusOutlined } from "@ant-design/icons";
import { App, Button, Spin } from "antd";
import {
  Suspense,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
} from "react";
import {
  agents as loadAgents,
  features as loadFeatures,
  listTicketsIfChanged,
  onboarding as loadOnboarding,
  setUnauthorizedHandler,
} from "../api/client";
import { getToken } from "../api/token";
import type { Agent, Blocker, Features, Onboarding, TicketList } from "../api/types";
import { UpdateBanner } from "../shell/UpdateBanner";
import { agentList } from "../tickets/agents";
import {
  normalizeTickets,
  reconcileTickets,
  sameJson,
  STATUSES,
  type Ticket,
} from "../tickets/model";
import { RebaseBanner } from "../worker/RebaseBanner";
import { WorkerBoard } from "../worker/WorkerBoard";
import { BlockersBanner } from "./BlockersBanner";
import { prefetchStats } from "../screens/stats/prefetch";
import { peekEarly, takeEarly } from "./early";
import { Header } from "./Header";
import { lazyScreen, preloadWhenIdle } from "./lazyScreen";
import { unknownWhat, type Route, type Tab } from "./routes";
import { CONTENT_PADDING, PAGE_BACKGROUND } from "./theme";
import { useNarrow } from "./useNarrow";
import { useRouter } from "./useRouter";

// Every screen but the worker board is a chunk of its own (see lazyScreen).
const Backlog = lazyScreen(() => import("../backlog/Backlog").then((m) => m.Backlog));
const TicketDrawer = lazyScreen(() => import("../drawer/TicketDrawer").then((m) => m.TicketDrawer));
const NewTicketDialog = lazyScreen(() =>
  import("../tickets/NewTicketDialog").then((m) => m.NewTicketDialog),
);
const PrdScreen = lazyScreen(() => import("../prds/PrdScreen").then((m) => m.PrdScreen));
const PairScreen = lazyScreen(() =>
  import("../screens/pairing/PairScreen").then((m) => m.PairScreen),
);
const SettingsScreen = lazyScreen(() =>
  import("../screens/settings/SettingsScreen").then((m) => m.SettingsScreen),
);
const SetupScreen = lazyScreen(() =>
  import("../screens/setup/SetupScreen").then((m) => m.SetupScreen),
);
const StatsScreen = lazyScreen(() =>
  import("../screens/stats/StatsScreen").then((m) => m.StatsScreen),
);
// The voice screen (speech, Markdown, the microphone) loads when first opened.
const VoiceScreen = lazyScreen(() => import("../voice/VoiceScreen").then((m) => m.VoiceScreen));

/**
 * The screens a tab of the header leads to, fetched when the pointer reaches
 * it; the stats' figures are asked for at the same moment.
 */
const SCREENS: Partial<Record<Tab, { preload(): Promise<unknown> }>> = {
  backlog: Backlog,
  prds: PrdScreen,
  voice: VoiceScreen,
  stats: {
    preload: () => {
      prefetchStats();
      return StatsScreen.preload();
    },
  },
  settings: SettingsScreen,
  setup: SetupScreen,
};
const preloadTab = (tab: Tab) => void SCREENS[tab]?.preload().catch(() => undefined);

/** While a screen's code loads: nothing, or a spinner if that takes a while. */
const loadingScreen = (
  <div style={{ margin: "auto" }}>
    <Spin delay={400} />
  </div>
);

/** How often the shared ticket list is refreshed. */
export const REFRESH_MS = 3_000;

/** Paths a user without a token may stay on; every other one goes to pairing. */
const OPEN_WITHOUT_TOKEN = ["pair", "setup", "settings"];
/** Paths a refused token does not leave for the settings screen. */
const STAY_ON_AUTH_ERROR = ["settings", "pair"];

/** The worker board shows every status but the backlog, which has a tab of its own. */
const WORKER_COLUMNS = STATUSES.filter((s) => s !== "backlog");

const currentTab = () => window.location.pathname.split("/").filter(Boolean)[0] ?? "";

const rootStyle: CSSProperties = {
  height: "100dvh",
  display: "flex",
  flexDirection: "column",
  background: PAGE_BACKGROUND,
  color: "rgba(255, 255, 255, 0.85)",
};

/** The list and the onboarding record as the start-up's early answers have them, if in. */
function firstAnswers() {
  const { tickets: answer, onboarding } = peekEarly();
  const list = answer?.list;
  const usable = list && typeof list === "object" && Array.isArray(list.tickets);
  const truncated =
    usable && list.truncated && typeof list.truncated === "object" ? list.truncated : {};
  return {
    tickets: usable ? normalizeTickets(list.tickets) : [],
    truncated: Array.isArray(truncated) ? {} : truncated,
    body: usable && answer ? answer.body : null,
    onboarding: onboarding && typeof onboarding === "object" ? onboarding : null,
  };
}

export function Frame() {
  const router = useRouter();
  const { route, goTab } = router;
  const narrow = useNarrow();
  const { message } = App.useApp();

  // The start-up's answers that are already in are drawn in the first render.
  const [first] = useState(firstAnswers);
  const [tickets, setTickets] = useState<Ticket[]>(first.tickets);
  const [truncated, setTruncated] = useState<TicketList["truncated"]>(first.truncated);
  const [agents, setAgents] = useState<Agent[]>([]);
  const [features, setFeatures] = useState<Features | null>(null);
  const [onboarding, setOnboarding] = useState<Onboarding | null>(first.onboarding);
  const [authError, setAuthError] = useState(false);
  const [blockersDismissed, setBlockersDismissed] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [newTicketOpen, setNewTicketOpen] = useState(false);
  // The dialog and the drawer are mounted once the first screen is drawn and
  // the board is idle (or when first asked for), never on the way to it.
  const [overlaysReady, setOverlaysReady] = useState(false);
  // Where the dialog was opened from decides where its ticket lands by default:
  // the worker board queues it, everywhere else parks it in the backlog.
  const [newTicketStatus, setNewTicketStatus] = useState<"backlog" | "ready">("backlog");
  // Until the start-up knows whether this browser is paired and set up, no tab
  // is drawn: a first start would otherwise show the worker board and then
  // jump to setup. Paths that need neither are drawn at once.
  const [deciding, setDeciding] = useState(
    () =>
      Boolean(getToken()) &&
      !OPEN_WITHOUT_TOKEN.includes(currentTab()) &&
      !first.onboarding?.completed_at,
  );
  const mainRef = useRef<HTMLElement>(null);
  // Bumped on every change a screen reports, so that screens with lists of
  // their own (the backlog, a PRD's board) reload as well.
  const [changes, setChanges] = useState(0);
  const dragging = useRef(false);

  // The last list as shown, and the body it came from: a poll whose answer
  // is byte for byte the same costs neither parsing nor rendering.
  const shownTickets = useRef<Ticket[]>(first.tickets);
  const lastBody = useRef<string | null>(first.body);
  // Refreshes can overlap (a timed one and one after a move); an answer older than
  // the one already shown is dropped, so a card never jumps back to where it was.
  const refreshesStarted = useRef(0);
  const refreshShown = useRef(0);

  /**
   * Refreshes the shared list; resolves true when a fresh answer came in. The
   * start-up's first refresh takes the answer asked before the first render.
   */
  const refresh = useCallback(async (asked?: ReturnType<typeof listTicketsIfChanged>) => {
    if (dragging.current) return false;
    const sequence = ++refreshesStarted.current;
    try {
      const { body, list } = await (asked ?? listTicketsIfChanged(lastBody.current));
      if (sequence < refreshShown.current) return false;
      if (list === null || body === lastBody.current) return true;
      if (!list || typeof list !== "object" || !Array.isArray(list.tickets)) return false;
      refreshShown.current = sequence;
      lastBody.current = body;
      const next = reconcileTickets(shownTickets.current, normalizeTickets(list.tickets));
      if (next !== shownTickets.current) {
        shownTickets.current = next;
        setTickets(next);
      }
      const totals =
        list.truncated && typeof list.truncated === "object" && !Array.isArray(list.truncated)
          ? list.truncated
          : {};
      setTruncated((prev) => (sameJson(prev, totals) ? prev : totals));
      return true;
    } catch {
      // The board keeps what it showed; the next refresh tries again.
      return false;
    }
  }, []);

  // The agent catalogue is read again whenever a screen that offers agents
  // opens and after the agents change, so an agent set up meanwhile (in
  // Settings, in Setup, or on PATH) is offered without a reload. An answer
  // older than one already taken is dropped.
  const agentsAsked = useRef(0);
  const reloadAgents = useCallback((early?: ReturnType<typeof loadAgents>) => {
    const asked = ++agentsAsked.current;
    (early ?? loadAgents())
      .then((answer) => {
        if (asked !== agentsAsked.current) return;
        const next = agentList(answer);
        setAgents((prev) => (sameJson(prev, next) ? prev : next));
      })
      .catch(() => undefined);
  }, []);

  // An agent set up or removed can end (or start) the blockers the banner
  // shows; the onboarding record is read again with the catalogue.
  const agentsChanged = useCallback(() => {
    reloadAgents();
    loadOnboarding()
      .then((record) => {
        if (record && typeof record === "object") setOnboarding(record);
      })
      .catch(() => undefined);
  }, [reloadAgents]);

  // Start-up: poll the list, load agents and features, arm the 401 handler,
  // then send a browser without a token to pairing, or an unfinished install
  // to setup.
  useEffect(() => {
    const early = takeEarly();
    void refresh(early?.tickets);
    const timer = setInterval(() => void refresh(), REFRESH_MS);

    reloadAgents(early?.agents);
    (early?.features ?? loadFeatures())
      .then((f) => setFeatures(f && typeof f === "object" ? f : { prds: false }))
      .catch(() => setFeatures({ prds: false }));

    const unauthorized = () => {
      // Without a stored token nothing was refused: the browser has not been
      // given one yet. It goes to pairing, as at start-up, and is not told
      // that a token it never entered was rejected.
      if (!getToken()) {
        if (!OPEN_WITHOUT_TOKEN.includes(currentTab())) goTab("pair", { replace: true });
        return;
      }
      setAuthError(true);
      if (!STAY_ON_AUTH_ERROR.includes(currentTab())) goTab("settings", { replace: true });
    };
    setUnauthorizedHandler(unauthorized);
    // A refusal of a request asked before this handler was set.
    if (early?.refused) unauthorized();

    if (!getToken()) {
      // Every request of the setup screen needs a token, and the first poll's
      // 401 would move the page to settings anyway; it goes there at once,
      // where the token is pasted, instead of showing a setup that cannot load.
      if (currentTab() === "setup") goTab("settings", { replace: true });
      else if (!OPEN_WITHOUT_TOKEN.includes(currentTab())) goTab("pair", { replace: true });
    } else {
      (early?.onboarding ?? loadOnboarding())
        .then((record) => {
          if (!record || typeof record !== "object") return;
          setOnboarding(record);
          if (!record.completed_at && !OPEN_WITHOUT_TOKEN.includes(currentTab())) {
            goTab("setup", { replace: true });
          }
        })
        .catch(() => undefined)
        // Whatever the answer, the tab in the address bar is drawn now; the
        // route change above lands in the same render.
        .finally(() => setDeciding(false));
    }

    return () => {
      clearInterval(timer);
      setUnauthorizedHandler(null);
    };
    // The start-up runs once; goTab only reads the address bar and history.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh, reloadAgents]);

  // A PRD link on an install without PRDs falls back to the worker board.
  useEffect(() => {
    if (route.tab === "prds" && features !== null && features.prds !== true) {
      goTab("worker", { replace: true });
    }
  }, [route.tab, features, goTab]);

  useEffect(() => {
    if (route.unknownId) void message.error(`${unknownWhat(route)} not found`);
  }, [route, message]);

  // Each tab starts at its top: the content area is shared, and a long
  // backlog scrolled down would otherwise leave the next tab scrolled too.
  // The first screen is at its top already, and asking would lay out the
  // whole page in the middle of its first render.
  const scrolledTab = useRef(route.tab);
  useLayoutEffect(() => {
    if (scrolledTab.current === route.tab) return;
    scrolledTab.current = route.tab;
    mainRef.current?.scrollTo({ top: 0 });
  }, [route.tab]);

  // No tab is drawn while the landing is being decided, nor one that a
  // browser without a token is about to leave for pairing.
  const holding = deciding || (!getToken() && !OPEN_WITHOUT_TOKEN.includes(route.tab));
  // A mark per screen drawn, which the start-up checks (and a profile) read:
  // the first one says which tab a start landed on.
  useEffect(() => {
    if (!holding) performance.mark(`brindle:screen:${route.tab}`);
  }, [holding, route.tab]);

  // Once a screen is drawn, the code of the likely next steps comes in while
  // the board is idle: a ticket opened, a new one written, the backlog.
  useEffect(() => {
    if (holding) return;
    return preloadWhenIdle([
      TicketDrawer,
      NewTicketDialog,
      Backlog,
      { preload: async () => setOverlaysReady(true) },
    ]);
  }, [holding]);

  // A drawer that opens offers the agents as they are now.
  const drawerOpen = drawerIdOf(route) !== null;
  useEffect(() => {
    if (drawerOpen) reloadAgents();
  }, [drawerOpen, reloadAgents]);

  const onDraggingChange = useCallback((on: boolean) => {
    dragging.current = on;
  }, []);

  const blockers: Blocker[] = Array.isArray(onboarding?.blockers) ? onboarding.blockers : [];
  const showBlockers = blockers.length > 0 && route.tab !== "setup" && !blockersDismissed;

  const drawerId = drawerIdOf(route);
  const drawerTicket = useMemo(
    () => (drawerId === null ? undefined : tickets.find((t) => t.id === drawerId)),
    [tickets, drawerId],
  );
  const closeDrawer = route.tab === "prds" ? router.closePrdTicket : router.closeTicket;

  const go = useCallback((tab: Tab) => goTab(tab), [goTab]);
  const changed = useCallback(() => {
    setChanges((n) => n + 1);
    return refresh();
  }, [refresh]);
  const openNewTicket = useCallback(() => {
    setNewTicketStatus("backlog");
    setNewTicketOpen(true);
    reloadAgents();
  }, [reloadAgents]);
  const closeNewTicket = useCallback(() => setNewTicketOpen(false), []);
  const openNewReadyTicket = useCallback(() => {
    setNewTicketStatus("ready");
    setNewTicketOpen(true);
    reloadAgents();
  }, [reloadAgents]);
  const ticketCreated = useCallback(() => {
    setNewTicketOpen(false);
    void changed();
  }, [changed]);
  const settingsSaved = useCallback(() => {
    setAuthError(false);
    void refresh();
  }, [refresh]);
  const pairingDone = useCallback(() => {
    setAuthError(false);
    void refresh();
    goTab("worker");
  }, [refresh, goTab]);
  const setupFinished = useCallback(
    (record: Onboarding) => {
      setOnboarding(record);
      // A new finish shows the blockers again, even if the banner was closed before.
      setBlockersDismissed(false);
      void refresh();
      goTab("worker");
    },
    [refresh, goTab],
  );
  const setupRechecked = useCallback(
    (next: Blocker[]) => {
      setOnboarding((prev) => ({ completed_at: null, ...prev, blockers: next }));
      // A re-check may have found an agent installed meanwhile.
      reloadAgents();
    },
    [reloadAgents],
  );
  const openTicket = router.openTicket;

  const body = (() => {
    switch (route.tab) {
      case "worker":
        return (
          <div
            style={{
              display: "flex",
              flexDirection: "column",
              flex: 1,
              minHeight: narrow ? undefined : 320,
            }}
          >
            <div className="b-board-bar">
              <Button type="primary" icon={<PlusOutlined />} onClick={openNewReadyTicket}>
                New ticket
              </Button>
            </div>
            <RebaseBanner tickets={tickets} />
            <div style={{ flex: 1, minHeight: 0 }}>
              <WorkerBoard
                tickets={tickets}
                truncated={truncated}
                columns={WORKER_COLUMNS}
                accordion={narrow}
                onSelect={openTicket}
                onChanged={changed}
                onDraggingChange={onDraggingChange}
              />
            </div>
          </div>
        );
      case "settings":
        return (
          <SettingsScreen
            authError={authError}
            onSaved={settingsSaved}
            onAgentsChanged={agentsChanged}
          />
        );
      case "voice":
        return <VoiceScreen />;
      case "stats":
        return <StatsScreen />;
      case "pair":
        return <PairScreen onPaired={pairingDone} onOpenSettings={() => goTab("settings")} />;
      case "setup":
        return (
          <SetupScreen
            onBlockers={setupRechecked}
            onFinished={setupFinished}
            onAgentsChanged={agentsChanged}
          />
        );
      case "backlog":
        return (
          <Backlog
            narrow={narrow}
            reloadSignal={changes}
            onOpen={openTicket}
            onNew={openNewTicket}
            onChanged={changed}
          />
        );
      case "prds":
        return (
          <PrdScreen
            openId={route.openId}
            prdTab={route.prdTab}
            narrow={narrow}
            openPrd={router.openPrd}
            closePrd={router.closePrd}
            goPrdTab={router.goPrdTab}
            openPrdTicket={router.openPrdTicket}
            onDraggingChange={onDraggingChange}
            onChanged={changed}
            reloadSignal={changes}
          />
        );
      default:
        return exhaustive(route.tab);
    }
  })();

  return (
    <div style={rootStyle}>
      <Header
        tab={route.tab}
        narrow={narrow}
        prds={features?.prds === true}
        authError={authError}
        hasBlockers={blockers.length > 0}
        drawerOpen={menuOpen}
        onDrawer={setMenuOpen}
        goTab={go}
        onPreload={preloadTab}
      />
      <main
        ref={mainRef}
        style={{
          flex: 1,
          minHeight: 0,
          overflow: "auto",
          padding: CONTENT_PADDING,
          display: "flex",
          flexDirection: "column",
        }}
      >
        <UpdateBanner />
        {showBlockers && (
          <BlockersBanner
            blockers={blockers}
            onClose={() => setBlockersDismissed(true)}
            onOpenSetup={() => goTab("setup")}
          />
        )}
        {holding ? (
          <div data-landing="deciding" style={{ margin: "auto" }}>
            <Spin delay={400} />
          </div>
        ) : (
          <Suspense fallback={loadingScreen}>{body}</Suspense>
        )}
      </main>
      {(overlaysReady || newTicketOpen) && (
        <Suspense fallback={null}>
          <NewTicketDialog
            open={newTicketOpen}
            status={newTicketStatus}
            agents={agents}
            onClose={closeNewTicket}
            onCreated={ticketCreated}
          />
        </Suspense>
      )}
      {(overlaysReady || drawerId !== null) && (
        <Suspense fallback={null}>
          <TicketDrawer
            id={drawerId}
            ticket={drawerTicket}
            tickets={tickets}
            agents={agents}
            narrow={narrow}
            onClose={closeDrawer}
            onChanged={changed}
            onLeaveGuard={router.setLeaveGuard}
          />
        </Suspense>
      )}
    </div>
  );
}

/** The ticket a route shows in the drawer, if any. */
function drawerIdOf(route: Route): number | null {
  if (route.tab === "backlog" || route.tab === "worker") return route.openId;
  return route.tab === "prds" ? route.prdTicketId : null;
}

function exhaustive(value: never): never {
  throw new Error(`unexpected tab ${String(value)}`);
}
