// @vitest-environment jsdom
// A PRD's board of its own tickets says how its columns fill from here: there
// is no "New ticket" on this page, so an empty Ready column points at Process.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { stubApi } from "../test/api";
import type { Prd } from "./model";
import { PrdPage } from "./PrdPage";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

it.each([false, true])("an empty Ready column points at Process (narrow: %s)", (narrow) => {
  stubApi(() => [200, {}]);
  const prd: Prd = {
    id: 1,
    title: "Farewells",
    status: "draft",
    priority: 2,
    repo_path: "/code/app",
    can_process: true,
    children: [],
  };
  render(
    <App>
      <PrdPage
        prd={prd}
        tab="ticket"
        narrow={narrow}
        tickets={[]}
        truncated={{}}
        onBack={vi.fn()}
        onTab={vi.fn()}
        onOpenTicket={vi.fn()}
        onChanged={vi.fn()}
        onDraggingChange={vi.fn()}
      />
    </App>,
  );
  // On a phone the columns are an accordion whose empty panels start closed.
  if (narrow) fireEvent.click(screen.getByText("Ready"));
  expect(screen.getByText(/Process puts this PRD's tickets here/)).toBeTruthy();
  expect(screen.queryByText(/New ticket above/)).toBeNull();
});
