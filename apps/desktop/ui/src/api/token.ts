// The device token lives in local storage under one key. The shell writes it
// on every page load; the settings and pairing screens write it when the user
// saves, clears or pairs. It is read at every request and socket connection.

export const TOKEN_KEY = "brindle.token";

export function getToken(): string {
  try {
    return window.localStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    // Storage can be disabled (private modes, sandboxed frames); that reads as
    // "no token", which sends the user to pairing rather than crashing.
    return "";
  }
}

/** Stores a non-empty token, or removes the key for "". */
export function setToken(token: string): void {
  try {
    if (token) window.localStorage.setItem(TOKEN_KEY, token);
    else window.localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing sensible to do when storage refuses; the next read gives "".
  }
}
