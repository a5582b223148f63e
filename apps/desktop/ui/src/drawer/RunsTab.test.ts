import { describe, expect, it } from "vitest";
import type { Run } from "../api/types";
import { runTitle } from "./RunsTab";

describe("a run's heading", () => {
  it("gives its start in the user's own time, as the drawer's other times are", () => {
    const run = { id: 3, kind: "work", status: "failed", started_at: "2027-01-03 03:36:46" } as Run;
    const local = new Date(Date.UTC(2027, 0, 3, 3, 36, 46)).toLocaleString();
    expect(runTitle(run)).toBe(`run 3 · work · failed · ${local}`);
  });
});
