// @vitest-environment jsdom
// The device's token card against a stand-in API that knows one good token.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setUnauthorizedHandler } from "../../api/client";
import { getToken, setToken } from "../../api/token";
import { stubApi, type Call } from "../../test/api";
import { TokenCard } from "./TokenCard";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

const GOOD = "the-local-token";
let calls: Call[];
let headers: (string | null)[];

beforeEach(() => {
  headers = [];
  calls = stubApi((call) => {
    headers.push(getToken());
    if (getToken() === "down") return [502, "Bad Gateway"];
    return call.path === "/api/tickets" && getToken() === GOOD
      ? [200, { tickets: [], truncated: {} }]
      : [401, { detail: "A valid device token is required" }];
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  setUnauthorizedHandler(null);
  setToken("");
});

function mount(authError = false) {
  const onSaved = vi.fn();
  const onConnected = vi.fn();
  render(
    <App>
      <TokenCard authError={authError} onSaved={onSaved} onConnected={onConnected} />
    </App>,
  );
  // The label names the field.
  const field = screen.getByLabelText("Token") as HTMLInputElement;
  return { field, onSaved, onConnected };
}

it.each([
  ["the right token, pasted with a newline", `${GOOD}\n`, "connected", GOOD, true],
  ["a wrong token", "  not-it ", "the API rejected that token", "not-it", false],
  // The token may be right: the API failing is not called a refusal.
  ["a token while the API fails", "down", "502: Bad Gateway", "down", false],
])("saves %s, tells the frame, then tries it", async (_, typed, said, stored, connected) => {
  const unauthorised = vi.fn();
  setUnauthorizedHandler(unauthorised);
  const { field, onSaved, onConnected } = mount();
  fireEvent.change(field, { target: { value: typed } });
  fireEvent.click(screen.getByRole("button", { name: "Save" }));
  await screen.findByText(said);
  expect(getToken()).toBe(stored);
  expect(field.value).toBe(stored);
  expect(onSaved).toHaveBeenCalledOnce();
  // The trial is made with the new token; a refusal also reaches the frame's
  // handler, which marks the token refused.
  expect(calls.map((c) => c.path)).toEqual(["/api/tickets"]);
  expect(headers).toEqual([stored]);
  expect(onConnected).toHaveBeenCalledTimes(connected ? 1 : 0);
  expect(unauthorised).toHaveBeenCalledTimes(said === "the API rejected that token" ? 1 : 0);
});

it("starts from the stored token, and Clear forgets it", async () => {
  setToken("old-token");
  const { field } = mount();
  expect(field.value).toBe("old-token");
  fireEvent.click(screen.getByRole("button", { name: "Clear" }));
  await screen.findByText("token cleared");
  expect(field.value).toBe("");
  expect(getToken()).toBe("");
  expect(calls).toEqual([]);
});

it.each([
  [true, 1],
  [false, 0],
])("shows the refused-token notice only while the frame reports one (%s)", (authError, n) => {
  mount(authError);
  expect(screen.queryAllByText("The API rejected this device's token")).toHaveLength(n);
});
