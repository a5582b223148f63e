import { expect, it } from "vitest";
import { ticket } from "../test/fixtures";
import type { Ticket } from "../tickets/model";
import { rebaseTexts } from "./RebaseBanner";

it.each<[Partial<Ticket>[], string | null, string | null]>([
  [[], null, null],
  [
    [{ id: 3, pending_run_kind: "rebase" }],
    "Resolving merge conflicts on #3 — main moved since this branch was cut.",
    null,
  ],
  [
    [
      { id: 3, pending_run_kind: "rebase" },
      { id: 5, last_run_kind: "rebase", status: "in_progress" },
    ],
    "Resolving merge conflicts on 2 tickets (#3, #5).",
    null,
  ],
  [
    [{ id: 8, last_run_kind: "rebase", status: "blocked" }],
    null,
    "#8 needs manual conflict resolution.",
  ],
  [
    [
      { id: 8, last_run_kind: "rebase", status: "blocked" },
      { id: 9, last_run_kind: "rebase", status: "blocked" },
    ],
    null,
    "2 tickets (#8, #9) need manual conflict resolution.",
  ],
])("rebase banner for %j", (list, active, failed) => {
  expect(rebaseTexts(list.map((o) => ticket(o)))).toEqual({ active, failed });
});
