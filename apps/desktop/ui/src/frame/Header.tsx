// The header: the word mark, the main tabs, and a "more" menu for the tabs a
// user visits rarely. On narrow screens the main tabs move into a drawer.

import { EllipsisOutlined, MenuOutlined } from "@ant-design/icons";
import { Badge, Button, Drawer, Dropdown, Menu, type MenuProps } from "antd";
import type { CSSProperties, MouseEvent } from "react";
import type { Tab } from "./routes";
import { ACCENT, HEADER_HEIGHT } from "./theme";

const MORE_TABS = ["setup", "settings", "stats"] as const;
type MoreTab = (typeof MORE_TABS)[number];

const LABELS: Record<Tab, string> = {
  prds: "PRDs",
  backlog: "Backlog",
  worker: "Worker",
  voice: "Voice",
  setup: "Setup",
  settings: "Settings",
  stats: "Stats",
  pair: "Pair",
};

export const DOT_RED = "#f5222d";
export const DOT_AMBER = "#faad14";

export function WordMark({ onClick }: { onClick?: () => void }) {
  const go = (event: MouseEvent) => {
    if (!onClick) return;
    event.preventDefault();
    onClick();
  };
  return (
    <a
      href="/"
      onClick={go}
      className="brindle-wordmark"
      style={{
        fontWeight: 700,
        letterSpacing: "0.08em",
        textDecoration: "none",
        whiteSpace: "nowrap",
      }}
    >
      <span style={{ color: ACCENT }}>BRIN</span>
      <span style={{ color: "#fff" }}>DLE</span>
    </a>
  );
}

interface HeaderProps {
  tab: Tab;
  narrow: boolean;
  prds: boolean;
  authError: boolean;
  hasBlockers: boolean;
  drawerOpen: boolean;
  onDrawer: (open: boolean) => void;
  goTab: (tab: Tab) => void;
  /** The pointer or the focus reached a tab: its screen's code may be fetched. */
  onPreload?: (tab: Tab) => void;
}

function dotFor(tab: MoreTab, authError: boolean, hasBlockers: boolean): string | null {
  if (tab === "settings" && authError) return DOT_RED;
  if (tab === "setup" && hasBlockers) return DOT_AMBER;
  return null;
}

function labelWithDot(label: string, dot: string | null) {
  if (!dot) return label;
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
      {label}
      <span
        aria-hidden
        style={{ width: 6, height: 6, borderRadius: "50%", background: dot, flex: "none" }}
      />
    </span>
  );
}

const headerStyle: CSSProperties = {
  height: HEADER_HEIGHT,
  // The bottom border belongs inside the header's height, not below it.
  boxSizing: "border-box",
  flex: "none",
  display: "flex",
  alignItems: "center",
  gap: 12,
  padding: "0 16px",
  borderBottom: "1px solid rgba(255, 255, 255, 0.08)",
  background: "#141414",
};

export function Header(props: HeaderProps) {
  const { tab, narrow, prds, authError, hasBlockers, drawerOpen, onDrawer, goTab, onPreload } =
    props;
  const preload = (t: Tab) => () => onPreload?.(t);
  const mainTabs: Tab[] = [...(prds ? (["prds"] as Tab[]) : []), "backlog", "worker", "voice"];
  const moreDot = authError ? DOT_RED : hasBlockers ? DOT_AMBER : null;
  const inMore = (MORE_TABS as readonly string[]).includes(tab);

  const moreMenu: MenuProps = {
    items: MORE_TABS.map((t) => ({
      key: t,
      label: labelWithDot(LABELS[t], dotFor(t, authError, hasBlockers)),
      onMouseEnter: preload(t),
    })),
    selectable: true,
    selectedKeys: inMore ? [tab] : [],
    onClick: ({ key }) => goTab(key as Tab),
  };

  // The menu is built with the header rather than on the first click, which
  // had it appear a second late on a cold start in the desktop window.
  const more = (
    <Dropdown
      menu={moreMenu}
      trigger={["click"]}
      placement="bottomRight"
      forceRender
      onOpenChange={(open) => open && MORE_TABS.forEach((t) => onPreload?.(t))}
    >
      <Button
        type={inMore ? "primary" : "text"}
        ghost={inMore}
        aria-label="more"
        icon={
          <Badge dot={moreDot !== null} color={moreDot ?? undefined}>
            <EllipsisOutlined style={{ fontSize: 18, color: "inherit" }} />
          </Badge>
        }
      />
    </Dropdown>
  );

  return (
    <header style={headerStyle}>
      {narrow && (
        <Button
          type="text"
          aria-label="menu"
          icon={<MenuOutlined />}
          onClick={() => onDrawer(true)}
        />
      )}
      <WordMark onClick={() => goTab("worker")} />
      {narrow ? (
        <div style={{ flex: 1 }} />
      ) : (
        <Menu
          mode="horizontal"
          selectedKeys={[tab]}
          onClick={({ key }) => goTab(key as Tab)}
          items={mainTabs.map((t) => ({ key: t, label: LABELS[t], onMouseEnter: preload(t) }))}
          style={{
            flex: 1,
            minWidth: 0,
            background: "transparent",
            borderBottom: "none",
            lineHeight: `${HEADER_HEIGHT - 2}px`,
          }}
        />
      )}
      {more}
      {narrow && (
        <Drawer
          placement="left"
          size={220}
          open={drawerOpen}
          onClose={() => onDrawer(false)}
          title={
            <WordMark
              onClick={() => {
                onDrawer(false);
                goTab("worker");
              }}
            />
          }
          styles={{ body: { padding: 0 } }}
        >
          <Menu
            mode="inline"
            selectedKeys={[tab]}
            // The drawer's own surface shows through, so the list and the space
            // below it read as one panel.
            style={{ borderInlineEnd: "none", background: "transparent" }}
            onClick={({ key }) => {
              onDrawer(false);
              goTab(key as Tab);
            }}
            items={[
              ...mainTabs.map((t) => ({ key: t, label: LABELS[t] })),
              { type: "divider" as const },
              ...MORE_TABS.map((t) => ({
                key: t,
                label: labelWithDot(LABELS[t], dotFor(t, authError, hasBlockers)),
              })),
            ]}
          />
        </Drawer>
      )}
    </header>
  );
}
