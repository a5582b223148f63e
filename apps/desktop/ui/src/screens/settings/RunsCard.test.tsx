// @vitest-environment jsdom
// The card against a stubbed API: each pick sends its own key only, and a
// paired device is shown the settings it cannot change.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { RunsCard } from "./RunsCard";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const STORED = { runs_at_once: 1, repositories: { "/code/app": { later: true } }, extra: [1] };

function api(local: boolean) {
  const puts: Record<string, unknown>[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = new URL(url, "http://x").pathname;
      if (init.method === "PUT") {
        const body = JSON.parse(String(init.body)) as Record<string, unknown>;
        puts.push(body);
        return new Response(JSON.stringify({ ...STORED, ...body }), { status: 200 });
      }
      const answers: Record<string, unknown> = {
        "/api/settings": STORED,
        "/api/repos": ["/code/app", "/code/lib"],
        "/api/device": { local, name: local ? "this computer" : "phone" },
      };
      return new Response(JSON.stringify(answers[path] ?? null), { status: 200 });
    }),
  );
  return puts;
}

const mount = () =>
  render(
    <App>
      <RunsCard reload={0} />
    </App>,
  );

it("sends only the number picked, and says what it means", async () => {
  const puts = api(true);
  mount();
  await screen.findByText("One ticket at a time — the default.");
  const three = await screen.findByText("3");
  await waitFor(() => expect(three.closest(".ant-segmented-item-disabled")).toBeNull());
  fireEvent.click(three);
  await waitFor(() => expect(puts).toEqual([{ runs_at_once: 3 }]));
  await screen.findByText(/^Up to 3 tickets at once, each in its own worktree/);
});

it("switches one repository, keeping what its entry held", async () => {
  const puts = api(true);
  mount();
  const toggle = await screen.findByRole("switch", { name: "at most one run in app at a time" });
  await waitFor(() => expect(toggle.hasAttribute("disabled")).toBe(false));
  fireEvent.click(toggle);
  await waitFor(() =>
    expect(puts).toEqual([
      { repositories: { "/code/app": { later: true, one_run_at_a_time: true } } },
    ]),
  );
  expect(screen.getByRole("switch", { name: "at most one run in lib at a time" })).toBeTruthy();
});

it("shows a paired device what it cannot change", async () => {
  const puts = api(false);
  mount();
  await screen.findByText("Only the computer running Brindle can change this.");
  const toggle = await screen.findByRole("switch", { name: "at most one run in app at a time" });
  expect(toggle.hasAttribute("disabled")).toBe(true);
  expect(screen.getByText("3").closest(".ant-segmented-item-disabled")).not.toBeNull();
  expect(puts).toEqual([]);
});
