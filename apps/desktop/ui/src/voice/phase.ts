// The voice screen's phase as a pure function of the previous phase and one
// event, so every transition can be read (and tested) in one place.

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

export type PhaseEvent =
  | { type: "start" }
  | { type: "open" }
  | { type: "retry" }
  | { type: "end" }
  | { type: "speechStart" }
  | { type: "serverState"; state: string }
  | { type: "settle" }
  | { type: "reply"; muted: boolean }
  | { type: "spoken" }
  | { type: "mode"; mode: Mode };

export const idlePhase = (mode: Mode): Phase => (mode === "voice" ? "listening" : "ready");

const IDLE: Phase[] = ["listening", "ready"];
const LIVE: Phase[] = [
  "listening",
  "ready",
  "hearing",
  "warming",
  "transcribing",
  "thinking",
  "speaking",
];

export function nextPhase(phase: Phase, event: PhaseEvent, mode: Mode): Phase {
  switch (event.type) {
    case "start":
      return phase === "off" ? "connecting" : phase;
    case "open":
      return phase === "off" ? phase : idlePhase(mode);
    case "retry":
      return phase === "off" ? phase : "reconnecting";
    case "end":
      return "off";
    case "speechStart":
      return LIVE.includes(phase) ? "hearing" : phase;
    case "serverState":
      if (!LIVE.includes(phase)) return phase;
      if (event.state === "transcribing" || event.state === "thinking") return event.state;
      if (event.state === "warming_up") return "warming";
      if (event.state === "listening") return phase === "speaking" ? phase : idlePhase(mode);
      return phase;
    case "settle":
      // A wait ended without a reply to speak (an error, nothing heard, a time-out).
      return LIVE.includes(phase) && phase !== "speaking" ? idlePhase(mode) : phase;
    case "reply":
      if (!LIVE.includes(phase)) return phase;
      return event.muted ? idlePhase(mode) : "speaking";
    case "spoken":
      return phase === "speaking" ? idlePhase(mode) : phase;
    case "mode":
      return IDLE.includes(phase) ? idlePhase(event.mode) : phase;
    default:
      return exhaustive(event);
  }
}

function exhaustive(value: never): never {
  throw new Error(`unexpected event ${JSON.stringify(value)}`);
}
