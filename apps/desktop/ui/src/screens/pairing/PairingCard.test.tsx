// @vitest-environment jsdom
// The pairing-and-devices card on the desktop and on a paired phone, against a
// stand-in API: only the desktop may show a code or revoke a device, and the
// phone's buttons say so instead of offering what the API refuses.
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { stubApi, type Call } from "../../test/api";
import { PairingCard } from "./PairingCard";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function mount(local: boolean) {
  stubApi((call: Call) => {
    if (call.path === "/api/device")
      return [200, { local, name: local ? "this computer" : "phone" }];
    if (call.path === "/api/devices") {
      return [
        200,
        [{ id: 4, name: "old phone", created_at: null, revoked_at: null, last_seen_at: null }],
      ];
    }
    return [200, { registered: false, lan_access: "off", lan_url: "" }];
  });
  render(
    <App>
      <PairingCard />
    </App>,
  );
}

it.each([
  ["the desktop", true, false],
  ["a paired phone", false, true],
])("on %s, the code and revoke buttons are disabled: %s", async (_, local, disabled) => {
  mount(local);
  const revoke = await screen.findByRole("button", { name: "Revoke" });
  const show = screen.getByRole("button", { name: "Show pairing code" });
  await vi.waitFor(() => expect(show.hasAttribute("disabled")).toBe(disabled));
  expect(revoke.hasAttribute("disabled")).toBe(disabled);
  expect(
    screen.queryByText(
      "Only the desktop running Brindle can show a pairing code or revoke a device.",
    ) !== null,
  ).toBe(disabled);
});
