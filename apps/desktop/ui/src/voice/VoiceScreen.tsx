// The voice tab: a conversation with the backend's assistant, spoken or typed.

import {
  AudioMutedOutlined,
  AudioOutlined,
  LoadingOutlined,
  SoundOutlined,
  StopOutlined,
  WarningOutlined,
} from "@ant-design/icons";
import { Alert, Button, Input, Tabs, Tooltip } from "antd";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type CSSProperties,
} from "react";
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import type { Phase } from "./phase";
import { TEXT, VoiceSession, type Turn, type VoiceState } from "./session";
import "./voice.css";

/** Earlier turns load when the transcript is scrolled this close to its top. */
const LOAD_EARLIER_PX = 400;

const PHASE_LABEL: Record<Phase, string> = {
  off: "Talk",
  connecting: "connecting…",
  reconnecting: "reconnecting…",
  listening: "listening",
  ready: "ready",
  hearing: "hearing you",
  warming: "warming up whisper…",
  transcribing: "transcribing",
  thinking: "thinking",
  speaking: "speaking",
};

const INFO = "#1677ff";
const GREEN = "#49aa19";
const AMBER = "#d89614";
const PURPLE = "#854eca";
const FAINT = "rgba(255, 255, 255, 0.25)";

export function phaseColour(phase: Phase): string {
  switch (phase) {
    case "hearing":
      return INFO;
    case "listening":
    case "ready":
      return GREEN;
    case "warming":
    case "transcribing":
    case "thinking":
    case "reconnecting":
      return AMBER;
    case "speaking":
      return PURPLE;
    default:
      return FAINT;
  }
}

function minutes(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function SessionPill({ state, onToggle }: { state: VoiceState; onToggle: () => void }) {
  const { phase, micMuted, level } = state;
  const colour = phaseColour(phase);
  const mutedIdle = micMuted && phase === "listening";
  const label =
    phase === "off" ? "Talk" : `${mutedIdle ? "mic muted" : PHASE_LABEL[phase]} · tap to stop`;
  const metered = !["off", "ready", "warming"].includes(phase) && !micMuted;
  const fill = metered ? Math.min(100, level * 400) : 0;
  const spinning = phase === "connecting" || phase === "reconnecting" || phase === "warming";
  const icon = spinning ? (
    <LoadingOutlined />
  ) : phase === "hearing" ? (
    <span className="bv-pulse">
      <AudioOutlined />
    </span>
  ) : micMuted ? (
    <AudioMutedOutlined />
  ) : (
    <AudioOutlined />
  );
  return (
    <button
      type="button"
      data-phase={phase}
      aria-label={label}
      onClick={onToggle}
      style={{
        position: "relative",
        overflow: "hidden",
        width: "100%",
        height: 36,
        borderRadius: 18,
        border: `1px solid ${colour}`,
        background: "transparent",
        color: "rgba(255, 255, 255, 0.9)",
        cursor: "pointer",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        gap: 8,
        fontSize: 14,
      }}
    >
      <span
        aria-hidden
        style={{
          position: "absolute",
          inset: 0,
          width: `${fill}%`,
          background: colour,
          opacity: 0.24,
          transition: "width 80ms linear",
        }}
      />
      <span style={{ position: "relative", display: "inline-flex", alignItems: "center", gap: 8 }}>
        {icon}
        <span>{label}</span>
        {metered && (
          <span aria-hidden style={{ display: "inline-flex", alignItems: "flex-end", gap: 2 }}>
            {Array.from({ length: 7 }, (_, i) => (
              <span
                key={i}
                style={{
                  width: 3,
                  height: 5 + 1.5 * i,
                  borderRadius: 1,
                  background: fill >= ((i + 1) / 7) * 100 ? colour : FAINT,
                }}
              />
            ))}
          </span>
        )}
      </span>
    </button>
  );
}

function Bubble({
  turn,
  enabled,
  onChoose,
}: {
  turn: Turn;
  enabled: boolean;
  onChoose: (key: string, option: string) => void;
}) {
  if (turn.kind) {
    return (
      <div data-turn="status" style={{ color: AMBER, display: "flex", gap: 8, fontSize: 13 }}>
        <WarningOutlined />
        <span>{turn.text}</span>
      </div>
    );
  }
  const you = turn.who === "you";
  const style: CSSProperties = {
    alignSelf: you ? "flex-end" : "flex-start",
    maxWidth: "85%",
    borderRadius: 12,
    padding: "8px 12px",
    background: you ? "rgba(22, 119, 255, 0.28)" : "rgba(255, 255, 255, 0.08)",
    overflowWrap: "anywhere",
  };
  return (
    <>
      <div data-turn={turn.who} style={style} className="bv-bubble">
        {you ? (
          <span style={{ whiteSpace: "pre-wrap" }}>{turn.text}</span>
        ) : (
          <ReactMarkdown remarkPlugins={[remarkGfm]}>{turn.text}</ReactMarkdown>
        )}
      </div>
      {turn.options && turn.options.length > 0 && (
        <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }} data-choices>
          {turn.options.map((option) => (
            <Button
              key={option}
              shape="round"
              size="large"
              type={turn.answer === option ? "primary" : "default"}
              disabled={!enabled || turn.answer !== undefined}
              onClick={() => onChoose(turn.key, option)}
            >
              {option}
            </Button>
          ))}
        </div>
      )}
    </>
  );
}

