// The one-time setup: where the code is, a working agent, git and GitHub
// access, and optionally a paired phone. The backend runs every check; this
// screen shows them, saves the working directory, and records the finish.

import { App, Alert, Button, Card, Input, Spin, Tag, Typography } from "antd";
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import {
  completeOnboarding,
  errorText,
  getSettings,
  preflight,
  preflightNetwork,
  putSettings,
  registerClaudeMcp,
} from "../../api/client";
import type { Blocker, Json, Onboarding } from "../../api/types";
import { PairingCard } from "../pairing/PairingCard";
import { AgentEditor } from "../settings/AgentEditor";
import type { Definition } from "../settings/commandAgents";
import { labelOf, useCommandAgents } from "../settings/useCommandAgents";
import { blockersOf, readChecks, readReport, type Check, type PreflightReport } from "./checks";
import { CheckRow, KindTag, StateIcon } from "./CheckRow";

interface Props {
  /** A fresh report's blockers, for the frame's banner. */
  onBlockers: (blockers: Blocker[]) => void;
  /** The onboarding record after finishing; the frame then opens the board. */
  onFinished: (record: Onboarding) => void;
  /** A command agent was added here: the screens that offer agents read them again. */
  onAgentsChanged: () => void;
}

const cardStyle: CSSProperties = { maxWidth: 640, marginBottom: 16 };

