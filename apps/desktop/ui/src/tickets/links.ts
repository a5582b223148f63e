// Links that come from the API are opened only when they are web addresses:
// a "javascript:" or "data:" URL stored in a ticket must not run in the page.

export function safeWebUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

/** The PR address to open: its "/changes" page while the ticket is in review. */
export function prLink(prUrl: string | null | undefined, status: string): string | null {
  const safe = safeWebUrl(prUrl);
  if (safe === null) return null;
  return status === "in_review" ? `${safe.replace(/\/+$/, "")}/changes` : safe;
}
