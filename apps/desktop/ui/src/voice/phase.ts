// The voice conversation as one explicit state machine: a pure function from
// the state and one event to the next state, so every transition can be read
// (and tested) in one place. The phase the screen shows is derived from that
// state rather than stored beside it, so it cannot drift from it.
//
// Every asynchronous source the session listens to (the channel, a
// microphone being opened, a reply being played, the reply timer, history
// pages, the reload after a reconnect, a dictation) carries a generation. A
// source is re-armed by bumping its generation here; the session tags each
// callback with the generation it was started under, and `isCurrent` tells
// the one dispatcher which late events to drop.

export type Phase =
  | "off"
  | "connecting"
  | "reconnecting"
  | "listening"
  | "ready"
  | "hearing"
  | "warming"
  | "transcribing"
  | "thinking"
  | "speaking";

export type Mode = "voice" | "text";

/**
 * The channel: not started, connecting, reconnecting after a drop, open but
 * still reading back what happened to a question lost in the drop, or open.
 */
export type Link = "off" | "connecting" | "reconnecting" | "resyncing" | "open";

/** What the server said it is doing about the outstanding question. */
export type Work = "warming" | "transcribing" | "thinking";

export type Source = "channel" | "mic" | "reply" | "wait" | "history" | "resync" | "dictation";

export type Generations = Readonly<Record<Source, number>>;

export interface Machine {
  readonly link: Link;
  readonly mode: Mode;
  readonly mic: "closed" | "opening" | "open";
  /** The user is in the middle of a spoken turn: speech started and has not ended. */
  readonly talking: boolean;
  /** A reply is being read aloud. */
  readonly speaking: boolean;
  /** A question is outstanding; `work` is what the server last said about it. */
  readonly waiting: boolean;
  readonly work: Work | null;
  /** The channel dropped while a question was outstanding. */
  readonly lost: boolean;
  readonly generations: Generations;
}

/** What the reload after a reconnect found out about the question lost in the drop. */
export type Recovery = "answered" | "inHand" | "lost";

export type MachineEvent =
  // The user.
  | { type: "start" }
  | { type: "end" }
  | { type: "closed" }
  | { type: "mode"; mode: Mode }
  | { type: "ask"; work: Work }
  | { type: "hush" }
  | { type: "drop" }
  | { type: "newConversation" }
  | { type: "dictation" }
  | { type: "history" }
  // The microphone.
  | { type: "micOpening" }
  | { type: "micOpened" }
  | { type: "micClosed" }
  | { type: "speechStart" }
  | { type: "endOfTurn" }
  // The channel and the server.
  | { type: "open" }
  | { type: "retry" }
  | { type: "resynced"; recovery: Recovery }
  | { type: "serverState"; state: string }
  | { type: "reply"; muted: boolean }
  | { type: "settle" }
  // The reply being read aloud.
  | { type: "spoken" };

const SOURCES: Source[] = ["channel", "mic", "reply", "wait", "history", "resync", "dictation"];

export const idlePhase = (mode: Mode): Phase => (mode === "voice" ? "listening" : "ready");

export function initialMachine(mode: Mode): Machine {
  return {
    link: "off",
    mode,
    mic: "closed",
    talking: false,
    speaking: false,
    waiting: false,
    work: null,
    lost: false,
    generations: Object.fromEntries(SOURCES.map((s) => [s, 0])) as Record<Source, number>,
  };
}

function bump(m: Machine, ...sources: Source[]): Generations {
  const next = { ...m.generations };
  for (const source of sources) next[source] += 1;
  return next;
}

/** The channel carries turns: open, or open and reading back a lost question. */
export const live = (m: Machine): boolean => m.link === "open" || m.link === "resyncing";

