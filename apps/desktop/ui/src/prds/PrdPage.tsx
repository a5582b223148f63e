// One PRD: its header with "Process", the document, and a board of its
// tickets on which cards open the ticket drawer over the PRD.

import { ArrowLeftOutlined } from "@ant-design/icons";
import { App, Button, Tabs, Tag, Tooltip, Typography } from "antd";
import { useState } from "react";
import { errorText, patchPrd } from "../api/client";
import type { TicketList } from "../api/types";
import type { PrdTab } from "../frame/routes";
import { Markdown } from "../markdown/Markdown";
import { STATUSES, type Ticket } from "../tickets/model";
import { COLUMN_HINTS, WorkerBoard, type ColumnHints } from "../worker/WorkerBoard";
import { prdStatusMeta, type Prd } from "./model";

export const BODY_MISSING =
  "The document file for this PRD is missing — the server could not read it.";

interface Props {
  prd: Prd;
  tab: PrdTab;
  narrow: boolean;
  tickets: Ticket[];
  truncated: TicketList["truncated"];
  onBack: () => void;
  onTab: (tab: PrdTab) => void;
  onOpenTicket: (id: number) => void;
  onChanged: () => void;
  onDraggingChange: (dragging: boolean) => void;
}

/** The board's hints for a PRD's own tickets: there is no "New ticket" here; Process queues them. */
export const PRD_COLUMN_HINTS: ColumnHints = {
  ...COLUMN_HINTS,
  ready: "Nothing queued. Process puts this PRD's tickets here, or move one from Backlog.",
};

export function ticketsTabLabel(shown: number, children: number): string {
  return shown === children ? `Tickets (${children})` : `Tickets (${shown} of ${children})`;
}

export function PrdPage(props: Props) {
  const { prd, tab, narrow, tickets, truncated, onBack, onTab, onOpenTicket, onChanged } = props;
  const { message } = App.useApp();
  const [processing, setProcessing] = useState(false);
  const meta = prdStatusMeta(prd.status);
  const children = Array.isArray(prd.children) ? prd.children.length : 0;

  const process = async () => {
    setProcessing(true);
    try {
      await patchPrd(prd.id, { status: "running" });
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setProcessing(false);
      onChanged();
    }
  };

  const canProcessNow = prd.can_process === true;
  const processButton = (
    <Button
      type="primary"
      loading={processing}
      disabled={!canProcessNow}
      onClick={() => void process()}
    >
      Process
    </Button>
  );

  const document = prd.body_missing ? (
    <Typography.Text type="danger">{BODY_MISSING}</Typography.Text>
  ) : prd.body?.trim() ? (
    <Markdown text={prd.body} variant="document" />
  ) : (
    <Typography.Text type="secondary">This PRD has no body.</Typography.Text>
  );

  return (
    <div
      className="b-prd-open"
      data-screen="prd"
      style={{
        maxWidth: tab === "ticket" ? undefined : 1100,
        width: "100%",
        margin: "0 auto",
        display: "flex",
        flexDirection: "column",
        flex: 1,
        minHeight: 0,
      }}
    >
      <div className="b-prd-header">
        <Button icon={<ArrowLeftOutlined />} onClick={onBack}>
          All PRDs
        </Button>
        <Typography.Title level={4} style={{ margin: 0, minWidth: 0, overflowWrap: "anywhere" }}>
          #{prd.id} {prd.title}
        </Typography.Title>
        <Tag color={meta.color}>{meta.label}</Tag>
        <Typography.Text type="secondary" style={{ overflowWrap: "anywhere" }}>
          {prd.repo_path}
        </Typography.Text>
        {(prd.status === "draft" || prd.status === "paused") && (
          <span style={{ marginLeft: "auto" }}>
            {!canProcessNow && prd.chain_error ? (
              <Tooltip title={prd.chain_error}>
                <span>{processButton}</span>
              </Tooltip>
            ) : (
              processButton
            )}
          </span>
        )}
      </div>
      <Tabs
        activeKey={tab}
        onChange={(key) => onTab(key as PrdTab)}
        className="b-prd-tabs"
        items={[
          { key: "doc", label: "Document", children: <div className="b-prd-doc">{document}</div> },
          {
            key: "ticket",
            label: ticketsTabLabel(tickets.length, children),
            children: (
              <div style={{ height: narrow ? undefined : "calc(100dvh - 190px)", minHeight: 320 }}>
                <WorkerBoard
                  tickets={tickets}
                  truncated={truncated}
                  columns={STATUSES}
                  accordion={narrow}
                  hints={PRD_COLUMN_HINTS}
                  onSelect={onOpenTicket}
                  onChanged={onChanged}
                  onDraggingChange={props.onDraggingChange}
                />
              </div>
            ),
          },
        ]}
      />
    </div>
  );
}
