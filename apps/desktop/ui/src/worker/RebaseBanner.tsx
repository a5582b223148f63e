// Tells the user when the worker is resolving merge conflicts after main
// moved, and which tickets need a person to resolve them.

import { LoadingOutlined } from "@ant-design/icons";
import { Alert, Space } from "antd";
import { rebaseState, type Ticket } from "../tickets/model";

const ids = (list: Ticket[]) => list.map((t) => `#${t.id}`).join(", ");

export function rebaseTexts(tickets: Ticket[]): { active: string | null; failed: string | null } {
  const active = tickets.filter((t) => rebaseState(t) === "active");
  const failed = tickets.filter((t) => rebaseState(t) === "failed");
  return {
    active:
      active.length === 0
        ? null
        : active.length === 1
          ? `Resolving merge conflicts on #${active[0].id} — main moved since this branch was cut.`
          : `Resolving merge conflicts on ${active.length} tickets (${ids(active)}).`,
    failed:
      failed.length === 0
        ? null
        : failed.length === 1
          ? `#${failed[0].id} needs manual conflict resolution.`
          : `${failed.length} tickets (${ids(failed)}) need manual conflict resolution.`,
  };
}

export function RebaseBanner({ tickets }: { tickets: Ticket[] }) {
  const { active, failed } = rebaseTexts(tickets);
  if (!active && !failed) return null;
  return (
    <Space orientation="vertical" style={{ width: "100%", marginBottom: 12 }} size={8}>
      {active && <Alert type="info" showIcon icon={<LoadingOutlined />} title={active} />}
      {failed && <Alert type="warning" showIcon title={failed} />}
    </Space>
  );
}
