// The drawer's details: the fields a user edits (each saved on its own), the
// instructions, the agent and its run parameters, dependencies with their own
// save, the facts about the ticket's work, and cancel and delete.

import { CopyOutlined } from "@ant-design/icons";
import {
  Button,
  Descriptions,
  Form,
  Input,
  Popconfirm,
  Select,
  Space,
  Tag,
  Tooltip,
  Typography,
} from "antd";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { deleteTicket, setDependencies, tags as loadTags } from "../api/client";
import type { Agent, TagCount, TicketDetail } from "../api/types";
import { Markdown } from "../markdown/Markdown";
import { effortChoices, findAgent, modelChoices } from "../tickets/agents";
import { CancelControl } from "../tickets/CancelControl";
import { conflictText, conflictsOf } from "../tickets/conflicts";
import { agentOptions } from "../tickets/NewTicketDialog";
import { DELETE_CONFIRM, DELETE_REFUSED } from "../tickets/deleteText";
import { safeWebUrl } from "../tickets/links";
import { PRIORITIES, priorityOf, type Ticket } from "../tickets/model";
import { localTime } from "../tickets/time";
import type { DrawerActions, DrawerTabProps } from "./TicketDrawer";
import { FieldOnBlur } from "./FieldOnBlur";

export const SESSION_HELD =
  "This ticket has already run and holds that agent's session. Cancel it to clear the session and send it back to the backlog, then pick another agent.";
export const DEPENDENCY_HELP =
  "This ticket can't move to ready until every one of these has started, and the worker won't pick it up until they're all in review or done. Saved separately from the fields above.";

type Props = DrawerTabProps;

export function DetailsTab({ ticket, tickets, agents, actions, onChanged, onDeleted }: Props) {
  return (
    <Form layout="vertical" component="div" style={{ display: "flex", flexDirection: "column" }}>
      <Form.Item label="Title">
        <FieldOnBlur
          ariaLabel="Title"
          value={ticket.title}
          onSave={(title) => actions.save({ title })}
        />
      </Form.Item>
      <Form.Item label="Repo path">
        <FieldOnBlur
          ariaLabel="Repo path"
          value={ticket.repo_path}
          onSave={(repo_path) => actions.save({ repo_path })}
        />
      </Form.Item>
      <Instructions ticket={ticket} actions={actions} />
      <PriorityAndTags ticket={ticket} actions={actions} />
      <AgentFields ticket={ticket} agents={agents} actions={actions} />
      <Dependencies ticket={ticket} tickets={tickets} actions={actions} onChanged={onChanged} />
      <Facts ticket={ticket} />
      <Space wrap style={{ marginTop: 16 }}>
        <CancelControl
          ticket={ticket}
          variant="button"
          onDone={() => {
            actions.reload();
            onChanged();
          }}
          onError={actions.fail}
        />
        <DeleteButton ticket={ticket} onDeleted={onDeleted} onError={actions.fail} />
      </Space>
    </Form>
  );
}

function Instructions({ ticket, actions }: { ticket: TicketDetail; actions: DrawerActions }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Text typed and not saved is not dropped without asking: the drawer holds
  // every way out of the ticket until the user says to discard it.
  const changed = editing !== null && editing !== (ticket.instructions ?? "");
  const { unsaved } = actions;
  useEffect(() => {
    unsaved(changed);
    return () => unsaved(false);
  }, [changed, unsaved]);
  const save = async () => {
    if (editing === null) return;
    setSaving(true);
    const ok = await actions.save({ instructions: editing }, "instructions saved");
    setSaving(false);
    if (ok) setEditing(null);
  };
  const label = (
    <Space>
      Instructions
      {editing === null && (
        <Button size="small" type="link" onClick={() => setEditing(ticket.instructions ?? "")}>
          Edit
        </Button>
      )}
    </Space>
  );
  return (
    <Form.Item label={label}>
      {editing !== null ? (
        <>
          <Input.TextArea
            aria-label="Instructions"
            rows={16}
            value={editing}
            onChange={(e) => setEditing(e.target.value)}
            style={{ fontFamily: "ui-monospace, monospace", fontSize: 13 }}
          />
          <Space style={{ marginTop: 8 }}>
            <Button type="primary" loading={saving} onClick={() => void save()}>
              Save instructions
            </Button>
            <Button onClick={() => setEditing(null)} disabled={saving}>
              Cancel
            </Button>
          </Space>
        </>
      ) : ticket.instructions?.trim() ? (
        <div className="b-drawer-instructions">
          <Markdown text={ticket.instructions} />
        </div>
      ) : (
        <Typography.Text type="secondary">No instructions</Typography.Text>
      )}
    </Form.Item>
  );
}

