// Pairing and devices, as the setup screen embeds it: whether the tunnel
// carries the pairing link, a one-time code drawn as a QR code, and the
// paired devices with revoke and remove.

import { App, Alert, Button, Popconfirm, Spin, Switch, Tag, Typography } from "antd";
import { QRCodeSVG } from "qrcode.react";
import { useCallback, useEffect, useState } from "react";
import {
  devices as loadDevices,
  dismissDevice,
  errorText,
  pairStart,
  putSettings,
  revokeDevice,
  thisDevice,
  tunnelStatus,
} from "../../api/client";
import type { Json } from "../../api/types";
import { isLoopback, localTime, pairLink, readOffer, type PairOffer } from "./offer";
import { usePollUntil } from "./usePollUntil";

/** How often devices and tunnel are reloaded while a code is shown. */
export const PAIR_REFRESH_MS = 3_000;
const QR_SIZE_PX = 196;

interface Device {
  id: number | string;
  name: string;
  revoked_at: string | null;
  last_seen_at: string | null;
}

function deviceList(answer: unknown): Device[] {
  const list = Array.isArray(answer) ? answer : (answer as { devices?: unknown } | null)?.devices;
  if (!Array.isArray(list)) return [];
  return list
    .filter((d): d is Json => d !== null && typeof d === "object")
    .map((d) => ({
      id: d.id as number | string,
      name: typeof d.name === "string" && d.name ? d.name : `device ${String(d.id)}`,
      revoked_at: typeof d.revoked_at === "string" ? d.revoked_at : null,
      last_seen_at: typeof d.last_seen_at === "string" ? d.last_seen_at : null,
    }));
}

// The tag of the tunnel line stands apart from the sentence that follows it.
const TAG_BESIDE_TEXT = { marginInlineEnd: 8 };