export function step(m: Machine, event: MachineEvent): Machine {
  switch (event.type) {
    case "start":
      return m.link === "off" ? { ...m, link: "connecting", generations: bump(m, "channel") } : m;
    case "end":
      // Everything the session started is over; whatever is still on its way
      // from the channel, the microphone, a reply or a reload is stale.
      return {
        ...m,
        link: "off",
        mic: "closed",
        talking: false,
        speaking: false,
        waiting: false,
        work: null,
        generations: bump(m, "channel", "mic", "reply", "wait", "resync"),
      };
    case "closed":
      // The channel gave up for good: a question outstanding now was lost.
      return step({ ...m, lost: m.lost || m.waiting }, { type: "end" });
    case "mode":
      if (event.mode === m.mode) return m;
      if (event.mode === "voice") return { ...m, mode: "voice" };
      // Typing: speech stops, the microphone closes and a turn being heard is
      // abandoned. A question already asked is still answered.
      return {
        ...m,
        mode: "text",
        mic: "closed",
        talking: false,
        speaking: false,
        generations: bump(m, "mic", "reply"),
      };
    case "ask":
      if (!live(m)) return m;
      return {
        ...m,
        talking: false,
        waiting: true,
        work: event.work,
        lost: false,
        generations: bump(m, "wait", "resync"),
      };
    case "hush":
      return { ...m, speaking: false, generations: bump(m, "reply") };
    case "drop":
      return m.talking ? { ...m, talking: false } : m;
    case "newConversation":
      return { ...m, lost: false, generations: bump(m, "history", "resync") };
    case "dictation":
      return { ...m, generations: bump(m, "dictation") };
    case "history":
      return { ...m, generations: bump(m, "history") };
    case "micOpening":
      return m.mic === "closed" ? { ...m, mic: "opening", generations: bump(m, "mic") } : m;
    case "micOpened":
      return m.mic === "opening" ? { ...m, mic: "open" } : m;
    case "micClosed":
      return { ...m, mic: "closed", talking: false, generations: bump(m, "mic") };
    case "speechStart":
      // No turn starts before the channel carries it. Speaking over a reply
      // stops it (barge-in).
      if (m.link !== "open") return m;
      return m.speaking
        ? { ...m, talking: true, speaking: false, generations: bump(m, "reply") }
        : { ...m, talking: true };
    case "endOfTurn":
      return m.talking ? step(m, { type: "ask", work: "transcribing" }) : m;
    case "open":
      if (m.link === "off") return m;
      return { ...m, link: m.lost ? "resyncing" : "open" };
    case "retry":
      if (m.link === "off") return m;
      // The socket is gone, and with it the turn being heard and the wait for
      // a reply: a question outstanding now is lost unless the reload finds it.
      return {
        ...m,
        link: "reconnecting",
        talking: false,
        waiting: false,
        work: null,
        lost: m.lost || m.waiting,
        generations: bump(m, "wait", "resync"),
      };
    case "resynced":
      if (m.link !== "resyncing") return m;
      if (event.recovery === "lost") return { ...m, link: "open" };
      if (event.recovery === "answered") return { ...m, link: "open", lost: false };
      return {
        ...m,
        link: "open",
        lost: false,
        waiting: true,
        work: "thinking",
        generations: bump(m, "wait"),
      };
    case "serverState":
      return serverState(m, event.state);
    case "reply":
      if (!live(m)) return m;
      return {
        ...m,
        waiting: false,
        work: null,
        speaking: !event.muted,
        generations: bump(m, "wait", "reply"),
      };
    case "settle":
      // A wait ended without a reply to speak (an error, nothing heard, a time-out).
      return m.waiting ? { ...m, waiting: false, work: null, generations: bump(m, "wait") } : m;
    case "spoken":
      return m.speaking ? { ...m, speaking: false } : m;
    default:
      return exhaustive(event);
  }
}

function serverState(m: Machine, state: string): Machine {
  if (!live(m)) return m;
  const work: Work | null =
    state === "transcribing" || state === "thinking"
      ? state
      : state === "warming_up"
        ? "warming"
        : null;
  if (work) {
    // A state that starts the wait arms the reply timer; one during it does not.
    return m.waiting
      ? { ...m, work }
      : { ...m, waiting: true, work, lost: false, generations: bump(m, "wait") };
  }
  if (state === "listening") return step(m, { type: "settle" });
  return m;
}

/**
 * The phase the screen shows. A reply being read aloud comes first, then the
 * user talking (so nothing the server says about an earlier question moves
 * the screen off "hearing you" while the user is still speaking), then the
 * server's work on an outstanding question, then idle.
 */
export function phaseOf(m: Machine): Phase {
  switch (m.link) {
    case "off":
      return "off";
    case "connecting":
      return "connecting";
    case "reconnecting":
    case "resyncing":
      return "reconnecting";
    case "open":
      break;
    default:
      return exhaustive(m.link);
  }
  if (m.speaking) return "speaking";
  if (m.talking) return "hearing";
  if (m.waiting) return m.work ?? "thinking";
  return idlePhase(m.mode);
}

/**
 * Whether the turn being heard was given up while the channel could still
 * say so: the server is told with a `cancel` so that it drops the audio.
 * A turn that ended normally, or that went with the channel, is not.
 */
export function abandonsTurn(before: Machine, after: Machine, event: MachineEvent): boolean {
  return before.talking && !after.talking && event.type !== "endOfTurn" && live(after);
}

/** An event that belongs to one generation of an asynchronous source. */
export interface Tagged {
  source?: Source;
  generation?: number;
}

/** Whether an event still belongs to the current generation of its source. */
export function isCurrent(m: Machine, event: Tagged): boolean {
  return event.source === undefined || event.generation === m.generations[event.source];
}

function exhaustive(value: never): never {
  throw new Error(`unexpected event ${JSON.stringify(value)}`);
}