function PriorityAndTags({ ticket, actions }: { ticket: TicketDetail; actions: DrawerActions }) {
  const [suggestions, setSuggestions] = useState<TagCount[]>([]);
  useEffect(() => {
    loadTags()
      .then((list) => setSuggestions(Array.isArray(list) ? list : []))
      .catch(() => undefined);
  }, []);
  const tagOptions = useMemo(
    () =>
      suggestions
        .filter((s) => typeof s?.tag === "string")
        .map((s) => ({ value: s.tag, label: `${s.tag} (${s.count})` })),
    [suggestions],
  );
  return (
    <div style={{ display: "grid", gridTemplateColumns: "160px 1fr", gap: 12 }}>
      <Form.Item label="Priority">
        <Select
          aria-label="Priority"
          value={priorityOf(ticket.priority).value}
          options={PRIORITIES.map((p) => ({ value: p.value, label: p.label }))}
          onChange={(priority) => void actions.save({ priority })}
        />
      </Form.Item>
      <Form.Item label="Tags">
        <Select
          aria-label="Tags"
          mode="tags"
          value={ticket.tags}
          tokenSeparators={[","]}
          placeholder="voice, worker, refactor"
          options={tagOptions}
          labelRender={({ value }) => String(value)}
          onChange={(tags: string[]) => void actions.save({ tags })}
        />
      </Form.Item>
    </div>
  );
}

function AgentFields({
  ticket,
  agents,
  actions,
}: {
  ticket: TicketDetail;
  agents: readonly Agent[];
  actions: DrawerActions;
}) {
  const agentName = ticket.agent ?? agents[0]?.name;
  const agent = findAgent(agents, agentName);
  const model = ticket.params?.model ?? agent?.default_model ?? undefined;
  const effort = ticket.params?.effort ?? (agent?.efforts?.length ? agent.default_effort : null);
  const efforts = effortChoices(agent);
  const held = Boolean(ticket.session_id);
  const agentSelect = (
    <Select
      aria-label="Agent"
      value={agentName}
      disabled={held}
      placeholder="No agent available"
      options={agentOptions(agents)}
      onChange={(name: string) => {
        // A new agent starts from its own defaults: the old agent's model
        // would mean nothing to it.
        const next = findAgent(agents, name);
        void actions.save({
          agent: name,
          params: {
            model: next?.default_model ?? undefined,
            effort: next?.efforts?.length ? (next.default_effort ?? undefined) : undefined,
          },
        });
      }}
    />
  );
  return (
    <div
      style={{
        display: "grid",
        gridTemplateColumns: efforts.length ? "1fr 1fr 120px" : "1fr 1fr",
        gap: 12,
      }}
    >
      <Form.Item label="Agent">
        {held ? <Tooltip title={SESSION_HELD}>{agentSelect}</Tooltip> : agentSelect}
      </Form.Item>
      <Form.Item label="Model">
        <Select
          aria-label="Model"
          value={model}
          options={modelChoices(agent, ticket.params?.model).map((m) => ({ value: m, label: m }))}
          onChange={(m: string) =>
            void actions.save({ params: { model: m, effort: effort ?? undefined } })
          }
        />
      </Form.Item>
      {efforts.length > 0 && (
        <Form.Item label="Effort">
          <Select
            aria-label="Effort"
            value={effort ?? undefined}
            options={efforts.map((e) => ({ value: e, label: e }))}
            onChange={(e: string) => void actions.save({ params: { model, effort: e } })}
          />
        </Form.Item>
      )}
    </div>
  );
}

