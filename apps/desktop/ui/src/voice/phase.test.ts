import { describe, expect, it } from "vitest";
import { nextPhase, type Mode, type Phase, type PhaseEvent } from "./phase";

const cases: [Phase, PhaseEvent, Mode, Phase, string][] = [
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
  [
    "hearing",
    { type: "serverState", state: "transcribing" },
    "voice",
    "transcribing",
    "server transcribes",
  ],
  [
    "transcribing",
    { type: "serverState", state: "thinking" },
    "voice",
    "thinking",
    "server thinks",
  ],
  ["hearing", { type: "serverState", state: "warming_up" }, "voice", "warming", "engine warms up"],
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
  ["listening", { type: "mode", mode: "text" }, "text", "ready", "switching mode while idle"],
  ["thinking", { type: "mode", mode: "text" }, "text", "thinking", "switching mode while waiting"],
  ["speaking", { type: "end" }, "voice", "off", "ending the session"],
];

describe("nextPhase", () => {
  it.each(cases)("%s + %j in %s mode → %s (%s)", (from, event, mode, to) => {
    expect(nextPhase(from, event, mode)).toBe(to);
  });
});
