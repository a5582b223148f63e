// The editor of one command agent: its name and label, the command as a list
// of arguments with placeholders, its models and efforts, how it takes the
// instructions, and its time limit. Every field is checked by the rules the
// API applies, next to the field and as the user types.

import { DeleteOutlined, PlusOutlined } from "@ant-design/icons";
import { Button, Form, Input, InputNumber, Modal, Radio, Select, Typography } from "antd";
import { useState } from "react";
import { definitionProblems, PLACEHOLDERS, TIMEOUT_MAX_S } from "./agentRules";
import {
  commandPreview,
  EMPTY_FORM,
  fromForm,
  toForm,
  type AgentForm,
  type Definition,
} from "./commandAgents";

/** Which form field shows a problem the rules found in a definition field. */
const FIELD_OF: Record<string, keyof AgentForm> = {
  name: "name",
  label: "label",
  command: "command",
  models: "models",
  default_model: "models",
  efforts: "efforts",
  default_effort: "efforts",
  input: "input",
  timeout_s: "minutes",
};

interface Props {
  /** The definition being edited; none adds a new one. */
  original?: Definition;
  /** Names the other agents already use. */
  taken: ReadonlySet<string>;
  onSave: (definition: Definition) => Promise<boolean>;
  onClose: () => void;
}

/** Mounted while it is open: each opening starts from the definition as stored. */
export function AgentEditor({ original, taken, onSave, onClose }: Props) {
  const [form] = Form.useForm<AgentForm>();
  const [saving, setSaving] = useState(false);
  const command = (Form.useWatch("command", form) as string[] | undefined) ?? [];
  const input = (Form.useWatch("input", form) as string | undefined) ?? "argument";

  const problemsOf = (field: keyof AgentForm): string[] => {
    const values = { ...EMPTY_FORM, ...form.getFieldsValue(true) } as AgentForm;
    return definitionProblems(fromForm(values, original), taken)
      .filter(([f]) => FIELD_OF[f] === field)
      .map(([, text]) => text);
  };
  const rule = (field: keyof AgentForm) => ({
    validator: async () => {
      const found = problemsOf(field);
      if (found.length) throw new Error(found.join(" · "));
    },
  });

  const save = async () => {
    let values: AgentForm;
    try {
      values = await form.validateFields();
    } catch {
      return; // every problem is shown beside its field
    }
    setSaving(true);
    try {
      if (await onSave(fromForm({ ...EMPTY_FORM, ...values }, original))) onClose();
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={original ? `Edit ${original.name}` : "Add a command agent"}
      open
      okText="Save"
      onOk={() => void save()}
      confirmLoading={saving}
      onCancel={onClose}
      width={640}
      styles={{ body: { maxHeight: "70vh", overflowY: "auto", paddingRight: 4 } }}
    >
      <Form
        form={form}
        layout="vertical"
        requiredMark={false}
        initialValues={original ? toForm(original) : EMPTY_FORM}
      >
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 }}>
          <Form.Item
            name="name"
            label="Name"
            rules={[rule("name")]}
            extra="What tickets call it: letters, digits, . _ -"
          >
            <Input placeholder="aider" spellCheck={false} autoComplete="off" />
          </Form.Item>
          <Form.Item name="label" label="Label" rules={[rule("label")]} extra="Shown on the board">
            <Input placeholder="Aider" autoComplete="off" />
          </Form.Item>
        </div>
        <Form.Item
          label="Command"
          required
          extra={
            <>
              One argument per field, the program first (a name on PATH or a path). It runs
              directly, never through a shell. Placeholders are replaced inside any argument:{" "}
              {PLACEHOLDERS.map((p, i) => (
                <span key={p}>
                  {i > 0 && " "}
                  <Typography.Text code>{`{${p}}`}</Typography.Text>
                </span>
              ))}
              .
            </>
          }
        >
          <Form.List name="command" rules={[rule("command")]}>
            {(fields, { add, remove }, { errors }) => (
              <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
                {fields.map((field, index) => (
                  <div key={field.key} style={{ display: "flex", gap: 6 }}>
                    <Form.Item name={field.name} noStyle>
                      <Input
                        aria-label={index === 0 ? "program" : `argument ${index}`}
                        placeholder={index === 0 ? "program" : `argument ${index}`}
                        spellCheck={false}
                        autoComplete="off"
                        style={{ fontFamily: "ui-monospace, monospace" }}
                        onChange={() => void form.validateFields(["command"])}
                      />
                    </Form.Item>
                    <Button
                      aria-label={`remove argument ${index}`}
                      icon={<DeleteOutlined />}
                      disabled={fields.length === 1}
                      onClick={() => remove(field.name)}
                    />
                  </div>
                ))}
                <Button
                  icon={<PlusOutlined />}
                  onClick={() => add("")}
                  style={{ alignSelf: "start" }}
                >
                  Add argument
                </Button>
                <Form.ErrorList errors={errors} />
              </div>
            )}
          </Form.List>
        </Form.Item>
        <Form.Item
          name="input"
          label="Instructions"
          rules={[rule("input")]}
          extra={
            input === "stdin"
              ? "Written to the program's standard input."
              : "Where {instructions} stands; without it, added as the last argument."
          }
        >
          <Radio.Group
            options={[
              { value: "argument", label: "as an argument" },
              { value: "stdin", label: "on standard input" },
            ]}
          />
        </Form.Item>
        <Typography.Paragraph type="secondary" data-agent-preview>
          Runs{" "}
          <Typography.Text code style={{ wordBreak: "break-all" }}>
            {commandPreview(command, input)}
          </Typography.Text>
        </Typography.Paragraph>
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 }}>
          <Form.Item
            name="models"
            label="Models"
            rules={[rule("models")]}
            extra="The first is the default; empty if the program picks its own."
          >
            <Select
              mode="tags"
              tokenSeparators={[",", " "]}
              placeholder="gpt-4o, o3"
              open={false}
            />
          </Form.Item>
          <Form.Item
            name="efforts"
            label="Efforts"
            rules={[rule("efforts")]}
            extra="Optional, for {effort}; the first is the default."
          >
            <Select mode="tags" tokenSeparators={[",", " "]} placeholder="low, high" open={false} />
          </Form.Item>
        </div>
        <Form.Item
          name="minutes"
          label="Time limit"
          rules={[rule("minutes")]}
          extra="A run still going after this long is stopped."
        >
          {/* Whole minutes and up: a 0 typed here is read as one minute, never as a
              limit of a second or two that would stop every run at once. */}
          <InputNumber
            min={1}
            max={TIMEOUT_MAX_S / 60}
            step={5}
            suffix="minutes"
            style={{ width: 180 }}
          />
        </Form.Item>
      </Form>
    </Modal>
  );
}