function Dependencies({
  ticket,
  tickets,
  actions,
  onChanged,
}: {
  ticket: TicketDetail;
  tickets: readonly Ticket[];
  actions: DrawerActions;
  onChanged: () => void;
}) {
  const current = (ticket.depends_on ?? []).map((d) => d.id);
  // The picks are taken from the ticket only when another ticket is shown, so
  // a poll does not undo picks that are not saved yet.
  const [picked, setPicked] = useState<{ ticket: number; ids: number[] }>({
    ticket: ticket.id,
    ids: current,
  });
  if (picked.ticket !== ticket.id) setPicked({ ticket: ticket.id, ids: current });
  const [saving, setSaving] = useState(false);

  const options = useMemo(() => {
    const seen = new Set<number>();
    const out: { value: number; label: string }[] = [];
    for (const t of tickets) {
      if (t.id === ticket.id || seen.has(t.id)) continue;
      seen.add(t.id);
      out.push({ value: t.id, label: `#${t.id} — ${t.title}` });
    }
    for (const d of ticket.depends_on ?? []) {
      if (!seen.has(d.id)) out.push({ value: d.id, label: `#${d.id} — ${d.title}` });
    }
    return out;
  }, [tickets, ticket.id, ticket.depends_on]);

  const save = async () => {
    setSaving(true);
    try {
      await actions.run(() => setDependencies(ticket.id, picked.ids), true);
      actions.note("dependencies saved");
      onChanged();
    } catch (error) {
      actions.fail(error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Form.Item label="Depends on" help={DEPENDENCY_HELP}>
      <div style={{ display: "flex", gap: 8 }}>
        <Select
          aria-label="Depends on"
          mode="multiple"
          showSearch={{ optionFilterProp: "label" }}
          value={picked.ids}
          placeholder="No dependencies"
          options={options}
          onChange={(ids: number[]) => setPicked({ ticket: ticket.id, ids })}
          style={{ flex: 1, minWidth: 0 }}
        />
        <Button loading={saving} onClick={() => void save()}>
          Save
        </Button>
      </div>
    </Form.Item>
  );
}

function Facts({ ticket }: { ticket: TicketDetail }) {
  const none = <Typography.Text type="secondary">—</Typography.Text>;
  const mono = (text: string | null | undefined): ReactNode =>
    text ? (
      <Typography.Text style={{ fontFamily: "ui-monospace, monospace", fontSize: 12 }}>
        {text}
      </Typography.Text>
    ) : (
      none
    );
  const pr = safeWebUrl(ticket.pr_url);
  const blocks = ticket.blocks ?? [];
  const diff = ticket.worktree_path ? `git -C ${ticket.worktree_path} diff main...HEAD` : null;
  const noPr = prNote(ticket);
  return (
    <Descriptions
      size="small"
      column={1}
      bordered
      style={{ marginTop: 24 }}
      styles={{ label: { width: 120 } }}
      items={[
        { key: "created", label: "Created", children: localTime(ticket.created_at) },
        { key: "updated", label: "Updated", children: localTime(ticket.updated_at) },
        { key: "branch", label: "Branch", children: mono(ticket.branch) },
        { key: "worktree", label: "Worktree", children: mono(ticket.worktree_path) },
        {
          key: "diff",
          label: "Review diff",
          children: diff ? (
            // The copy button sits beside the command, never wrapped under it.
            <span style={{ display: "flex", alignItems: "flex-start", gap: 4 }}>
              <Typography.Text code style={{ wordBreak: "break-all", minWidth: 0 }}>
                {diff}
              </Typography.Text>
              <Typography.Text
                copyable={{ text: diff, icon: <CopyOutlined />, tooltips: ["Copy", "Copied"] }}
                style={{ flex: "none" }}
              />
            </span>
          ) : (
            none
          ),
        },
        {
          key: "pr",
          label: "PR",
          children: pr ? (
            <a href={pr} target="_blank" rel="noopener noreferrer">
              {pr}
            </a>
          ) : noPr ? (
            <Typography.Text type="warning" data-pr-note>
              {noPr}
            </Typography.Text>
          ) : (
            none
          ),
        },
        {
          key: "blocks",
          label: "Blocks",
          children: blocks.length
            ? blocks.map((b) => (
                <Tag key={b.id} style={{ marginBottom: 4 }}>
                  #{b.id} {b.title}
                </Tag>
              ))
            : none,
        },
        { key: "session", label: "Session", children: mono(ticket.session_id) },
        { key: "merges", label: "Merges", children: <Merges ticket={ticket} /> },
      ]}
    />
  );
}

/** Whether the branch in review merges cleanly, as the worker found when its run ended. */
function Merges({ ticket }: { ticket: TicketDetail }) {
  if (ticket.status !== "in_review" || !ticket.branch) {
    return <Typography.Text type="secondary">—</Typography.Text>;
  }
  const conflicts = conflictsOf(ticket);
  if (conflicts.length === 0) {
    return (
      <Typography.Text type="secondary">
        cleanly onto the base and the other branches in review
      </Typography.Text>
    );
  }
  return (
    <div data-conflicts>
      {conflicts.map((c) => (
        <div key={`${c.ticket ?? "base"}:${c.ref}`}>
          <Typography.Text type="danger">{conflictText(c)}</Typography.Text>
          {c.files.length > 1 && (
            <Typography.Text
              type="secondary"
              style={{ display: "block", fontFamily: "ui-monospace, monospace", fontSize: 12 }}
            >
              {c.files.join(", ")}
            </Typography.Text>
          )}
        </div>
      ))}
    </div>
  );
}

/** Why the ticket's newest run that tried opened no pull request, if one did not. */
export function prNote(ticket: TicketDetail): string | null {
  const runs = [...(ticket.runs ?? [])].sort((a, b) => b.id - a.id);
  const note = runs.find((r) => typeof r.pr_note === "string" && r.pr_note)?.pr_note;
  return note ?? null;
}

function DeleteButton({
  ticket,
  onDeleted,
  onError,
}: {
  ticket: TicketDetail;
  onDeleted: () => void;
  onError: (error: unknown) => void;
}) {
  const [busy, setBusy] = useState(false);
  if (ticket.status === "in_progress") {
    return (
      <Tooltip title={DELETE_REFUSED}>
        <Button danger disabled>
          Delete
        </Button>
      </Tooltip>
    );
  }
  const confirm = async () => {
    setBusy(true);
    try {
      await deleteTicket(ticket.id);
      onDeleted();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Popconfirm
      title="Delete this ticket?"
      description={<div style={{ maxWidth: 320 }}>{DELETE_CONFIRM}</div>}
      okText="Delete"
      okButtonProps={{ danger: true, loading: busy }}
      onConfirm={confirm}
    >
      <Button danger loading={busy}>
        Delete
      </Button>
    </Popconfirm>
  );
}
