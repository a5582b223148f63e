// One ticket on the board: its title, tags, and the controls that change it
// without opening the drawer. The card body is memoised on the ticket object;
// the frame keeps unchanged tickets as the same objects across polls, so a
// refresh that brings nothing new does not re-render a single card.

import { LoadingOutlined } from "@ant-design/icons";
import { App, Dropdown, Tag, Tooltip, type MenuProps } from "antd";
import { memo, type CSSProperties, type ReactNode, type SyntheticEvent } from "react";
import { errorText, patchTicket } from "../api/client";
import { CancelControl } from "../tickets/CancelControl";
import { prLink } from "../tickets/links";
import {
  PRIORITIES,
  allowedMoves,
  isStatus,
  moveLabel,
  priorityOf,
  rebaseState,
  repoName,
  typeColor,
  type Ticket,
} from "../tickets/model";

const MAX_TAGS = 3;

const cardStyle: CSSProperties = {
  background: "#1f1f1f",
  border: "1px solid #303030",
  borderRadius: 6,
  padding: "8px 10px",
  cursor: "pointer",
  userSelect: "none",
};

const titleStyle: CSSProperties = {
  fontWeight: 600,
  color: "rgba(255, 255, 255, 0.88)",
  overflowWrap: "anywhere",
  display: "-webkit-box",
  WebkitLineClamp: 4,
  WebkitBoxOrient: "vertical",
  overflow: "hidden",
  marginBottom: 6,
};

const rowStyle: CSSProperties = { display: "flex", flexWrap: "wrap", gap: 4, rowGap: 4 };

// Controls on the card must neither open the drawer nor start a drag. Their
// menus render in portals, whose events still bubble through React's tree,
// so stopping them here covers the menus too.
const stop = (event: SyntheticEvent) => event.stopPropagation();

function Control({ children }: { children: ReactNode }) {
  return (
    <span onClick={stop} onPointerDown={stop} onKeyDown={stop} style={{ display: "inline-flex" }}>
      {children}
    </span>
  );
}

export function blockedByText(ids: number[]): { label: string; tooltip: string } {
  const list = ids.map((id) => `#${id}`).join(", ");
  return {
    label: ids.length === 1 ? `blocked by #${ids[0]}` : `blocked by ${ids.length}`,
    tooltip: `Won't be picked up until ${list} ${ids.length === 1 ? "is" : "are"} in review or done`,
  };
}

interface Props {
  ticket: Ticket;
  onSelect: (id: number) => void;
  onChanged: () => void;
  style?: CSSProperties;
}

export const TicketCard = memo(function TicketCard({ ticket, onSelect, onChanged, style }: Props) {
  const { message } = App.useApp();
  const tags = Array.isArray(ticket.tags) ? ticket.tags : [];
  const priority = priorityOf(ticket.priority);
  const rebase = rebaseState(ticket);
  const blockedBy = Array.isArray(ticket.blocked_by) ? ticket.blocked_by : [];
  const pr = prLink(ticket.pr_url, ticket.status);
  const moves = isStatus(ticket.status) ? allowedMoves(ticket.status) : [];

  const fail = (error: unknown) => void message.error(errorText(error));
  const patch = async (change: Partial<Ticket>) => {
    try {
      await patchTicket(ticket.id, change);
      onChanged();
    } catch (error) {
      fail(error);
    }
  };

  const priorityMenu: MenuProps = {
    items: PRIORITIES.map((p) => ({ key: String(p.value), label: p.label })),
    selectable: true,
    selectedKeys: [String(priority.value)],
    onClick: ({ key }) => void patch({ priority: Number(key) }),
  };
  const moveMenu: MenuProps = {
    items: moves.map((to) => ({
      key: to,
      label: isStatus(ticket.status) ? moveLabel(ticket.status, to) : to,
    })),
    onClick: ({ key }) => void patch({ status: key as Ticket["status"] }),
  };

  return (
    <div
      className="brindle-card"
      style={{ ...cardStyle, ...style }}
      onClick={() => onSelect(ticket.id)}
      data-ticket={ticket.id}
    >
      <div style={titleStyle} title={ticket.title}>
        #{ticket.id} {ticket.title}
      </div>
      {tags.length > 0 && (
        <div style={{ ...rowStyle, marginBottom: 6 }}>
          {tags.slice(0, MAX_TAGS).map((tag) => (
            <Tag key={tag} style={{ marginInlineEnd: 0 }}>
              {tag}
            </Tag>
          ))}
          {tags.length > MAX_TAGS && (
            <Tooltip title={tags.join(", ")}>
              <Tag style={{ marginInlineEnd: 0 }}>+{tags.length - MAX_TAGS}</Tag>
            </Tooltip>
          )}
        </div>
      )}
      <div style={rowStyle}>
        {ticket.repo_path && (
          <Tooltip title={ticket.repo_path}>
            <Tag style={{ marginInlineEnd: 0 }}>{repoName(ticket.repo_path)}</Tag>
          </Tooltip>
        )}
        {ticket.type && (
          <Tag color={typeColor(ticket.type)} style={{ marginInlineEnd: 0 }}>
            {ticket.type}
          </Tag>
        )}
        <Control>
          <Dropdown menu={priorityMenu} trigger={["click"]}>
            <Tag
              color={priority.color}
              className="brindle-clickable"
              style={{ marginInlineEnd: 0 }}
            >
              {priority.label} ▾
            </Tag>
          </Dropdown>
        </Control>
        {ticket.agent && <Tag style={{ marginInlineEnd: 0 }}>{ticket.agent}</Tag>}
        {typeof ticket.params?.model === "string" && ticket.params.model !== "" && (
          <Tag style={{ marginInlineEnd: 0 }}>{ticket.params.model}</Tag>
        )}
        {rebase === "active" && (
          <Tag icon={<LoadingOutlined />} color="processing" style={{ marginInlineEnd: 0 }}>
            rebasing
          </Tag>
        )}
        {rebase === "failed" && (
          <Tag color="error" style={{ marginInlineEnd: 0 }}>
            needs rebase
          </Tag>
        )}
        {blockedBy.length > 0 && <BlockedBy ids={blockedBy} />}
        {pr && (
          <Control>
            <Tag color="cyan" style={{ marginInlineEnd: 0 }}>
              <a href={pr} target="_blank" rel="noopener noreferrer">
                PR
              </a>
            </Tag>
          </Control>
        )}
        {moves.length > 0 && (
          <Control>
            <Dropdown menu={moveMenu} trigger={["click"]}>
              <Tag className="brindle-clickable" style={{ marginInlineEnd: 0 }}>
                move ▾
              </Tag>
            </Dropdown>
          </Control>
        )}
        <Control>
          <CancelControl ticket={ticket} variant="tag" onDone={onChanged} onError={fail} />
        </Control>
      </div>
    </div>
  );
});

function BlockedBy({ ids }: { ids: number[] }) {
  const { label, tooltip } = blockedByText(ids);
  return (
    <Tooltip title={tooltip}>
      <Tag color="orange" style={{ marginInlineEnd: 0 }}>
        {label}
      </Tag>
    </Tooltip>
  );
}
