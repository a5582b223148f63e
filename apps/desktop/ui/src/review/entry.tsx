// The Changes tab's content for the drawer: the diff viewer, the highlighter
// and their styles are a chunk of their own, fetched the first time the tab is
// opened (the drawer draws a tab's content only once it is chosen).

import { Spin } from "antd";
import { lazy, Suspense } from "react";
import type { ChangesTabProps } from "./ChangesTab";

const ChangesTab = lazy(() => import("./ChangesTab"));

export function LazyChangesTab(props: ChangesTabProps) {
  return (
    <Suspense
      fallback={
        <div style={{ display: "flex", justifyContent: "center", padding: 48 }}>
          <Spin />
        </div>
      }
    >
      <ChangesTab {...props} />
    </Suspense>
  );
}