export function VoiceScreen() {
  const [session] = useState(() => new VoiceSession());
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const scroller = useRef<HTMLDivElement>(null);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const lastCount = useRef(0);

  useEffect(() => {
    void session.open();
    return () => session.dispose();
  }, [session]);

  // Earlier turns go in above what is on screen; the view stays where it was.
  // New turns at the end bring the view down to them.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (anchor.current) {
      el.scrollTop = anchor.current.top + (el.scrollHeight - anchor.current.height);
      anchor.current = null;
    } else if (state.turns.length !== lastCount.current || state.waiting) {
      el.scrollTop = el.scrollHeight;
    }
    lastCount.current = state.turns.length;
  }, [state.turns, state.waiting, state.lost]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || el.scrollTop > LOAD_EARLIER_PX || !state.hasMore || state.loadingEarlier) return;
    anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    void session.loadEarlier().then((loaded) => {
      if (!loaded) anchor.current = null;
    });
  };

  const on = state.phase !== "off";
  const lastReply = [...state.turns].reverse().find((t) => t.who === "brindle");
  const dictating = state.dictation !== "idle";
  const statusText =
    state.mode === "text"
      ? state.dictation === "starting"
        ? "opening the mic…"
        : state.dictation === "recording"
          ? `recording ${minutes(state.dictationMs)}`
          : state.dictation === "transcribing"
            ? "transcribing…"
            : on
              ? PHASE_LABEL[state.phase]
              : ""
      : "";

  const extra = (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 4 }}>
      {statusText && (
        <span data-status style={{ fontSize: 12, opacity: 0.65, marginRight: 4 }}>
          {statusText}
        </span>
      )}
      {state.mode === "voice" && on && (
        <Tooltip title={state.micMuted ? "The microphone is muted" : "Brindle is listening"}>
          <Button
            type="text"
            aria-label={state.micMuted ? "The microphone is muted" : "Brindle is listening"}
            icon={state.micMuted ? <AudioMutedOutlined /> : <AudioOutlined />}
            onClick={session.toggleMic}
          />
        </Tooltip>
      )}
      <Tooltip title={state.repliesMuted ? "Replies are silent" : "Replies are read out loud"}>
        <Button
          type="text"
          aria-label={state.repliesMuted ? "Replies are silent" : "Replies are read out loud"}
          icon={state.repliesMuted ? <StopOutlined /> : <SoundOutlined />}
          onClick={session.toggleReplies}
        />
      </Tooltip>
    </span>
  );

  const typing = (
    <div style={{ display: "flex", gap: 8, alignItems: "flex-end" }}>
      <Input.TextArea
        value={state.draft}
        autoSize={{ minRows: 1, maxRows: 5 }}
        placeholder={
          state.dictation === "recording" ? "Listening — tap the square when you are done" : "Type"
        }
        onChange={(e) => session.setDraft(e.target.value)}
        onPressEnter={(e) => {
          if (e.shiftKey) return;
          e.preventDefault();
          session.send();
        }}
      />
      <Tooltip
        title={
          state.dictation === "recording"
            ? "Stop recording and transcribe"
            : "Record and transcribe into the box"
        }
      >
        <Button
          aria-label={
            state.dictation === "recording"
              ? "Stop recording and transcribe"
              : "Record and transcribe into the box"
          }
          icon={
            state.dictation === "recording" ? (
              <StopOutlined />
            ) : dictating ? (
              <LoadingOutlined />
            ) : (
              <AudioOutlined />
            )
          }
          disabled={state.dictation === "starting" || state.dictation === "transcribing"}
          onClick={session.toggleDictation}
        />
      </Tooltip>
      <Button type="primary" disabled={!state.draft.trim()} onClick={session.send}>
        Send
      </Button>
    </div>
  );

  return (
    <div
      data-screen="voice"
      style={{
        maxWidth: 640,
        width: "100%",
        margin: "0 auto",
        flex: 1,
        minHeight: 0,
        display: "flex",
        flexDirection: "column",
        gap: 8,
      }}
    >
      {state.notice && (
        <Alert
          type={state.notice.level}
          title={state.notice.text}
          closable={{ onClose: session.dismissNotice }}
          showIcon
          data-notice
        />
      )}
      {!state.canSpeak && (
        <Alert type="info" title="this browser cannot speak — you'll see replies, not hear them" />
      )}
      {state.turns.length > 0 && (
        <div>
          <Button size="small" onClick={() => void session.clear()}>
            New conversation
          </Button>
        </div>
      )}
      <div
        ref={scroller}
        onScroll={onScroll}
        data-transcript
        style={{
          flex: 1,
          minHeight: 0,
          overflowY: "auto",
          display: "flex",
          flexDirection: "column",
          gap: 10,
          paddingBottom: 8,
        }}
      >
        {state.loadingEarlier && (
          <div style={{ textAlign: "center", opacity: 0.6, fontSize: 12 }}>
            loading earlier turns…
          </div>
        )}
        {state.turns.length === 0 && !state.waiting && (
          <div style={{ opacity: 0.6, margin: "auto", textAlign: "center", padding: 24 }}>
            Ask what&apos;s in review, or file a ticket. It answers questions and files tickets — it
            cannot edit code.
          </div>
        )}
        {state.turns.map((turn) => (
          <Bubble
            key={turn.key}
            turn={turn}
            enabled={on && turn === lastReply}
            onChoose={session.choose}
          />
        ))}
        {state.lost && (
          <div data-lost style={{ color: AMBER, display: "flex", gap: 8, fontSize: 13 }}>
            <WarningOutlined />
            <span>{TEXT.lost}</span>
          </div>
        )}
        {state.waiting && (
          <div
            role="status"
            aria-label="Brindle is thinking"
            className={`bv-dots${state.progressTick ? " bv-swell" : ""}`}
            key={state.progressTick}
          >
            <span className="bv-dot" />
            <span className="bv-dot" />
            <span className="bv-dot" />
          </div>
        )}
      </div>
      <div style={{ position: "sticky", bottom: 0 }}>
        <Tabs
          size="small"
          activeKey={state.mode}
          onChange={(key) => session.setMode(key === "text" ? "text" : "voice")}
          tabBarExtraContent={{ right: extra }}
          items={[
            { key: "text", label: "Typing", children: typing },
            {
              key: "voice",
              label: "Voice",
              children: <SessionPill state={state} onToggle={session.toggleSession} />,
            },
          ]}
        />
      </div>
    </div>
  );
}
