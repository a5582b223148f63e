// @vitest-environment jsdom
// The OpenAI key form against a stand-in API that stores one key.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { stubApi, writes, type Answer, type Call } from "../../test/api";
import { OpenAiKeyForm } from "./OpenAiKeyForm";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const STORED_TEXT = (hint: string) =>
  `A key is stored on this install${hint ? ` ending ${hint}` : ""}, and it is what transcribes.`;
const NONE_TEXT =
  "No key stored on this install, and there is nowhere else it can come from: picking this backend will fail every utterance until one is saved here.";

function mount(status: { stored: boolean; hint: string }, onPut?: (call: Call) => Answer) {
  const calls = stubApi((call) => {
    if (call.method === "PUT" && onPut) return onPut(call);
    return [200, status];
  });
  render(
    <App>
      <OpenAiKeyForm />
    </App>,
  );
  const field = screen.getByLabelText("OpenAI API key") as HTMLInputElement;
  const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
  const clear = screen.getByRole("button", { name: "Clear" }) as HTMLButtonElement;
  return { calls, field, save, clear };
}

it.each([
  ["a stored key with a hint", { stored: true, hint: "WXYZ" }, STORED_TEXT("WXYZ"), false],
  ["a stored key too short to hint at", { stored: true, hint: "" }, STORED_TEXT(""), false],
  ["no key", { stored: false, hint: "" }, NONE_TEXT, true],
])("says what is stored: %s", async (_, status, text, clearDisabled) => {
  const { field, save, clear } = mount(status);
  await screen.findByText(text);
  expect(field.placeholder).toBe(status.stored ? "replace the stored key" : "sk-…");
  expect(save.disabled).toBe(true); // nothing typed
  expect(clear.disabled).toBe(clearDisabled);
});

it("saves the trimmed key, says so, empties the field and shows the new hint", async () => {
  const { calls, field, save } = mount({ stored: false, hint: "" }, () => [
    200,
    { stored: true, hint: "9876" },
  ]);
  await screen.findByText(NONE_TEXT);
  fireEvent.change(field, { target: { value: "  sk-abcdefghijklmnop9876 " } });
  expect(save.disabled).toBe(false);
  fireEvent.click(save);
  await screen.findByText("key saved");
  await screen.findByText(STORED_TEXT("9876"));
  expect(field.value).toBe("");
  expect(writes(calls)).toEqual([
    {
      method: "PUT",
      path: "/api/settings/openai-key",
      body: { api_key: "sk-abcdefghijklmnop9876" },
    },
  ]);
});

it("clears a stored key with an empty one", async () => {
  const { calls, clear } = mount({ stored: true, hint: "WXYZ" }, () => [
    200,
    { stored: false, hint: "" },
  ]);
  await screen.findByText(STORED_TEXT("WXYZ"));
  fireEvent.click(clear);
  await screen.findByText("key cleared");
  await screen.findByText(NONE_TEXT);
  expect(writes(calls)).toEqual([
    { method: "PUT", path: "/api/settings/openai-key", body: { api_key: "" } },
  ]);
});

it("shows the API's refusal and keeps what was stored", async () => {
  const { field, save } = mount({ stored: true, hint: "WXYZ" }, () => [
    422,
    { detail: "that does not look like an API key" },
  ]);
  await screen.findByText(STORED_TEXT("WXYZ"));
  fireEvent.change(field, { target: { value: "sk-with space" } });
  fireEvent.click(save);
  await screen.findByText("that does not look like an API key");
  screen.getByText(STORED_TEXT("WXYZ"));
  await waitFor(() => expect(save.className).not.toMatch(/loading/));
});