export function SetupScreen({ onBlockers, onFinished, onAgentsChanged }: Props) {
  const { message } = App.useApp();
  const commandAgents = useCommandAgents(0, onAgentsChanged);
  const [addingAgent, setAddingAgent] = useState(false);
  const [checking, setChecking] = useState(false);
  const [settings, setSettings] = useState<Json | null>(null);
  const [report, setReport] = useState<PreflightReport | null>(null);
  const [network, setNetwork] = useState<Check[] | null>(null);
  const [dir, setDir] = useState("");
  const [saving, setSaving] = useState(false);
  const [registering, setRegistering] = useState(false);
  const [registered, setRegistered] = useState(false);
  const [finishing, setFinishing] = useState(false);
  // Once the user typed, a report arriving later leaves the field alone.
  const typed = useRef(false);

  const take = useCallback(
    (raw: unknown) => {
      const next = readReport(raw);
      setReport(next);
      onBlockers(blockersOf(next.checks));
      if (!typed.current) setDir(next.workingDirInput);
    },
    [onBlockers],
  );

  const check = useCallback(
    () =>
      preflight()
        .then(take)
        .catch((error: unknown) => void message.error(errorText(error))),
    [take, message],
  );
  const recheck = async () => {
    setChecking(true);
    try {
      await check();
    } finally {
      setChecking(false);
    }
  };
  const addAgent = async (definition: Definition) => {
    const added = await commandAgents.write(
      [...(commandAgents.definitions ?? []), definition],
      `agent ${labelOf(definition)} saved`,
    );
    if (added) void check();
    return added;
  };

  useEffect(() => {
    getSettings()
      .then((s) => setSettings(s && typeof s === "object" ? s : {}))
      .catch(() => undefined);
    void check();
    preflightNetwork()
      .then((answer) => setNetwork(readChecks(answer)))
      .catch(() => setNetwork([]));
  }, [check]);

  const saveDir = async () => {
    const value = dir.trim();
    if (!value || settings === null || saving || value === settings.working_dir) return;
    setSaving(true);
    try {
      // Only the working directory: the rest of this screen's copy may be older
      // than a choice made since (on Settings, a phone, the tunnel), and the
      // backend merges what it is sent.
      const saved = await putSettings({ working_dir: value });
      const next = saved && typeof saved === "object" ? saved : { ...settings, working_dir: value };
      setSettings(next);
      setDir(typeof next.working_dir === "string" ? next.working_dir : value);
      void message.success("working directory saved");
      void check();
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const register = async () => {
    setRegistering(true);
    try {
      take(await registerClaudeMcp());
      setRegistered(true);
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setRegistering(false);
    }
  };

  const finish = async () => {
    setFinishing(true);
    try {
      const record = await completeOnboarding();
      onFinished(
        record && typeof record === "object" ? record : { blockers: [], completed_at: "" },
      );
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setFinishing(false);
    }
  };

  // A paired phone sees the checks but may not change what runs on the computer: the
  // working directory and the MCP registration are the desktop's (the API refuses them).
  const paired = commandAgents.local === false;
  const agent = report?.checks.find((c) => c.id === "coding_agent");
  const blockers = report ? blockersOf(report.checks) : [];
  const repoCount = report?.repos.length ?? 0;

  const childAction = (child: Check) => {
    if (child.id !== "claude_mcp") return undefined;
    if (child.state !== "ok") {
      return (
        <Button
          size="small"
          loading={registering}
          disabled={paired}
          onClick={() => void register()}
        >
          Register it for me
        </Button>
      );
    }
    return registered ? (
      <Typography.Text type="success">
        Registered. Sessions already open loaded their servers when they started, so restart them.
      </Typography.Text>
    ) : undefined;
  };

  return (
    <div data-screen="setup">
      <Typography.Title level={3} style={{ marginTop: 0 }}>
        Set up Brindle
      </Typography.Title>
      <Typography.Paragraph type="secondary" style={{ maxWidth: 640 }}>
        Five things, once. Everything below is checked on the machine running the API — the one the
        worker runs tickets on — and none of it is checked again on a schedule, so come back here
        when something changes.
      </Typography.Paragraph>

      <Card title="1. Where your code is" style={cardStyle} data-card="working-dir">
        <Input
          value={dir}
          placeholder="loading…"
          disabled={settings === null || paired}
          suffix={saving ? <Spin size="small" /> : <span />}
          onChange={(event) => {
            typed.current = true;
            setDir(event.target.value);
          }}
          onBlur={() => void saveDir()}
          onPressEnter={() => void saveDir()}
          aria-label="working directory"
          spellCheck={false}
        />
        <Typography.Paragraph type="secondary" style={{ marginTop: 8 }}>
          The directory holding the repositories you work on, side by side. The agent can read what
          is under it and nothing outside it. <Typography.Text code>~</Typography.Text> works.{" "}
          {paired
            ? "Only the desktop running Brindle can change it."
            : "Saved when you leave the field."}
        </Typography.Paragraph>
        {report?.checks
          .filter((c) => c.id === "working_dir")
          .map((c) => (
            <CheckRow key={c.id} check={c} />
          ))}
        <Typography.Paragraph type="secondary" style={{ marginBottom: 0 }}>
          Changing it starts a new conversation — the voice and chat agent is told what it can reach
          when the conversation opens.
        </Typography.Paragraph>
      </Card>

      <Card
        style={cardStyle}
        data-card="agent"
        // On a phone the kind tag wraps under the title instead of being cut off.
        styles={{ title: { whiteSpace: "normal" } }}
        title={
          agent ? (
            <span
              style={{ display: "inline-flex", flexWrap: "wrap", alignItems: "center", gap: 8 }}
            >
              <StateIcon state={agent.state} />
              2. {agent.title}
              <KindTag check={agent} nested={false} />
            </span>
          ) : (
            "2. An agent is operational"
          )
        }
      >
        {agent?.detail && <Typography.Paragraph>{agent.detail}</Typography.Paragraph>}
        <Typography.Paragraph type="secondary">
          Brindle has no agent of its own. It drives the one on this machine — Claude Code or
          opencode — on the subscription you already have, so there is no second account and no
          second bill.
        </Typography.Paragraph>
        {report === null ? (
          <Spin size="small" />
        ) : (
          <div style={{ paddingLeft: 8 }}>
            {agent?.children.map((child) => (
              <CheckRow key={child.id} check={child} nested action={childAction(child)} />
            ))}
          </div>
        )}
        {agent?.state === "fail" && (
          <Typography.Paragraph type="secondary" style={{ marginTop: 8 }}>
            Another coding agent works too: any program that takes a ticket's instructions and edits
            the code it is started in can be set up as a command agent — here, or later in Settings
            under Agents.
          </Typography.Paragraph>
        )}
        <div style={{ display: "flex", flexWrap: "wrap", gap: 8, marginTop: 8 }}>
          <Button loading={checking} onClick={() => void recheck()} data-action="recheck">
            Check again
          </Button>
          {commandAgents.local !== false && (
            <Button onClick={() => setAddingAgent(true)}>Add a command agent</Button>
          )}
        </div>
        {addingAgent && (
          <AgentEditor
            taken={new Set((commandAgents.definitions ?? []).map((d) => d.name))}
            onSave={addAgent}
            onClose={() => setAddingAgent(false)}
          />
        )}
      </Card>

      <Card title="3. GitHub access" style={cardStyle} data-card="github">
        <Typography.Paragraph type="secondary">
          Brindle does the git side for you: a worktree per ticket, then the branch, the commits and
          the pull request. Yours to review, not to type.
        </Typography.Paragraph>
        {report?.checks
          .filter((c) => c.id === "git")
          .map((c) => (
            <CheckRow key={c.id} check={c} />
          ))}
        {network === null ? (
          <div
            data-check="network-placeholder"
            style={{ display: "flex", gap: 10, padding: "6px 0" }}
          >
            <Spin size="small" />
            <div>
              <Typography.Text strong>git and GitHub credentials</Typography.Text>
              <Typography.Text type="secondary" style={{ display: "block" }}>
                Asking git and gh, which have to reach the network — this is the slow one.
              </Typography.Text>
            </div>
          </div>
        ) : (
          network.map((c) => <CheckRow key={c.id} check={c} />)
        )}
        {report && (
          <Typography.Paragraph type="secondary" style={{ marginTop: 8, marginBottom: 0 }}>
            {`${repoCount} ${repoCount === 1 ? "repository" : "repositories"} found under ${report.workingDir || report.workingDirInput}.`}
          </Typography.Paragraph>
        )}
      </Card>

      <Card
        style={cardStyle}
        data-card="pair"
        title={
          <>
            4. Pair your phone <Tag>optional</Tag>
          </>
        }
      >
        <Typography.Paragraph type="secondary">
          This is what Brindle is for. A paired phone gets the board, per-ticket run logs and /voice
          in your pocket — file a ticket on the walk to the shop, check what landed while the kettle
          boils, talk the agent through a change without sitting down. It gets a token of its own,
          so losing the phone costs one revocation on this machine and nothing else.
        </Typography.Paragraph>
        <PairingCard />
      </Card>

      <Card title="5. That is all of it" style={cardStyle} data-card="finish">
        {blockers.length > 0 && (
          <Alert
            type="warning"
            showIcon
            style={{ marginBottom: 12 }}
            title="Some of it is still unmet"
            description="Finishing works anyway — nothing here gates the board. A banner on the board will keep saying so until it is fixed."
          />
        )}
        <Button type="primary" loading={finishing} onClick={() => void finish()}>
          Finish setup
        </Button>
        <Typography.Paragraph type="secondary" style={{ marginTop: 12, marginBottom: 0 }}>
          This only stops Brindle opening on this page. Everything above stays where it is, and
          Setup is in the nav for when an answer stops being true.
        </Typography.Paragraph>
      </Card>

      <Typography.Text type="secondary" data-build>
        Build <Typography.Text code>{__BUILD_COMMIT__}</Typography.Text>
      </Typography.Text>
    </div>
  );
}
