import { describe, expect, it } from "vitest";
import {
  abandonsTurn,
  initialMachine,
  isCurrent,
  phaseOf,
  step,
  type Machine,
  type MachineEvent,
  type Mode,
  type Phase,
  type Source,
} from "./phase";

/** A machine showing `phase`, the way the conversation gets there. */
function machineIn(phase: Phase, mode: Mode, over: Partial<Machine> = {}): Machine {
  const base = initialMachine(mode);
  const open: Machine = { ...base, link: "open", mic: mode === "voice" ? "open" : "closed" };
  const states: Record<Phase, Machine> = {
    off: base,
    connecting: { ...base, link: "connecting" },
    reconnecting: { ...base, link: "reconnecting" },
    listening: open,
    ready: open,
    hearing: { ...open, talking: true },
    warming: { ...open, waiting: true, work: "warming" },
    transcribing: { ...open, waiting: true, work: "transcribing" },
    thinking: { ...open, waiting: true, work: "thinking" },
    speaking: { ...open, speaking: true },
  };
  const machine = { ...states[phase], ...over };
  expect(phaseOf(machine)).toBe(phase);
  return machine;
}

const cases: [Phase, MachineEvent, Mode, Phase, string][] = [
  ["off", { type: "start" }, "voice", "connecting", "Talk connects"],
  ["connecting", { type: "open" }, "voice", "listening", "voice mode idles listening"],
  ["connecting", { type: "open" }, "text", "ready", "text mode idles ready"],
  ["off", { type: "open" }, "voice", "off", "a late open after the end stays off"],
  ["thinking", { type: "retry" }, "voice", "reconnecting", "a drop while thinking reconnects"],
  ["reconnecting", { type: "open" }, "voice", "listening", "reconnected"],
  ["listening", { type: "speechStart" }, "voice", "hearing", "speech starts a turn"],
  ["speaking", { type: "speechStart" }, "voice", "hearing", "barge-in"],
  [
    "connecting",
    { type: "speechStart" },
    "voice",
    "connecting",
    "no turn before the channel opens",
  ],
  ["hearing", { type: "endOfTurn" }, "voice", "transcribing", "the end of a turn is transcribed"],
  [
    "hearing",
    { type: "serverState", state: "thinking" },
    "voice",
    "hearing",
    "what the server says about an earlier question waits while the user talks",
  ],
  [
    "transcribing",
    { type: "serverState", state: "thinking" },
    "voice",
    "thinking",
    "server thinks",
  ],
  [
    "transcribing",
    { type: "serverState", state: "warming_up" },
    "voice",
    "warming",
    "engine warms up",
  ],
  [
    "thinking",
    { type: "serverState", state: "listening" },
    "text",
    "ready",
    "listening ends the wait",
  ],
  [
    "speaking",
    { type: "serverState", state: "listening" },
    "voice",
    "speaking",
    "but not a reply being spoken",
  ],
  [
    "hearing",
    { type: "serverState", state: "listening" },
    "voice",
    "hearing",
    "nor a turn being heard (a barge-in's cancel)",
  ],
  [
    "off",
    { type: "serverState", state: "thinking" },
    "voice",
    "off",
    "nothing moves an ended session",
  ],
  ["thinking", { type: "reply", muted: false }, "voice", "speaking", "a reply is spoken"],
  [
    "thinking",
    { type: "reply", muted: true },
    "voice",
    "listening",
    "muted replies go straight to idle",
  ],
  ["speaking", { type: "spoken" }, "text", "ready", "done speaking"],
  ["hearing", { type: "spoken" }, "voice", "hearing", "a stale done does not undo barge-in"],
  ["transcribing", { type: "settle" }, "voice", "listening", "an error or nothing heard settles"],
  ["speaking", { type: "settle" }, "voice", "speaking", "settling leaves speech alone"],
  ["listening", { type: "mode", mode: "text" }, "voice", "ready", "switching mode while idle"],
  ["thinking", { type: "mode", mode: "text" }, "text", "thinking", "switching mode while waiting"],
  ["hearing", { type: "mode", mode: "text" }, "voice", "ready", "typing mid-sentence"],
  ["speaking", { type: "mode", mode: "text" }, "voice", "ready", "typing stops speech"],
  ["hearing", { type: "micClosed" }, "voice", "listening", "a dead microphone ends the turn"],
  ["hearing", { type: "drop" }, "voice", "listening", "muting mid-sentence"],
  ["speaking", { type: "end" }, "voice", "off", "ending the session"],
];

describe("the conversation's phase", () => {
  it.each(cases)("%s + %j in %s mode → %s (%s)", (from, event, mode, to) => {
    expect(phaseOf(step(machineIn(from, mode), event))).toBe(to);
  });

  it("goes back to the earlier question's work when the turn being heard is dropped", () => {
    const asked = machineIn("hearing", "voice", { waiting: true, work: "thinking" });
    expect(phaseOf(step(asked, { type: "drop" }))).toBe("thinking");
  });

  it("reads back a question lost in a drop before the channel counts as open", () => {
    const lost = step(machineIn("thinking", "text"), { type: "retry" });
    expect(lost).toMatchObject({ lost: true, waiting: false });
    const reopened = step(lost, { type: "open" });
    expect(reopened.link).toBe("resyncing");
    expect(phaseOf(step(reopened, { type: "speechStart" }))).toBe("reconnecting");
    const outcomes = [
      ["answered", "ready", false],
      ["inHand", "thinking", false],
      ["lost", "ready", true],
    ] as const;
    for (const [recovery, phase, stillLost] of outcomes) {
      const after = step(reopened, { type: "resynced", recovery });
      expect([phaseOf(after), after.lost]).toEqual([phase, stillLost]);
    }
  });

  it.each([
    [{ type: "mode", mode: "text" }, true],
    [{ type: "micClosed" }, true],
    [{ type: "drop" }, true],
    [{ type: "endOfTurn" }, false], // the turn ended normally
    [{ type: "retry" }, false], // the channel went with it
    [{ type: "end" }, false],
  ] as [MachineEvent, boolean][])("%j abandons the turn being heard: %s", (event, cancel) => {
    const before = machineIn("hearing", "voice");
    expect(abandonsTurn(before, step(before, event), event)).toBe(cancel);
  });
});

describe("generations", () => {
  it.each([
    [{ type: "end" }, ["channel", "mic", "reply", "wait", "resync"]],
    [{ type: "start" }, ["channel"]],
    [{ type: "hush" }, ["reply"]],
    [{ type: "speechStart" }, ["reply"]], // over a reply being spoken
    [{ type: "mode", mode: "text" }, ["mic", "reply"]],
    [{ type: "micClosed" }, ["mic"]],
    [{ type: "reply", muted: false }, ["wait", "reply"]],
    [{ type: "retry" }, ["wait", "resync"]],
    [{ type: "newConversation" }, ["history", "resync"]],
  ] as [MachineEvent, Source[]][])("%j makes %j stale", (event, stale) => {
    const before =
      event.type === "start" ? initialMachine("voice") : machineIn("speaking", "voice");
    const after = step(before, event);
    for (const source of ["channel", "mic", "reply", "wait", "history", "resync"] as Source[]) {
      const old = { source, generation: before.generations[source] };
      expect([source, isCurrent(after, old)]).toEqual([source, !stale.includes(source)]);
    }
    expect(isCurrent(after, {})).toBe(true); // the user's own actions are always current
  });
});
