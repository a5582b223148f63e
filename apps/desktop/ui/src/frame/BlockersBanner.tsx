import { Alert, Typography } from "antd";
import type { Blocker } from "../api/types";

/** The blockers' explanations as one description, joined by single spaces. */
export function blockersText(blockers: Blocker[]): string {
  return blockers
    .map((b) => (typeof b?.detail === "string" ? b.detail : ""))
    .filter((d) => d !== "")
    .join(" ");
}

export function BlockersBanner({
  blockers,
  onClose,
  onOpenSetup,
}: {
  blockers: Blocker[];
  onClose: () => void;
  onOpenSetup: () => void;
}) {
  return (
    <Alert
      type="warning"
      showIcon
      closable={{ onClose }}
      style={{ marginBottom: 12 }}
      title="Brindle cannot run a ticket yet"
      description={
        <>
          {blockersText(blockers)}{" "}
          <Typography.Link
            href="/setup"
            onClick={(event) => {
              event.preventDefault();
              onOpenSetup();
            }}
          >
            Open setup
          </Typography.Link>
        </>
      }
    />
  );
}
