// The Changes tab's content for the drawer: the diff viewer, the highlighter
// and their styles are a chunk of their own, fetched the first time the tab is
// opened (the drawer draws a tab's content only once it is chosen). The diff
// is asked for at the same moment, so the two arrive together. The chunk is
// awaited by hand rather than through Suspense, which would hold back the
// revealed tab for a further 300 ms.

import { Alert, Button, Spin } from "antd";
import { useEffect, useState } from "react";
import { prefetchChanges } from "./api";
import type { ChangesTabProps } from "./ChangesTab";

type Module = typeof import("./ChangesTab");
let loaded: Module | null = null;

export function LazyChangesTab(props: ChangesTabProps) {
  const [module, setModule] = useState<Module | null>(loaded);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const id = props.ticket.id;

  useEffect(() => {
    if (loaded === null) prefetchChanges(id);
  }, [id]);

  useEffect(() => {
    if (module !== null) return;
    let live = true;
    import("./ChangesTab").then(
      (m) => {
        loaded = m;
        if (live) setModule(m);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [module, attempt]);

  if (module !== null) return <module.default {...props} />;
  if (failed) {
    return (
      <Alert
        type="warning"
        showIcon
        title="The Changes tab could not be loaded"
        action={
          <Button
            size="small"
            onClick={() => {
              setFailed(false);
              setAttempt((n) => n + 1);
            }}
          >
            Try again
          </Button>
        }
      />
    );
  }
  return (
    <div style={{ display: "flex", justifyContent: "center", padding: 48 }}>
      <Spin />
    </div>
  );
}
