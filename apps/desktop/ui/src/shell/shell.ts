// What the desktop shell gives the page. The shell defines its marker on the
// global object of every page it hosts; in an ordinary browser it is absent.

export interface BrindleShell {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __BRINDLE_SHELL__?: BrindleShell;
    __BRINDLE_UPDATE__?: unknown;
  }
}

export function insideShell(): boolean {
  return typeof window !== "undefined" && window.__BRINDLE_SHELL__ != null;
}

/** The version of an installed update that the shell announced, if any. */
export function installedUpdate(): string | null {
  const value = window.__BRINDLE_UPDATE__;
  return typeof value === "string" && value !== "" ? value : null;
}
