// The Agents card: the command agents Brindle can run beside the coding CLIs
// it knows, added, edited and removed here. Only the desktop running Brindle
// may change them (they decide what runs on it); elsewhere the list is shown
// and the card says why it cannot be changed.

import { Button, Card, Popconfirm, Tag, Typography } from "antd";
import { useMemo, useState } from "react";
import { AgentEditor } from "./AgentEditor";
import { definitionProblems } from "./agentRules";
import { commandPreview, type Definition } from "./commandAgents";
import { labelOf, useCommandAgents } from "./useCommandAgents";

interface Props {
  /** Bumped when the token changed, so the card loads again. */
  reload?: number;
  /** The agent list changed: the screens that offer agents read it again. */
  onChanged: () => void;
}

/** Which definition the editor is open on: a new one, or one by name. */
type Editing = { kind: "new" } | { kind: "edit"; name: string } | null;

export function AgentsCard({ reload = 0, onChanged }: Props) {
  const { definitions, available, local, write } = useCommandAgents(reload, onChanged);
  const [editing, setEditing] = useState<Editing>(null);

  const list = useMemo(() => definitions ?? [], [definitions]);
  const current = editing?.kind === "edit" ? list.find((d) => d.name === editing.name) : undefined;
  const taken = useMemo(
    () => new Set(list.filter((d) => d !== current).map((d) => d.name)),
    [list, current],
  );

  const saveOne = (definition: Definition) => {
    const next = current
      ? list.map((d) => (d === current ? definition : d))
      : [...list, definition];
    return write(next, `agent ${labelOf(definition)} saved`);
  };
  const remove = (definition: Definition) =>
    write(
      list.filter((d) => d !== definition),
      `agent ${labelOf(definition)} removed`,
    );

  const readOnly = local === false;
  return (
    <Card
      title="Agents"
      style={{ maxWidth: 640, marginBottom: 16 }}
      data-card="agents"
      extra={
        !readOnly && (
          <Button size="small" type="primary" onClick={() => setEditing({ kind: "new" })}>
            Add a command agent
          </Button>
        )
      }
    >
      <Typography.Paragraph type="secondary">
        Claude Code and opencode are found on their own. A command agent is any other program that
        takes a ticket's instructions and edits the code it is started in — the worker runs it in
        the ticket's worktree and commits what it leaves.
      </Typography.Paragraph>
      {readOnly && (
        <Typography.Paragraph type="warning">
          Only the desktop running Brindle can change its agents: they decide what runs on it.
        </Typography.Paragraph>
      )}
      {definitions !== null && list.length === 0 && (
        <Typography.Text type="secondary">No command agents.</Typography.Text>
      )}
      {list.map((d, i) => {
        const label = labelOf(d);
        // A definition stored before the rules held (or written by hand) says what
        // to fix: the API checks the whole list whenever any of it changes.
        const before = new Set(list.slice(0, i).map((x) => x.name));
        const problems = definitionProblems(d, before);
        const command = Array.isArray(d.command)
          ? d.command.filter((a): a is string => typeof a === "string")
          : [];
        return (
          <div
            key={`${i}:${d.name}`}
            data-agent={d.name}
            style={{
              display: "flex",
              gap: 12,
              alignItems: "flex-start",
              padding: "8px 0",
              borderTop: i === 0 ? undefined : "1px solid #303030",
            }}
          >
            <div style={{ flex: 1, minWidth: 0 }}>
              <Typography.Text strong>{label}</Typography.Text>{" "}
              <Typography.Text type="secondary">{d.name}</Typography.Text>
              {available.get(d.name) === false && (
                <Tag color="red" style={{ marginLeft: 8 }}>
                  not found on PATH
                </Tag>
              )}
              {problems.length > 0 && (
                <Typography.Text type="danger" style={{ display: "block", fontSize: 12 }}>
                  Needs fixing: {problems.map(([, text]) => text).join(" · ")}
                </Typography.Text>
              )}
              <div>
                <Typography.Text code style={{ fontSize: 12, wordBreak: "break-all" }}>
                  {commandPreview(command, d.input === "stdin" ? "stdin" : "argument")}
                </Typography.Text>
              </div>
            </div>
            {!readOnly && (
              <div style={{ display: "flex", gap: 6, flex: "none" }}>
                <Button size="small" onClick={() => setEditing({ kind: "edit", name: d.name })}>
                  Edit
                </Button>
                <Popconfirm
                  title={`Remove ${label}?`}
                  description="Tickets that name it stay as they are; their next run fails until it is back."
                  okText="Remove"
                  okButtonProps={{ danger: true }}
                  onConfirm={() => remove(d)}
                >
                  <Button size="small" danger>
                    Remove
                  </Button>
                </Popconfirm>
              </div>
            )}
          </div>
        );
      })}
      {editing && (
        <AgentEditor
          original={current}
          taken={taken}
          onSave={saveOne}
          onClose={() => setEditing(null)}
        />
      )}
    </Card>
  );
}
