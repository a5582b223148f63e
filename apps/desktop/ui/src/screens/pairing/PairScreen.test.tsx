// @vitest-environment jsdom
// The screen a pairing link lands on, against a stand-in API.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { getToken, setToken } from "../../api/token";
import { stubApi, writes, type Answer } from "../../test/api";
import { PairScreen } from "./PairScreen";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  setToken("");
  window.history.replaceState(null, "", "/");
});

function mount(path: string, answer: Answer = [200, { device_token: "phone-token" }]) {
  window.history.replaceState(null, "", path);
  const calls = stubApi(() => answer);
  const onPaired = vi.fn();
  const onOpenSettings = vi.fn();
  render(
    <App>
      <PairScreen onPaired={onPaired} onOpenSettings={onOpenSettings} />
    </App>,
  );
  return { calls, onPaired, onOpenSettings };
}

it.each([
  ["no query at all, though a token is stored", "/pair", "stored-token"],
  ["an empty code", "/pair?code=", ""],
])("warns that the link has no code: %s", (_, path, token) => {
  setToken(token);
  const { calls, onOpenSettings } = mount(path);
  screen.getByText("No pairing code in this link");
  expect(screen.queryByRole("button", { name: "Pair" })).toBeNull();
  fireEvent.click(screen.getByText("Open Settings"));
  expect(onOpenSettings).toHaveBeenCalledOnce();
  expect(calls).toEqual([]);
});

it("redeems the code under the trimmed name, stores the token and tells the frame", async () => {
  const { calls, onPaired } = mount("/pair?code=K7QM2XPA");
  screen.getByText("K7QM2XPA");
  // The label names the field, so that a screen reader says what to type.
  fireEvent.change(screen.getByLabelText("Name this device"), { target: { value: "  my phone " } });
  fireEvent.click(screen.getByRole("button", { name: "Pair" }));
  await screen.findByText("This device is paired");
  expect(writes(calls)).toEqual([
    {
      method: "POST",
      path: "/api/pair/redeem",
      body: { code: "K7QM2XPA", device_name: "my phone" },
    },
  ]);
  expect(getToken()).toBe("phone-token");
  expect(onPaired).toHaveBeenCalledOnce();
});

it.each<[string, Answer, string]>([
  [
    "a used code",
    [409, { detail: "That pairing code was already used — show a new code" }],
    "That pairing code was already used — show a new code",
  ],
  [
    "too many attempts",
    [429, { detail: "Too many pairing attempts — wait a minute and try again" }],
    "Too many pairing attempts — wait a minute and try again",
  ],
  ["an answer without a token", [200, {}], "the API answered without a token"],
])("keeps the form and says why on %s", async (_, answer, text) => {
  const { onPaired } = mount("/pair?code=K7QM2XPA", answer);
  fireEvent.change(screen.getByLabelText("Name this device"), { target: { value: "phone" } });
  fireEvent.click(screen.getByRole("button", { name: "Pair" }));
  await screen.findByText(text);
  await waitFor(() =>
    expect(screen.getByRole("button", { name: "Pair" }).className).not.toMatch(/loading/),
  );
  expect((screen.getByLabelText("Name this device") as HTMLInputElement).value).toBe("phone");
  expect(screen.queryByText("This device is paired")).toBeNull();
  expect(getToken()).toBe("");
  expect(onPaired).not.toHaveBeenCalled();
});
