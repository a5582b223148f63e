// The ticket drawer's frame: it opens over any ticket screen for the ticket in
// the route, titled with the ticket, and closes through the router so that the
// browser's back button and the close button agree. The ticket's details are
// filled in by a later version of the board.

import { Drawer, Tag, Typography } from "antd";
import { statusMeta, type Ticket } from "../tickets/model";

interface Props {
  id: number | null;
  ticket: Ticket | undefined;
  narrow: boolean;
  onClose: () => void;
}

export function TicketDrawer({ id, ticket, narrow, onClose }: Props) {
  const meta = ticket ? statusMeta(ticket.status) : null;
  return (
    <Drawer
      open={id !== null}
      onClose={onClose}
      size={narrow ? "100%" : 720}
      destroyOnHidden
      rootClassName="brindle-ticket-drawer"
      title={
        id === null ? null : (
          <span style={{ display: "inline-flex", gap: 8, alignItems: "center", minWidth: 0 }}>
            <span style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}>
              {ticket ? `#${id} ${ticket.title}` : `#${id}`}
            </span>
            {meta && <Tag color={meta.color}>{meta.label}</Tag>}
          </span>
        )
      }
    >
      {ticket && (
        <Typography.Paragraph type="secondary" style={{ overflowWrap: "anywhere" }}>
          {ticket.repo_path}
        </Typography.Paragraph>
      )}
    </Drawer>
  );
}
