// One ticket on the board: its title, tags, and the controls that change it
// without opening the drawer. The card body is memoised on the ticket object;
// the frame keeps unchanged tickets as the same objects across polls, so a
// refresh that brings nothing new does not re-render a single card.

import { LoadingOutlined } from "@ant-design/icons";
import { App, type MenuProps } from "antd";
import {
  memo,
  useEffect,
  useState,
  type CSSProperties,
  type KeyboardEvent,
  type ReactNode,
  type SyntheticEvent,
} from "react";
import { errorText, patchTicket } from "../api/client";
import { asksBeforeDone, useDoneChoice } from "../review/done";
import { CancelControl } from "../tickets/CancelControl";
import { conflictText, conflictsOf } from "../tickets/conflicts";
import { prLink } from "../tickets/links";
import { elapsedText, localTime } from "../tickets/time";
import { Chip } from "../ui/Chip";
import { LazyDropdown, LazyTooltip } from "../ui/lazy";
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

// Controls on the card must neither open the drawer nor start a drag. Their
// menus render in portals, whose events still bubble through React's tree,
// so stopping them here covers the menus too.
const stop = (event: SyntheticEvent) => event.stopPropagation();

function Control({ children }: { children: ReactNode }) {
  return (
    <span onClick={stop} onPointerDown={stop} onKeyDown={stop} className="b-control">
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

/** Opens the ticket on Enter or Space pressed on the card itself (not on a control). */
export function openOnEnter(id: number, onSelect: (id: number) => void) {
  return (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    onSelect(id);
  };
}

interface Props {
  ticket: Ticket;
  onSelect: (id: number) => void;
  onChanged: () => void;
  style?: CSSProperties;
  /** Whether the card is its own keyboard stop; a draggable wrapper is one already. */
  focusable?: boolean;
}

export const TicketCard = memo(function TicketCard({
  ticket,
  onSelect,
  onChanged,
  style,
  focusable = true,
}: Props) {
  const { message } = App.useApp();
  const tags = Array.isArray(ticket.tags) ? ticket.tags : [];
  const priority = priorityOf(ticket.priority);
  const rebase = rebaseState(ticket);
  const blockedBy = Array.isArray(ticket.blocked_by) ? ticket.blocked_by : [];
  const pr = prLink(ticket.pr_url, ticket.status);
  const moves = isStatus(ticket.status) ? allowedMoves(ticket.status) : [];
  // The run in flight: which agent is at it (the default one when the ticket
  // names none) and for how long.
  const running = ticket.status === "in_progress" ? ticket.current_run : null;
  const conflicts = ticket.status === "in_review" ? conflictsOf(ticket) : [];

  const fail = (error: unknown) => void message.error(errorText(error));
  const patch = async (change: Partial<Ticket>) => {
    try {
      await patchTicket(ticket.id, change);
      onChanged();
    } catch (error) {
      fail(error);
    }
  };

  // Done asks first whether to merge the branch (or points to its pull request).
  const chooseDone = useDoneChoice();
  const move = async (to: Ticket["status"]) => {
    if (to !== "done" || !asksBeforeDone(ticket)) return patch({ status: to });
    const choice = await chooseDone(ticket);
    if (choice === "keep") await patch({ status: "done" });
    else if (choice === "merged") onChanged();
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
    onClick: ({ key }) => void move(key as Ticket["status"]),
  };

  return (
    <div
      className="b-card"
      style={style}
      onClick={() => onSelect(ticket.id)}
      {...(focusable
        ? { tabIndex: 0, role: "button", onKeyDown: openOnEnter(ticket.id, onSelect) }
        : {})}
      data-ticket={ticket.id}
    >
      <div className="b-card-title" title={ticket.title}>
        #{ticket.id} {ticket.title}
      </div>
      {tags.length > 0 && (
        <div className="b-card-row b-card-tags">
          {tags.slice(0, MAX_TAGS).map((tag, i) => (
            <Chip key={`${i}:${tag}`}>{tag}</Chip>
          ))}
          {tags.length > MAX_TAGS && (
            <LazyTooltip title={tags.join(", ")}>
              <Chip>+{tags.length - MAX_TAGS}</Chip>
            </LazyTooltip>
          )}
        </div>
      )}
      <div className="b-card-row">
        {ticket.repo_path && (
          <LazyTooltip title={ticket.repo_path}>
            <Chip>{repoName(ticket.repo_path)}</Chip>
          </LazyTooltip>
        )}
        {ticket.type && <Chip color={typeColor(ticket.type)}>{ticket.type}</Chip>}
        <Control>
          <LazyDropdown menu={priorityMenu}>
            <Chip
              clickable
              color={priority.color}
              style={priority.color ? undefined : { color: priority.text }}
            >
              {priority.label} ▾
            </Chip>
          </LazyDropdown>
        </Control>
        {running ? (
          <>
            {(running.agent || ticket.agent) && <Chip>{running.agent || ticket.agent}</Chip>}
            <Elapsed since={running.started_at} />
          </>
        ) : (
          ticket.agent && <Chip>{ticket.agent}</Chip>
        )}
        {typeof ticket.params?.model === "string" && ticket.params.model !== "" && (
          <Chip>{ticket.params.model}</Chip>
        )}
        {rebase === "active" && (
          <Chip color="processing" icon={<LoadingOutlined />}>
            rebasing
          </Chip>
        )}
        {rebase === "failed" && <Chip color="error">needs rebase</Chip>}
        {blockedBy.length > 0 && <BlockedBy ids={blockedBy} />}
        {conflicts.length > 0 && (
          <LazyTooltip title={conflicts.map(conflictText).join("; ")}>
            <Chip color="error" data-conflicts={conflicts.length}>
              {conflictText(conflicts[0])}
              {conflicts.length > 1 ? ` +${conflicts.length - 1}` : ""}
            </Chip>
          </LazyTooltip>
        )}
        {pr && (
          <Control>
            <Chip color="cyan">
              <a href={pr} target="_blank" rel="noopener noreferrer">
                PR
              </a>
            </Chip>
          </Control>
        )}
        {moves.length > 0 && (
          <Control>
            <LazyDropdown menu={moveMenu}>
              <Chip clickable>move ▾</Chip>
            </LazyDropdown>
          </Control>
        )}
        <Control>
          <CancelControl ticket={ticket} variant="tag" onDone={onChanged} onError={fail} />
        </Control>
      </div>
    </div>
  );
});

/** How often a running card's clock moves on. */
const ELAPSED_TICK_MS = 1_000;

/** A run's running time, moving on by itself; only this chip re-renders. */
function Elapsed({ since }: { since: string }) {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ELAPSED_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <span title={`running since ${localTime(since)}`} data-elapsed>
      <Chip color="processing">running {elapsedText(since, now)}</Chip>
    </span>
  );
}

function BlockedBy({ ids }: { ids: number[] }) {
  const { label, tooltip } = blockedByText(ids);
  return (
    <LazyTooltip title={tooltip}>
      <Chip color="orange">{label}</Chip>
    </LazyTooltip>
  );
}
