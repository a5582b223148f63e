import { describe, expect, it } from "vitest";
import { missedTurns, recoveryOf, type Turn } from "./transcript";

const stored = (id: number, who: Turn["who"], text: string): Turn => ({
  key: `h${id}`,
  id,
  who,
  text,
});
const live = (who: Turn["who"], text: string): Turn => ({ key: `t-${text}`, who, text });

describe("reading the newest history page back after a drop", () => {
  const before = [stored(1, "you", "hello"), stored(2, "brindle", "Hello!")];

  it.each([
    {
      what: "the reply the channel could not carry is missed; the live question is not",
      local: [...before, live("you", "what is blocked")],
      page: [...before, stored(3, "you", "what is blocked"), stored(4, "brindle", "Nothing.")],
      missed: ["Nothing."],
      recovery: "answered",
    },
    {
      what: "a spoken question whose transcript never arrived comes back with its reply",
      local: before,
      page: [...before, stored(3, "you", "file it"), stored(4, "brindle", "Filed.")],
      missed: ["file it", "Filed."],
      recovery: "answered",
    },
    {
      what: "a question the backend holds without a reply is still in hand",
      local: [...before, live("you", "what is blocked")],
      page: [...before, stored(3, "you", "what is blocked")],
      missed: [],
      recovery: "inHand",
    },
    {
      what: "a question that never reached the backend is lost, and so is nothing else",
      local: [...before, live("you", "ship it"), live("brindle", "Shipped."), live("you", "again")],
      page: [...before, stored(3, "you", "ship it"), stored(4, "brindle", "Shipped.")],
      missed: [],
      recovery: "lost",
    },
    {
      what: "turns older than the newest known one are never missed",
      local: [stored(5, "brindle", "latest")],
      page: [stored(4, "you", "older"), stored(5, "brindle", "latest")],
      missed: [],
      recovery: "lost",
    },
  ] as const)("$what", ({ local, page, missed, recovery }) => {
    const found = missedTurns(local, page);
    expect(found.map((t) => t.text)).toEqual(missed);
    expect(recoveryOf(found, page)).toBe(recovery);
  });
});
