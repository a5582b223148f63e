// The messages the backend sends on /api/ws/voice, read into typed values.
// Anything that is not JSON or not one of these is ignored.

export type ServerMessage =
  | { type: "transcript"; text: string }
  | { type: "choices"; options: string[] }
  | { type: "reply"; text: string; kind?: string }
  | { type: "notice"; message: string }
  | { type: "error"; message: string }
  | { type: "progress" }
  | { type: "state"; state: string };

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function readServerMessage(frame: string): ServerMessage | null {
  let message: Record<string, unknown>;
  try {
    message = JSON.parse(frame) as Record<string, unknown>;
  } catch {
    return null;
  }
  if (!message || typeof message !== "object") return null;
  switch (message.type) {
    case "transcript":
      return { type: "transcript", text: text(message.text) };
    case "choices":
      return {
        type: "choices",
        options: Array.isArray(message.options) ? message.options.map(String) : [],
      };
    case "reply":
      return typeof message.kind === "string"
        ? { type: "reply", text: text(message.text), kind: message.kind }
        : { type: "reply", text: text(message.text) };
    case "notice":
    case "error":
      return { type: message.type, message: text(message.message) };
    case "progress":
      return { type: "progress" };
    case "state":
      return { type: "state", state: text(message.state) };
    default:
      return null;
  }
}
