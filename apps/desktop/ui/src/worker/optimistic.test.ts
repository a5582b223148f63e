import { describe, expect, it } from "vitest";
import { ticket } from "../test/fixtures";
import { applyMoves, pruneMoves } from "./optimistic";

describe("pending moves", () => {
  const list = [ticket({ id: 1, status: "ready" }), ticket({ id: 2, status: "in_review" })];

  it("shows a pending move at once and leaves other tickets untouched", () => {
    const shown = applyMoves(list, new Map([[1, "backlog"]]));
    expect(shown.map((t) => t.status)).toEqual(["backlog", "in_review"]);
    expect(shown[1]).toBe(list[1]);
    expect(list[0].status).toBe("ready");
  });

  it("returns the list itself when nothing is pending", () => {
    expect(applyMoves(list, new Map())).toBe(list);
  });

  it.each([
    ["the list shows the move done", [ticket({ id: 1, status: "backlog" })], 0],
    ["the ticket is gone", [], 0],
    ["the list still shows the old status", [ticket({ id: 1, status: "ready" })], 1],
  ])("prunes when %s", (_, fresh, left) => {
    expect(pruneMoves(new Map([[1, "backlog"]]), fresh).size).toBe(left);
  });

  it("keeps the same map when nothing is pruned", () => {
    const moves = new Map([[1, "backlog" as const]]);
    expect(pruneMoves(moves, list)).toBe(moves);
  });
});
