// Where a pairing code points: the link a phone opens and the base it is on.

import { apiBase } from "../../api/base";

export interface PairOffer {
  code: string;
  expiresAt: number;
  publicUrl: string;
  /** This computer's address on the local network, while phones there are let in. */
  lanUrl: string;
  pairUrl: string;
}

const str = (value: unknown) => (typeof value === "string" ? value : "");

/** Reads the API's offer; a missing or unreadable expiry counts as expired. */
export function readOffer(answer: unknown): PairOffer | null {
  const o = (answer ?? {}) as Record<string, unknown>;
  const code = str(o.code);
  if (!code) return null;
  const expiresAt = Date.parse(str(o.expires_at));
  return {
    code,
    expiresAt: Number.isNaN(expiresAt) ? 0 : expiresAt,
    publicUrl: str(o.public_url).replace(/\/+$/, ""),
    lanUrl: str(o.lan_url).replace(/\/+$/, ""),
    pairUrl: str(o.pair_url),
  };
}

/**
 * The base is the public address, else this computer's local-network
 * address, else the API base, else this page's origin; the link is the
 * API's own, else "{base}/pair?code={code}".
 */
export function pairLink(offer: PairOffer, origin = window.location.origin) {
  const base = offer.publicUrl || offer.lanUrl || apiBase() || origin;
  const link = offer.pairUrl || `${base}/pair?code=${encodeURIComponent(offer.code)}`;
  return { base, link };
}

/** A device's last-seen time ("YYYY-MM-DD HH:MM:SS" in UTC) in local time. */
export function localTime(utc: unknown): string | null {
  if (typeof utc !== "string" || utc === "") return null;
  const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?$/.test(utc)
    ? `${utc.replace(" ", "T")}Z`
    : utc;
  const moment = new Date(iso);
  return Number.isNaN(moment.getTime()) ? null : moment.toLocaleString();
}

/** Whether an address is this computer's loopback, which no phone can reach. */
export function isLoopback(base: string): boolean {
  try {
    const host = new URL(base).hostname.replace(/^\[|\]$/g, "");
    return host === "localhost" || host === "::1" || /^127\./.test(host);
  } catch {
    return false;
  }
}
