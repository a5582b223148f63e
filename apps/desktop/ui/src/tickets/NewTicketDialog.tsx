// The new-ticket dialog. It checks what it can before sending (a title, an
// absolute repository path), starts the agent fields from the first agent's
// defaults, and keeps everything typed when the API refuses the ticket, so
// the user can fix one field instead of starting over.

import { App, AutoComplete, Form, Input, Modal, Radio, Select } from "antd";
import { memo, useEffect, useMemo, useState } from "react";
import { createTicket, errorText, repos as loadRepos, tags as loadTags } from "../api/client";
import type { Agent, NewTicket, TagCount } from "../api/types";
import { defaultParams, effortChoices, findAgent, modelChoices } from "./agents";
import { PRIORITIES } from "./model";

/** The instructions' help, naming the agent that will read them. */
export function instructionsHelp(agent: Agent | undefined): string {
  const label = agent ? agent.label || agent.name : "";
  const reader = !agent
    ? "a fresh agent session"
    : agent.name === "claude"
      ? "a fresh Claude session"
      : agent.kind === "command"
        ? `${label}, started fresh for each run`
        : `a fresh ${label} session`;
  return `Self-contained: the worker hands this to ${reader}. Include acceptance criteria and how to test.`;
}
/** The longest title the API keeps. */
export const TITLE_MAX = 300;

interface Values {
  title: string;
  instructions?: string;
  repo_path: string;
  status: "backlog" | "ready";
  tags: string[];
  type: "feature" | "bug" | "chore";
  priority: number;
  agent?: string;
  model?: string;
  effort?: string;
}

/** The ticket the API is sent for the dialog's values. */
export function newTicketBody(values: Values): NewTicket {
  const body: NewTicket = {
    title: values.title.trim(),
    instructions: values.instructions ?? "",
    repo_path: values.repo_path.trim(),
    status: values.status,
    tags: values.tags ?? [],
    type: values.type,
    priority: values.priority,
  };
  if (values.agent) {
    body.agent = values.agent;
    const params: Record<string, string> = {};
    if (values.model) params.model = values.model;
    if (values.effort) params.effort = values.effort;
    body.params = params;
  }
  return body;
}

/** The agents to pick from; one whose program is missing says so. */
export function agentOptions(agents: readonly Agent[]) {
  return agents.map((a) => ({
    value: a.name,
    label: a.available === false ? `${a.label || a.name} (not found on PATH)` : a.label || a.name,
  }));
}

function defaults(agents: readonly Agent[]): Partial<Values> {
  const agent = agents[0];
  const params = defaultParams(agent);
  return {
    status: "backlog",
    tags: [],
    type: "feature",
    priority: 2,
    agent: agent?.name,
    model: params.model,
    effort: params.effort,
  };
}

interface Props {
  open: boolean;
  /** Where a ticket lands unless the user picks otherwise. */
  status?: "backlog" | "ready";
  agents: readonly Agent[];
  onClose: () => void;
  onCreated: (id: number) => void;
}

