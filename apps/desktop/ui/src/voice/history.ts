// The transcript's history pages: the latest 50 turns when the screen opens,
// 50 more each time the transcript is scrolled near its top, and "New
// conversation". Pages arrive as events of the history generation, so a page
// asked for before "New conversation" never lands in the new one.

import { clearVoiceHistory, errorText, voiceHistory } from "../api/client";
import { HISTORY_PAGE, type Notice, type VoiceState } from "./state";
import { historyPage, type HistoryPage } from "./transcript";

export type HistoryEvent =
  | { type: "latest"; page: HistoryPage }
  | { type: "latestFailed"; error: unknown }
  | { type: "earlier"; page: HistoryPage }
  | { type: "earlierFailed"; error: unknown }
  | { type: "cleared" };

const TYPES = new Set(["latest", "latestFailed", "earlier", "earlierFailed", "cleared"]);
export const isHistoryEvent = (event: { type: string }): event is HistoryEvent =>
  TYPES.has(event.type);

export interface HistoryHost {
  state(): VoiceState;
  update(patch: Partial<VoiceState>): void;
  notice(level: Notice["level"], text: string): void;
  /** Sends events of the current history generation; reports whether it was still current. */
  tagged(): (event: HistoryEvent) => boolean;
  /** Starts a new conversation: the history generation moves on. */
  newConversation(): void;
}

export class HistoryPager {
  private oldestId: number | null = null;

  constructor(private readonly host: HistoryHost) {}

  async latest(): Promise<void> {
    const emit = this.host.tagged();
    try {
      emit({ type: "latest", page: historyPage(await voiceHistory(undefined, HISTORY_PAGE)) });
    } catch (error) {
      emit({ type: "latestFailed", error });
    }
  }

  /** Loads the page before the oldest turn; true when turns were added above. */
  async earlier(): Promise<boolean> {
    const state = this.host.state();
    if (!state.hasMore || state.loadingEarlier || this.oldestId === null) return false;
    const emit = this.host.tagged();
    this.host.update({ loadingEarlier: true });
    try {
      const page = historyPage(await voiceHistory(this.oldestId, HISTORY_PAGE));
      return emit({ type: "earlier", page }) && page.turns.length > 0;
    } catch (error) {
      emit({ type: "earlierFailed", error });
      return false;
    }
  }

  async clear(): Promise<void> {
    try {
      await clearVoiceHistory();
      this.handle({ type: "cleared" });
    } catch (error) {
      this.host.notice("error", `could not clear the conversation: ${errorText(error)}`);
    }
  }

  handle(event: HistoryEvent): void {
    const { host } = this;
    switch (event.type) {
      case "latest":
        this.oldestId = event.page.turns[0]?.id ?? null;
        host.update({
          turns: [...event.page.turns, ...host.state().turns],
          hasMore: event.page.hasMore,
        });
        break;
      case "latestFailed":
        host.notice("error", `could not load the conversation: ${errorText(event.error)}`);
        break;
      case "earlier":
        this.oldestId = event.page.turns[0]?.id ?? this.oldestId;
        host.update({
          turns: [...event.page.turns, ...host.state().turns],
          hasMore: event.page.hasMore,
          loadingEarlier: false,
        });
        break;
      case "earlierFailed":
        host.update({ loadingEarlier: false });
        host.notice("error", `could not load earlier turns: ${errorText(event.error)}`);
        break;
      case "cleared":
        host.newConversation();
        this.oldestId = null;
        host.update({ turns: [], hasMore: false, loadingEarlier: false });
        break;
      default:
        return exhaustive(event);
    }
  }
}

function exhaustive(value: never): never {
  throw new Error(`unexpected history event ${JSON.stringify(value)}`);
}
