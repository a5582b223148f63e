import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { STYLED, UNSTYLED } from "./styleSheet";

const SRC = join(import.meta.dirname, "..");

/** Every name the board's own code imports from "antd" (types aside). */
function antdImports(): Map<string, string> {
  const names = new Map<string, string>();
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
        const text = readFileSync(path, "utf8");
        for (const [, list] of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*"antd"/g)) {
          for (const part of list.split(",")) {
            const name = part
              .trim()
              .split(/\s+as\s+/)[0]
              .trim();
            if (name && !name.startsWith("type ")) names.set(name, path.slice(SRC.length + 1));
          }
        }
      }
    }
  };
  walk(SRC);
  return names;
}

describe("the static style sheet", () => {
  it("draws every Ant Design component the board imports", () => {
    const drawn = new Set<string>([...STYLED.map(([name]) => name), ...UNSTYLED]);
    const missing = [...antdImports()].filter(([name]) => !drawn.has(name));
    expect(missing).toEqual([]);
  });

  it("draws each component's rules once", () => {
    const names = STYLED.filter(([, , only]) => only === undefined).map(([name]) => name);
    expect(new Set(names).size).toBe(names.length);
  });
});
