// One diagram: the source is drawn to SVG by the diagram library (loaded on
// first use); a diagram that cannot be drawn keeps its source on screen under
// a short explanation, so nothing the author wrote disappears.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { log } from "../api/log";
import { diagramId, fixSvgWidth, loadMermaid } from "./loader";

export const DIAGRAM_FAILED = "This diagram could not be drawn.";

type State = { source: string } & (
  { kind: "drawing" } | { kind: "drawn"; svg: string } | { kind: "failed" }
);

export function Diagram({ source }: { source: string }) {
  const [drawn, setState] = useState<State>({ source, kind: "drawing" });
  // A new source is drawing until its own answer comes.
  const state: State = drawn.source === source ? drawn : { source, kind: "drawing" };
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    const id = diagramId();
    loadMermaid()
      .then((library) => library.render(id, source))
      .then(
        ({ svg }) => {
          if (live) setState({ source, kind: "drawn", svg });
        },
        (error: unknown) => {
          // The library leaves its scratch element behind when a diagram fails.
          document.getElementById(`d${id}`)?.remove();
          document.getElementById(id)?.remove();
          log.warn("markdown", "diagram failed", { error: String(error) });
          if (live) setState({ source, kind: "failed" });
        },
      );
    return () => {
      live = false;
    };
  }, [source]);

  // Before paint, so the diagram never shows at the library's width first.
  useLayoutEffect(() => {
    const svg = box.current?.querySelector("svg");
    if (svg) fixSvgWidth(svg);
  }, [drawn]);

  if (state.kind === "failed") {
    return (
      <div className="b-md-diagram-failed">
        <div className="b-md-diagram-note">{DIAGRAM_FAILED}</div>
        <pre>
          <code>{source}</code>
        </pre>
      </div>
    );
  }
  if (state.kind === "drawing") {
    return (
      <div className="b-md-diagram b-md-diagram-drawing" aria-busy="true">
        drawing diagram…
      </div>
    );
  }
  // The library's strict mode sanitises the SVG it returns; the source never
  // reaches the page as markup any other way.
  return (
    <div
      ref={box}
      className="b-md-diagram"
      data-diagram="drawn"
      dangerouslySetInnerHTML={{ __html: state.svg }}
    />
  );
}
