import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { execFileSync } from "node:child_process";
import { antdStyles } from "./src/frame/antdStylesPlugin.ts";
import { workletSource } from "./src/voice/capture/workletPlugin.ts";

/** The abbreviated commit of the checkout being built, or "dev" outside git. */
function buildCommit(): string {
  try {
    const out = execFileSync("git", ["rev-parse", "--short", "HEAD"], {
      cwd: import.meta.dirname,
      stdio: ["ignore", "pipe", "ignore"],
    });
    return out.toString().trim() || "dev";
  } catch {
    return "dev";
  }
}

/**
 * Names the board's main code (boot.tsx, loaded by the small first script)
 * in index.html as a module to preload, so that it is fetched beside the
 * first script rather than after it has run.
 */
function preloadBoot(): Plugin {
  return {
    name: "brindle-preload-boot",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle }) {
        const boot = Object.values(bundle ?? {}).find(
          (chunk) => chunk.type === "chunk" && chunk.facadeModuleId?.endsWith("/src/boot.tsx"),
        );
        if (!boot) return [];
        return [
          {
            tag: "link",
            attrs: { rel: "modulepreload", crossorigin: true, href: `/${boot.fileName}` },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

// The board is served from the root of two origins: the shell's own scheme
// (brindle://localhost/) and the backend's address for browsers. Both load
// "/index.html" for every client-side route, so assets use absolute paths.
export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  publicDir: "public",
  // The microphone processor is bundled on its own and inlined as text; Ant
  // Design's styles are drawn at build time into a static sheet.
  plugins: [react(), workletSource(), antdStyles(), preloadBoot()],
  // The setup screen's "Build" line names the commit the board was built from.
  define: { __BUILD_COMMIT__: JSON.stringify(buildCommit()) },
  // `npm run dev` talks to a backend started on its own (BRINDLE_API_PORT, 8710
  // by default) through the dev server, as a browser would talk to its origin.
  server: {
    proxy: {
      "/api": {
        target: `http://127.0.0.1:${process.env.BRINDLE_API_PORT ?? "8710"}`,
        changeOrigin: true,
        ws: true,
      },
    },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The board's main code is large by nature (React and Ant Design); the diagram
    // renderer is split off on demand, so the warning would only be noise.
    chunkSizeWarningLimit: 4000,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
  },
});
