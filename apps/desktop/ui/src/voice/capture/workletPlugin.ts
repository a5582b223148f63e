// A build step for the audio-worklet processor. Importing a module with the
// suffix "?worklet-source" gives its code, bundled on its own into one
// self-contained script, as a string; the page then loads that string from an
// in-memory script (a Blob URL). A worklet cannot import the page's chunks,
// and the shell's own URL scheme is no place to fetch a module from, so the
// processor travels inside the page's code instead.

import { build, type Plugin, type Rolldown } from "vite";

const SUFFIX = "?worklet-source";
const PREFIX = "\0worklet-source:";

export function workletSource(): Plugin {
  return {
    name: "brindle-worklet-source",
    enforce: "pre",
    async resolveId(source, importer) {
      if (!source.endsWith(SUFFIX)) return null;
      const resolved = await this.resolve(source.slice(0, -SUFFIX.length), importer);
      return resolved ? PREFIX + resolved.id : null;
    },
    async load(id) {
      if (!id.startsWith(PREFIX)) return null;
      const entry = id.slice(PREFIX.length);
      const result = await build({
        configFile: false,
        logLevel: "warn",
        build: {
          write: false,
          minify: true,
          emptyOutDir: false,
          lib: { entry, formats: ["es"], fileName: "brindle-vad" },
        },
      });
      const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
      const chunk = outputs[0].output.find((o) => o.type === "chunk");
      if (!chunk) throw new Error(`no code was built from ${entry}`);
      for (const module of chunk.moduleIds) this.addWatchFile(module);
      return `export default ${JSON.stringify(chunk.code)};`;
    },
  };
}
