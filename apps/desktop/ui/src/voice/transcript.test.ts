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
      question: "t-what is blocked",
      missed: ["Nothing."],
      recovery: "answered",
    },
    {
      what: "a spoken question whose transcript never arrived comes back with its reply",
      local: before,
      page: [...before, stored(3, "you", "file it"), stored(4, "brindle", "Filed.")],
      question: null,
      missed: ["file it", "Filed."],
      recovery: "answered",
    },
    {
      what: "a question the backend holds without a reply is still in hand",
      local: [...before, live("you", "what is blocked")],
      page: [...before, stored(3, "you", "what is blocked")],
      question: "t-what is blocked",
      missed: [],
      recovery: "inHand",
    },
    {
      what: "a spoken question the backend holds without a reply is still in hand",
      local: before,
      page: [...before, stored(3, "you", "file it")],
      question: null,
      missed: ["file it"],
      recovery: "inHand",
    },
    {
      what: "an earlier question left unanswered is not the one in hand",
      local: [...before, stored(3, "you", "what is in review"), live("you", "what is blocked")],
      page: [...before, stored(3, "you", "what is in review")],
      question: "t-what is blocked",
      missed: [],
      recovery: "lost",
    },
    {
      what: "a question that never reached the backend is lost, and so is nothing else",
      local: [...before, live("you", "ship it"), live("brindle", "Shipped."), live("you", "again")],
      page: [...before, stored(3, "you", "ship it"), stored(4, "brindle", "Shipped.")],
      question: "t-again",
      missed: [],
      recovery: "lost",
    },
    {
      what: "turns older than the newest known one are never missed",
      local: [stored(5, "brindle", "latest")],
      page: [stored(4, "you", "older"), stored(5, "brindle", "latest")],
      question: null,
      missed: [],
      recovery: "lost",
    },
  ] as const)("$what", ({ local, page, question, missed, recovery }) => {
    expect(missedTurns(local, page).map((t) => t.text)).toEqual(missed);
    expect(recoveryOf(local, page, question)).toBe(recovery);
  });
});
