// The backend's checks as the setup screen reads them. A blocker is a
// required check that fails; the frame's banner uses the same rule.

import type { Blocker } from "../../api/types";

export type CheckState = "ok" | "warn" | "fail";

export interface Check {
  id: string;
  title: string;
  detail: string;
  state: CheckState;
  kind: "must" | "should";
  approximate: boolean;
  children: Check[];
  /** A command that installs what is missing, to copy ("" when there is none). */
  install: string;
  /** A page that describes what is missing ("" when there is none). */
  link: string;
}

export interface PreflightReport {
  checks: Check[];
  workingDir: string;
  workingDirInput: string;
  repos: string[];
}

const str = (value: unknown) => (typeof value === "string" ? value : "");

/** One check from the API; anything malformed reads as a failing one. */
export function readCheck(raw: unknown): Check {
  const o = (raw ?? {}) as Record<string, unknown>;
  const state = o.state === "ok" || o.state === "warn" ? o.state : "fail";
  return {
    id: str(o.id),
    title: str(o.title) || str(o.id),
    detail: str(o.detail),
    state,
    kind: o.kind === "should" ? "should" : "must",
    approximate: o.approximate === true,
    children: Array.isArray(o.children) ? o.children.map(readCheck) : [],
    install: str(o.install),
    link: /^https:\/\//.test(str(o.link)) ? str(o.link) : "",
  };
}

export function readChecks(raw: unknown): Check[] {
  const list = (raw as { checks?: unknown } | null)?.checks;
  return Array.isArray(list) ? list.map(readCheck) : [];
}

export function readReport(raw: unknown): PreflightReport {
  const o = (raw ?? {}) as Record<string, unknown>;
  return {
    checks: readChecks(raw),
    workingDir: str(o.working_dir),
    workingDirInput: str(o.working_dir_input),
    repos: Array.isArray(o.repos) ? o.repos.filter((r): r is string => typeof r === "string") : [],
  };
}

/** The required checks that fail, nested ones included. */
export function blockersOf(checks: Check[]): Blocker[] {
  const out: Blocker[] = [];
  const visit = (list: Check[]) => {
    for (const c of list) {
      if (c.kind === "must" && c.state === "fail") out.push({ ...c });
      visit(c.children);
    }
  };
  visit(checks);
  return out;
}