const withoutScheme = (url: string) => url.replace(/^https?:\/\//, "");

function TunnelLine({ status }: { status: Json }) {
  const mismatch = typeof status.host_mismatch === "string" ? status.host_mismatch : "";
  const publicUrl = typeof status.public_url === "string" ? status.public_url : "";
  const refusal = typeof status.refusal === "string" ? status.refusal : "";
  if (mismatch) {
    return (
      <Alert
        type="warning"
        style={{ marginBottom: 12 }}
        title={
          <>
            <Tag style={TAG_BESIDE_TEXT} color="orange">
              tunnel moved
            </Tag>
            This install is registered at {mismatch}, which is not the tunnel it is configured for
            any more — so it keeps dialling a name that no longer answers, and a QR shown here would
            point there. Re-register to move it:{" "}
            <Typography.Text code>python -m backend.lib.tenant register</Typography.Text>. Your
            phone pairs again afterwards.
          </>
        }
      />
    );
  }
  if (status.registered === true) {
    return (
      <Typography.Paragraph>
        <Tag style={TAG_BESIDE_TEXT} color="green">
          tunnel
        </Tag>
        {publicUrl
          ? `This install is registered, and the QR pairs at ${withoutScheme(publicUrl)}. A phone anywhere can use it.`
          : "This install is registered with the tunnel, but no tunnel has come up in this session, so there is no public hostname to pair at yet. Restart Brindle."}
      </Typography.Paragraph>
    );
  }
  return (
    <Typography.Paragraph>
      <Tag style={TAG_BESIDE_TEXT} color="orange">
        no tunnel
      </Tag>
      {lanUrl(status)
        ? "This install is not registered with the tunnel, so a code shown here only works on this network — a phone on mobile data will not reach it."
        : "This install is not registered with the tunnel, and Brindle listens on this computer only — so no phone can reach a code shown here until phones on this network are let in below."}{" "}
      {refusal
        ? `The tunnel said: “${refusal}”`
        : "Pairing otherwise works exactly as it does with one."}
    </Typography.Paragraph>
  );
}

const lanUrl = (status: Json | null) =>
  status && typeof status.lan_url === "string" ? status.lan_url : "";

/**
 * The opt-in that lets phones on this network reach Brindle directly: only
 * the desktop may turn it on, and while it is on the card says what that
 * costs — the tokens travel over the network in the clear.
 */
function LocalNetwork({
  status,
  local,
  onChanged,
}: {
  status: Json;
  local: boolean;
  onChanged: () => void;
}) {
  const { message } = App.useApp();
  const [saving, setSaving] = useState(false);
  const on = status.lan_access === "on";
  const url = lanUrl(status);
  const problem = typeof status.lan_problem === "string" ? status.lan_problem : "";

  const toggle = async (next: boolean) => {
    setSaving(true);
    try {
      await putSettings({ lan_access: next ? "on" : "off" });
      void message.success(
        next ? "phones on this network can reach Brindle" : "only this computer reaches Brindle",
      );
      onChanged();
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div data-lan style={{ margin: "4px 0 12px" }}>
      <label style={{ display: "flex", alignItems: "center", gap: 10, cursor: "pointer" }}>
        <Switch
          checked={on}
          loading={saving}
          disabled={!local}
          onChange={(next) => void toggle(next)}
          aria-label="Let phones on this network reach Brindle"
        />
        <Typography.Text>Let phones on this network reach Brindle</Typography.Text>
      </label>
      <Typography.Paragraph type="secondary" style={{ margin: "4px 0 0" }}>
        {!local
          ? "Only the desktop running Brindle can change this."
          : on && url
            ? `Brindle also listens at ${url.replace(/^http:\/\//, "")}, and a code shown here points there.`
            : "Off: Brindle listens on this computer only."}
      </Typography.Paragraph>
      {on && problem && <Alert type="warning" showIcon style={{ marginTop: 8 }} title={problem} />}
      {on && url && (
        <Alert
          type="warning"
          showIcon
          style={{ marginTop: 8 }}
          title="Tokens cross this network unencrypted"
          description="Anyone on it who can watch its traffic can read a device's token as it pairs or asks, and use the board as that device. Leave this off on a network you do not trust, such as a café's, and turn it off when you are done."
        />
      )}
    </div>
  );
}

function OfferPanel({ offer }: { offer: PairOffer }) {
  const { base, link } = pairLink(offer);
  const expires = new Date(offer.expiresAt).toLocaleTimeString();
  return (
    <div
      style={{
        display: "flex",
        flexWrap: "wrap",
        gap: 16,
        alignItems: "flex-start",
        margin: "12px 0",
      }}
    >
      <div data-qr style={{ background: "#fff", padding: 16, borderRadius: 8, lineHeight: 0 }}>
        <QRCodeSVG value={link} size={QR_SIZE_PX} title={link} />
      </div>
      <div style={{ flex: "1 1 220px", minWidth: 0 }}>
        <Typography.Paragraph>
          Code <Typography.Text code>{offer.code}</Typography.Text>, expires {expires}. It works
          once.
        </Typography.Paragraph>
        <Typography.Paragraph type="secondary">
          Points at {base}
          {offer.publicUrl
            ? ""
            : offer.lanUrl
              ? " — this computer on your local network. A phone off this network will not reach it."
              : isLoopback(base)
                ? " — this computer’s own loopback address, which no phone can reach. Let phones on this network reach Brindle above, or register the tunnel."
                : " — this page’s own origin, because PUBLIC_URL is not set on the server. A phone off this network will not reach it."}
        </Typography.Paragraph>
        <Typography.Paragraph copyable={{ text: link }} style={{ wordBreak: "break-all" }}>
          <Typography.Link href={link} data-pair-link>
            {link}
          </Typography.Link>
        </Typography.Paragraph>
      </div>
    </div>
  );
}

export function PairingCard() {
  const { message } = App.useApp();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [tunnel, setTunnel] = useState<Json | null>(null);
  const [offer, setOffer] = useState<PairOffer | null>(null);
  const [starting, setStarting] = useState(false);
  // Whether this is the computer running Brindle (null until known): only it may
  // show a pairing code or revoke a device, so a paired phone's buttons stay off.
  const [local, setLocal] = useState<boolean | null>(null);
  const paired = local === false;

  useEffect(() => {
    thisDevice()
      .then((d) => setLocal(typeof d?.local === "boolean" ? d.local : null))
      .catch(() => undefined);
  }, []);

  const reload = useCallback(() => {
    loadDevices()
      .then((answer) => setDevices(deviceList(answer)))
      .catch(() => undefined);
    tunnelStatus()
      .then((answer) => setTunnel(answer && typeof answer === "object" ? answer : null))
      .catch(() => undefined);
  }, []);

  useEffect(reload, [reload]);
  usePollUntil(reload, offer?.expiresAt ?? null, PAIR_REFRESH_MS);

  const start = async () => {
    setStarting(true);
    try {
      const next = readOffer(await pairStart());
      if (next) setOffer(next);
    } catch (error) {
      void message.error(errorText(error));
    } finally {
      setStarting(false);
    }
  };

  const revoke = async (device: Device) => {
    try {
      await revokeDevice(device.id);
      void message.success(`${device.name} revoked`);
      reload();
    } catch (error) {
      void message.error(errorText(error));
    }
  };

  const remove = async (device: Device) => {
    try {
      setDevices(deviceList(await dismissDevice(device.id)));
      void message.success(`${device.name} removed from the list`);
    } catch (error) {
      void message.error(errorText(error));
    }
  };

  return (
    <div data-pairing-card>
      {tunnel !== null && <TunnelLine status={tunnel} />}
      {tunnel !== null && (
        <LocalNetwork status={tunnel} local={local === true} onChanged={reload} />
      )}
      <Button
        type={offer ? "default" : "primary"}
        loading={starting}
        disabled={paired}
        onClick={() => void start()}
      >
        {offer ? "Show a new code" : "Show pairing code"}
      </Button>
      {paired && (
        <Typography.Paragraph type="secondary" style={{ margin: "4px 0 0" }}>
          Only the desktop running Brindle can show a pairing code or revoke a device.
        </Typography.Paragraph>
      )}
      {offer && <OfferPanel offer={offer} />}
      <Typography.Title level={5} style={{ marginTop: 16 }}>
        Paired devices
      </Typography.Title>
      {devices === null ? (
        <Spin size="small" />
      ) : devices.length === 0 ? (
        <Typography.Text type="secondary">no devices</Typography.Text>
      ) : (
        <div style={{ border: "1px solid #303030", borderRadius: 8 }}>
          {devices.map((device, i) => {
            const seen = localTime(device.last_seen_at);
            return (
              <div
                key={String(device.id)}
                data-device={device.name}
                style={{
                  display: "flex",
                  alignItems: "center",
                  gap: 12,
                  padding: "8px 12px",
                  borderTop: i === 0 ? undefined : "1px solid #303030",
                }}
              >
                <div style={{ flex: 1, minWidth: 0 }}>
                  <Typography.Text strong>{device.name}</Typography.Text>
                  {device.revoked_at && (
                    <Tag color="red" style={{ marginLeft: 8 }}>
                      revoked
                    </Tag>
                  )}
                  <div>
                    <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                      {seen ? `last seen ${seen}` : "never used"}
                    </Typography.Text>
                  </div>
                </div>
                {device.revoked_at ? (
                  <Button size="small" disabled={paired} onClick={() => void remove(device)}>
                    Remove from list
                  </Button>
                ) : (
                  <Popconfirm
                    title={`Revoke ${device.name}?`}
                    description="It stops working on its next request. It cannot be un-revoked — pair again for a new token."
                    okText="Revoke"
                    okButtonProps={{ danger: true }}
                    onConfirm={() => revoke(device)}
                  >
                    <Button size="small" danger disabled={paired}>
                      Revoke
                    </Button>
                  </Popconfirm>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
