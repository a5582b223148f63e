// A build step for Ant Design's styles. Importing "virtual:antd-styles.css"
// gives the style sheet of every component the board uses (styleSheet.ts),
// drawn once in Node in the board's own theme and written out the way a
// server-rendered page would carry it. The page runs Ant Design with zero
// runtime (theme.ts) and reads these rules instead of generating them.

import type { Plugin } from "vite";

const ID = "virtual:antd-styles.css";
const RESOLVED = "\0antd-styles.css";

export function antdStyles(): Plugin {
  let sheet: Promise<string> | null = null;
  return {
    name: "brindle-antd-styles",
    resolveId: (source) => (source === ID ? RESOLVED : null),
    load(id) {
      if (id !== RESOLVED) return null;
      sheet ??= drawSheet();
      return sheet;
    },
  };
}

async function drawSheet(): Promise<string> {
  const [{ createElement: h }, { renderToString }, cssinjs, { ConfigProvider }] = await Promise.all(
    [import("react"), import("react-dom/server"), import("@ant-design/cssinjs"), import("antd")],
  );
  const [{ boardTheme, CSS_VAR_KEY }, { STYLED }] = await Promise.all([
    import("./theme.ts"),
    import("./styleSheet.ts"),
  ]);
  const cache = cssinjs.createCache();
  // The same theme, with the runtime on, so that each component registers its styles.
  const theme = { ...boardTheme, zeroRuntime: false };
  let sheet = "";
  // One component at a time, each written after those it contains (see styleSheet.ts).
  for (const [, draw, only] of STYLED) {
    renderToString(h(cssinjs.StyleProvider, { cache }, h(ConfigProvider, { theme }, ...draw())));
    const types: ("token" | "cssVar" | "style")[] =
      only === "variables" ? ["token", "cssVar"] : ["token", "cssVar", "style"];
    sheet += cssinjs.extractStyle(cache, { plain: true, once: true, types });
    // Rules of a component drawn for its variables only are dropped.
    cssinjs.extractStyle(cache, { plain: true, once: true, types: ["style"] });
  }
  // Left out: the map of cached paths that a server-rendered page hands to
  // the runtime, and the variables of the theme that the pop-up panels draw
  // under (no motion), which hang on a class no element of the page has.
  const ours = CSS_VAR_KEY.replace(/^css-var-/, "");
  const foreign = new RegExp(String.raw`\.css-var-(?!${ours}[^\w-])[\w-]+[^{}]*\{[^{}]*\}`, "g");
  return sheet.replace(/\.data-ant-cssinjs-cache-path\{[^{}]*\}/g, "").replace(foreign, "");
}
