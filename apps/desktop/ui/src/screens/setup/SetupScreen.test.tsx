// @vitest-environment jsdom
// The setup screen against a stand-in API: the working directory's save rule,
// and Claude Code's registration replacing the report and its blockers.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import type { Blocker } from "../../api/types";
import { stubApi, writes, type Answer, type Call } from "../../test/api";
import { SetupScreen } from "./SetupScreen";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const SETTINGS = { working_dir: "~/code", stt_engine: "whisper", public_url: "" };

const check = (id: string, state: string, kind = "must", children: unknown[] = []) => ({
  id,
  title: id,
  detail: `${id} is ${state}`,
  state,
  kind,
  approximate: false,
  children,
});

/** A report whose working directory fails (a blocker) and whose MCP check is as given. */
const report = (mcp: string, dirState = "fail") => ({
  checks: [
    check("working_dir", dirState),
    check("coding_agent", "ok", "must", [check("claude_mcp", mcp, "should")]),
    check("git", "ok"),
  ],
  working_dir: "/home/me/code",
  working_dir_input: "~/code",
  repos: [],
});

function mount(answer: (call: Call) => Answer | undefined = () => undefined) {
  const calls = stubApi((call) => {
    const own = answer(call);
    if (own) return own;
    if (call.path === "/api/device") return [200, { local: true, name: "this computer" }];
    if (call.path === "/api/settings") return [200, SETTINGS];
    if (call.path === "/api/preflight/network") return [200, { checks: [] }];
    return [200, report("warn")];
  });
  const onBlockers = vi.fn<(blockers: Blocker[]) => void>();
  render(
    <App>
      <SetupScreen
        onBlockers={onBlockers}
        onFinished={() => undefined}
        onAgentsChanged={() => undefined}
      />
    </App>,
  );
  return { calls, onBlockers };
}

async function field() {
  const input = screen.getByLabelText("working directory") as HTMLInputElement;
  await waitFor(() => expect(input.disabled).toBe(false));
  await waitFor(() => expect(input.value).toBe("~/code"));
  return input;
}

it.each<[string, string, unknown[]]>([
  ["left unchanged", "~/code", []],
  ["changed only by spaces around it", "  ~/code ", []],
  ["emptied", "   ", []],
  // Only the working directory: the screen's copy of the other settings may
  // be older than a choice made since, and the backend merges.
  [
    "changed",
    " ~/work ",
    [{ method: "PUT", path: "/api/settings", body: { working_dir: "~/work" } }],
  ],
])("the working directory %s", async (_, typed, sent) => {
  const { calls } = mount((call) =>
    call.method === "PUT" ? [200, { ...SETTINGS, working_dir: "~/work" }] : undefined,
  );
  const input = await field();
  fireEvent.change(input, { target: { value: typed } });
  fireEvent.blur(input);
  fireEvent.keyDown(input, { key: "Enter" }); // a second leave while saving adds nothing
  if (sent.length) {
    await screen.findByText("working directory saved");
    expect(input.value).toBe("~/work");
    // The checks run again for the new directory.
    await waitFor(() => expect(calls.filter((c) => c.path === "/api/preflight")).toHaveLength(2));
  }
  expect(writes(calls)).toEqual(sent);
});

it("registering Claude Code replaces the report, so the blockers follow at once", async () => {
  const { calls, onBlockers } = mount((call) =>
    call.method === "POST" ? [200, report("ok", "ok")] : undefined,
  );
  await waitFor(() => expect(onBlockers).toHaveBeenCalled());
  expect(onBlockers.mock.lastCall?.[0].map((b) => b.id)).toEqual(["working_dir"]);
  screen.getByText("Some of it is still unmet");
  fireEvent.click(await screen.findByRole("button", { name: "Register it for me" }));
  await screen.findByText(
    "Registered. Sessions already open loaded their servers when they started, so restart them.",
  );
  expect(onBlockers.mock.lastCall?.[0]).toEqual([]);
  expect(screen.queryByText("Some of it is still unmet")).toBeNull();
  expect(writes(calls)).toEqual([
    { method: "POST", path: "/api/preflight/claude-mcp", body: undefined },
  ]);
});

it("a refused registration says why and keeps the button", async () => {
  mount((call) =>
    call.method === "POST"
      ? [409, { detail: "claude mcp add-json failed: not signed in" }]
      : undefined,
  );
  fireEvent.click(await screen.findByRole("button", { name: "Register it for me" }));
  await screen.findByText("claude mcp add-json failed: not signed in");
  // (Its spinner's leaving animation never ends under jsdom, so it is found by its text.)
  expect(screen.getByText("Register it for me").closest("button")).not.toBeNull();
  expect(screen.queryByText(/^Registered\./)).toBeNull();
});

it("shows a paired phone the working directory without letting it change it", async () => {
  const { calls } = mount((call) =>
    call.path === "/api/device" ? [200, { local: false, name: "phone" }] : undefined,
  );
  await screen.findByText(/Only the desktop running Brindle can change it\./);
  const input = screen.getByLabelText("working directory") as HTMLInputElement;
  await waitFor(() => expect(input.value).toBe("~/code"));
  expect(input.disabled).toBe(true);
  expect(writes(calls)).toEqual([]);
});
