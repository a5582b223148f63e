// The API's timestamps are "YYYY-MM-DD HH:MM:SS" in UTC.

export function parseUtc(stamp: string | null | undefined): Date | null {
  if (!stamp) return null;
  const date = new Date(`${stamp.trim().replace(" ", "T")}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** The time in the user's own zone, or "—" when there is none. */
export function localTime(stamp: string | null | undefined): string {
  const date = parseUtc(stamp);
  return date ? date.toLocaleString() : "—";
}

/** Whole seconds "s" under a minute, then "m", "h", "d". */
export function ageText(stamp: string | null | undefined, now = Date.now()): string {
  const date = parseUtc(stamp);
  if (!date) return "—";
  const s = Math.max(0, Math.floor((now - date.getTime()) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

/** How long something has run: "45s", "4m 12s", "1h 3m" — the two largest units. */
export function elapsedText(stamp: string | null | undefined, now = Date.now()): string {
  const date = parseUtc(stamp);
  if (!date) return "—";
  const s = Math.max(0, Math.floor((now - date.getTime()) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3600)}h`;
}
