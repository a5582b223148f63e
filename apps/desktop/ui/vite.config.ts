import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The board is served from the root of two origins: the shell's own scheme
// (brindle://localhost/) and the backend's address for browsers. Both load
// "/index.html" for every client-side route, so assets use absolute paths.
export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  publicDir: "public",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The main chunk is large by nature (React and Ant Design); the diagram
    // renderer is split off on demand, so the warning would only be noise.
    chunkSizeWarningLimit: 4000,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
  },
});