export const NewTicketDialog = memo(function NewTicketDialog({
  open,
  status = "backlog",
  agents,
  onClose,
  onCreated,
}: Props) {
  const { message } = App.useApp();
  const [form] = Form.useForm<Values>();
  const [repoList, setRepoList] = useState<string[]>([]);
  const [tagList, setTagList] = useState<TagCount[]>([]);
  const [saving, setSaving] = useState(false);
  const agentName = Form.useWatch("agent", form);
  const repoText = Form.useWatch("repo_path", form) ?? "";
  const agent = findAgent(agents, agentName);
  const efforts = effortChoices(agent);

  // The repositories are read each time the dialog opens: a clone made since
  // the last time shows up.
  useEffect(() => {
    if (!open) return;
    loadRepos()
      .then((list) =>
        setRepoList(
          Array.isArray(list) ? list.filter((r): r is string => typeof r === "string") : [],
        ),
      )
      .catch(() => setRepoList([]));
    loadTags()
      .then((list) => setTagList(Array.isArray(list) ? list : []))
      .catch(() => undefined);
  }, [open]);

  // Each opening starts where the screen it came from puts new tickets.
  useEffect(() => {
    if (open) form.setFieldsValue({ status });
  }, [open, status, form]);

  // The agents arrive after start-up, and again each time the dialog opens; a
  // form without an agent (or with one that is gone) takes the first one's
  // defaults then.
  useEffect(() => {
    if (!open || !agents.length) return;
    const picked = form.getFieldValue("agent") as string | undefined;
    if (!picked || !findAgent(agents, picked)) {
      const params = defaultParams(agents[0]);
      form.setFieldsValue({ agent: agents[0].name, model: params.model, effort: params.effort });
    }
  }, [open, agents, form]);

  const repoOptions = useMemo(() => {
    const needle = repoText.trim().toLowerCase();
    return repoList
      .filter((r) => r.toLowerCase().includes(needle))
      .slice(0, 50)
      .map((r) => ({ value: r, label: r }));
  }, [repoList, repoText]);

  const create = async () => {
    let values: Values;
    try {
      values = await form.validateFields();
    } catch {
      return; // the form shows what is missing
    }
    setSaving(true);
    try {
      const created = await createTicket(newTicketBody(values));
      form.resetFields();
      form.setFieldsValue(defaults(agents));
      void message.success(`ticket #${created.id} created`);
      onCreated(created.id);
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title="New ticket"
      open={open}
      okText="Create"
      onOk={() => void create()}
      confirmLoading={saving}
      onCancel={onClose}
      width={640}
      forceRender
      styles={{ body: { maxHeight: "70vh", overflowY: "auto", paddingRight: 4 } }}
    >
      <Form
        form={form}
        layout="vertical"
        initialValues={defaults(agents)}
        requiredMark="optional"
        onValuesChange={(changed: Partial<Values>) => {
          // Picking an agent starts its run from that agent's defaults.
          if ("agent" in changed) {
            const params = defaultParams(findAgent(agents, changed.agent));
            form.setFieldsValue({ model: params.model, effort: params.effort });
          }
        }}
      >
        <Form.Item
          name="title"
          label="Title"
          rules={[
            { required: true, whitespace: true, message: "A ticket needs a title" },
            { max: TITLE_MAX, message: `Keep the title under ${TITLE_MAX} characters` },
          ]}
        >
          <Input placeholder="Short imperative summary" autoFocus />
        </Form.Item>
        <Form.Item name="instructions" label="Instructions" extra={instructionsHelp(agent)}>
          <Input.TextArea rows={6} />
        </Form.Item>
        <Form.Item
          name="repo_path"
          label="Repo path"
          style={{ marginTop: 12 }}
          rules={[
            { required: true, whitespace: true, message: "Which repository is this for?" },
            {
              pattern: /^\s*[~/]/,
              message: "An absolute path, such as /home/you/code/app",
            },
          ]}
        >
          <AutoComplete options={repoOptions} placeholder="/home/you/code/app" />
        </Form.Item>
        <Form.Item name="status" label="Status">
          <Radio.Group
            options={[
              { value: "backlog", label: "backlog (park it)" },
              { value: "ready", label: "ready (queue for worker now)" },
            ]}
          />
        </Form.Item>
        <Form.Item name="tags" label="Tags">
          <Select
            mode="tags"
            tokenSeparators={[","]}
            placeholder="voice, worker, refactor"
            labelRender={({ value }) => String(value)}
            options={tagList
              .filter((t) => typeof t?.tag === "string")
              .map((t) => ({ value: t.tag, label: `${t.tag} (${t.count})` }))}
          />
        </Form.Item>
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 }}>
          <Form.Item name="type" label="Type">
            <Select options={["feature", "bug", "chore"].map((t) => ({ value: t, label: t }))} />
          </Form.Item>
          <Form.Item name="priority" label="Priority">
            <Select options={PRIORITIES.map((p) => ({ value: p.value, label: p.label }))} />
          </Form.Item>
        </div>
        <div
          style={{
            display: "grid",
            gridTemplateColumns: efforts.length ? "1fr 1fr 120px" : "1fr 1fr",
            gap: 12,
          }}
        >
          <Form.Item
            name="agent"
            label="Agent"
            extra={agents.length ? undefined : "Set one up in Settings, under Agents."}
          >
            <Select placeholder="No agent available" options={agentOptions(agents)} />
          </Form.Item>
          <Form.Item name="model" label="Model">
            <Select options={modelChoices(agent, null).map((m) => ({ value: m, label: m }))} />
          </Form.Item>
          {efforts.length > 0 && (
            <Form.Item name="effort" label="Effort">
              <Select options={efforts.map((e) => ({ value: e, label: e }))} />
            </Form.Item>
          )}
        </div>
      </Form>
    </Modal>
  );
});
