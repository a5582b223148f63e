// Fills resources/ with what the shell hands to the backend: the backend wheel under
// wheel/ and the board's build under dist/. Run from apps/desktop/.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const desktop = join(dirname(fileURLToPath(import.meta.url)), "..");
const root = join(desktop, "..", "..");
const resources = join(desktop, "resources");
const python = process.env.PYTHON ?? "/usr/bin/python3";

mkdirSync(resources, { recursive: true });
rmSync(join(resources, "wheel"), { recursive: true, force: true });
execFileSync(python, [join(root, "backend", "build_wheel.py"), join(resources, "wheel")], {
  stdio: "inherit",
});

const dist = join(desktop, "ui", "dist");
rmSync(join(resources, "dist"), { recursive: true, force: true });
if (existsSync(dist)) {
  cpSync(dist, join(resources, "dist"), { recursive: true });
} else {
  console.warn(`resources: no board build in ${dist}; run the ui build first`);
}
