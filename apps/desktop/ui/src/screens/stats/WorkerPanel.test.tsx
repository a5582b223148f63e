// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { WorkerPanel, runsInFlight } from "./WorkerPanel";

afterEach(cleanup);

const run = (id: number, elapsed: number, title: string | null = `ticket ${id}`) => ({
  kind: "work",
  run_id: id,
  elapsed_s: elapsed,
  ticket_id: id * 10,
  ticket_title: title,
  agent: "claude",
});

it("is idle with no run in flight", () => {
  render(<WorkerPanel now={{ worker: null, runs_in_flight: [] }} />);
  expect(screen.getByText("Idle")).toBeTruthy();
  expect(screen.getByText("no run in flight")).toBeTruthy();
});

it.each([
  ["the list", { worker: run(7, 125), runs_in_flight: [run(7, 125)] }],
  // A backend from before runs went several at once sends only `worker`.
  ["the single field", { worker: run(7, 125) }],
])("shows one run as before, read from %s", (_, now) => {
  render(<WorkerPanel now={now} />);
  expect(screen.getByText("Busy · work run 7")).toBeTruthy();
  expect(screen.getByText("2m 5s")).toBeTruthy();
  expect(screen.getByText("#70 ticket 7")).toBeTruthy();
});

it("lists every run in flight, with the longest one's time as the figure", () => {
  const runs = [run(9, 30), run(8, 3725, null), run(7, 61)];
  const { container } = render(<WorkerPanel now={{ worker: runs[0], runs_in_flight: runs }} />);
  expect(screen.getByText("Busy · 3 runs in flight")).toBeTruthy();
  expect(screen.getByText("1h 2m")).toBeTruthy();
  expect([...container.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
    "#90 ticket 9 · claude · 30s",
    "#80 (ticket gone) · claude · 1h 2m",
    "#70 ticket 7 · claude · 1m 1s",
  ]);
});

it("reads malformed answers as no run", () => {
  expect(runsInFlight({ runs_in_flight: "three", worker: null })).toEqual([]);
  expect(runsInFlight({ runs_in_flight: [null, 3], worker: run(1, 1) })).toEqual([]);
});
