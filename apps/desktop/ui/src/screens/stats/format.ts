// How the stats screen turns the backend's figures into text: durations,
// percentages, turn counts, and timestamps counted by the viewer's own days.

/** The window used when the answer does not say. */
export const DEFAULT_WINDOW_DAYS = 14;
/** A window longer than a year is a mistake on the other side; it is capped. */
const MAX_WINDOW_DAYS = 366;

export interface DayBucket {
  /** The local calendar date, "YYYY-MM-DD". */
  key: string;
  /** A short month and day in the viewer's language, such as "Mar 5". */
  label: string;
  /** The day of the month, shown under the bar. */
  day: number;
  count: number;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** The local calendar date of a moment, "YYYY-MM-DD". */
export function localDay(moment: Date): string {
  return `${moment.getFullYear()}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`;
}

/** A finite number, or null for anything else (missing fields included). */
export function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** The window in days: a positive whole number, else the default. */
export function windowDays(value: unknown): number {
  const days = num(value);
  if (days === null || days < 1) return DEFAULT_WINDOW_DAYS;
  return Math.min(Math.floor(days), MAX_WINDOW_DAYS);
}

/**
 * Counts timestamps by the viewer's local date and returns one bucket for each
 * of the last `days` days up to today, oldest first. Timestamps that do not
 * parse are skipped.
 */
export function dayBuckets(timestamps: unknown, days: number, now = new Date()): DayBucket[] {
  const counts = new Map<string, number>();
  for (const stamp of Array.isArray(timestamps) ? timestamps : []) {
    if (typeof stamp !== "string" && typeof stamp !== "number") continue;
    const moment = new Date(stamp);
    if (Number.isNaN(moment.getTime())) continue;
    const key = localDay(moment);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const labels = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  const buckets: DayBucket[] = [];
  for (let back = days - 1; back >= 0; back--) {
    // Built from the local date parts, so a day with a clock change is still one day.
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    const key = localDay(date);
    buckets.push({
      key,
      label: labels.format(date),
      day: date.getDate(),
      count: counts.get(key) ?? 0,
    });
  }
  return buckets;
}

/** "—" when absent; "{s}s" under a minute; otherwise the two largest units. */
export function durationText(seconds: unknown): string {
  const value = num(seconds);
  if (value === null || value < 0) return "—";
  const total = Math.round(value);
  if (total < 60) return `${total}s`;
  const d = Math.floor(total / 86_400);
  const h = Math.floor((total % 86_400) / 3_600);
  const m = Math.floor((total % 3_600) / 60);
  const s = total % 60;
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m > 0 ? `${h}h ${m}m` : `${h}h`;
  return s > 0 ? `${m}m ${s}s` : `${m}m`;
}

/** A rate from 0 to 1 as a whole percentage. */
export function percentText(rate: number): string {
  return `${Math.round(rate * 100)}%`;
}

/** Turn counts: whole, or with one decimal (a median can fall between two). */
export function turnsText(turns: unknown): string {
  const value = num(turns);
  if (value === null) return "—";
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}

/** "{n} {noun}", the noun in the plural unless n is 1: "1 ticket", "3 tickets". */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}
