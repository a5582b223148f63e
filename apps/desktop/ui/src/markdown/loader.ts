// The diagram library is large (its diagrams, layout engines and maths
// typesetting come to several megabytes), so it is loaded the first time a
// diagram is drawn, into chunks of its own, and configured once. A failed
// load is forgotten, so the next diagram tries again (a flaky network, a
// backend restarting under the page).

import type { Mermaid } from "mermaid";

/** What a diagram needs from the library. */
export type DiagramLibrary = Pick<Mermaid, "initialize" | "render">;

export const MERMAID_CONFIG = {
  startOnLoad: false,
  theme: "dark",
  securityLevel: "strict",
  // A failed diagram is explained by the board; the library's own error
  // picture would be drawn into the page outside the diagram's box.
  suppressErrorRendering: true,
  themeVariables: { edgeLabelBackground: "#1f1f1f" },
} as const;

export function createLoader(importer: () => Promise<DiagramLibrary>) {
  let pending: Promise<DiagramLibrary> | null = null;
  return function load(): Promise<DiagramLibrary> {
    if (pending === null) {
      pending = importer().then(
        (library) => {
          library.initialize(MERMAID_CONFIG);
          return library;
        },
        (error: unknown) => {
          pending = null;
          throw error;
        },
      );
    }
    return pending;
  };
}

export const loadMermaid = createLoader(async () => (await import("mermaid")).default);

let counter = 0;
/** A document-wide unique element id for one rendering. */
export function diagramId(): string {
  counter += 1;
  return `brindle-diagram-${counter}`;
}

/**
 * The library answers width="100%" with an inline max-width of the drawing's
 * natural size; the diagram is drawn at that size instead, and a wide one
 * scrolls inside its box rather than shrinking to illegibility.
 */
export function fixSvgWidth(svg: SVGSVGElement): void {
  if (svg.getAttribute("width") !== "100%") return;
  const match = /max-width:\s*([\d.]+)px/.exec(svg.getAttribute("style") ?? "");
  if (!match) return;
  svg.setAttribute("width", match[1]);
  svg.style.maxWidth = "none";
}
