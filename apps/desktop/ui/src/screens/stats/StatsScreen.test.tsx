// @vitest-environment jsdom
// The stats page renders whatever shape the answer has: malformed figures
// show as absent, never as a crash.
import { cleanup, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { StatsScreen } from "./StatsScreen";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const answer = (body: unknown, status = 200) =>
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => new Response(JSON.stringify(body), { status })),
  );

const mount = () =>
  render(
    <App>
      <StatsScreen />
    </App>,
  );

it.each<[string, unknown]>([
  ["an empty object", {}],
  ["null", null],
  [
    "wrong types everywhere",
    {
      now: { total: "5", blocked: null, worker: "busy" },
      throughput: { window_days: "x", done_at: ["not a time", 5, null], run_started_at: "no" },
      quality: { first_pass: [], block_rate: { rate: "1" }, run_outcomes: { succeeded: "3" } },
      time: { queue_wait: null, worker_time: 7 },
      by_repo: [null, { repo: 1, tickets: "2" }],
      by_model: "none",
    },
  ],
])("renders %s with 14 empty days", async (_, body) => {
  answer(body);
  mount();
  await screen.findByText("Right now");
  expect(screen.getByText("Throughput · last 14 days")).toBeTruthy();
  expect(screen.getByText("No tickets done in this window")).toBeTruthy();
  expect(screen.getByText("No runs yet", { selector: "span" })).toBeTruthy();
});

it("says so when the first load fails", async () => {
  answer("down", 502);
  mount();
  await screen.findByText("Could not load stats — is the API running?");
});

it("counts cancelled runs among the runs recorded", async () => {
  answer({ quality: { run_outcomes: { succeeded: 2, failed: 1, cancelled: 1 } } });
  mount();
  const recorded = await screen.findByText("Runs recorded");
  expect(recorded.parentElement?.textContent).toContain("4");
  expect(screen.getByText(/cancelled/)).toBeTruthy();
});
