// What a ticket's branch does not merge cleanly with, as its card and its
// facts say it: "conflicts with #12 in src/app.py", or with the base branch
// ("conflicts with main in README.md").

import type { Conflict, Ticket } from "./model";

/** The ticket's conflicts, read defensively: anything malformed is left out. */
export function conflictsOf(ticket: Pick<Ticket, "conflicts">): Conflict[] {
  const list: unknown = ticket.conflicts;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (c): c is Conflict =>
      c !== null &&
      typeof c === "object" &&
      (typeof c.ticket === "number" || c.ticket === null) &&
      typeof c.ref === "string" &&
      Array.isArray(c.files),
  );
}

/** "conflicts with #12 in src/app.py", "… in src/app.py and 2 more files". */
export function conflictText(conflict: Conflict): string {
  const other = conflict.ticket !== null ? `#${conflict.ticket}` : conflict.ref;
  const files = conflict.files.filter((f): f is string => typeof f === "string");
  if (files.length === 0) return `conflicts with ${other}`;
  const more = files.length - 1;
  return `conflicts with ${other} in ${files[0]}${more ? ` and ${more} more ${more === 1 ? "file" : "files"}` : ""}`;
}
