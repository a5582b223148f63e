// @vitest-environment jsdom
// The PRD cards' controls: the priority menu is a button of its own that the
// keyboard reaches, inside a card that opens the PRD but is no button itself.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, expect, it, vi } from "vitest";
import { PRD_PAGE_SIZE } from "../api/client";
import { stubApi, writes } from "../test/api";
import { initialPrdQuery, type Prd, type PrdList } from "./model";
import { PrdListPage } from "./PrdListPage";

// Ant Design renders slowly under jsdom on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const prd = (id: number): Prd =>
  ({
    id,
    title: `Plan ${id}`,
    status: "draft",
    priority: 2,
    repo_path: "/code/app",
    children: [],
  }) as unknown as Prd;

function mount(list: Partial<PrdList>, page = 1) {
  const calls = stubApi(() => [200, {}]);
  const onOpen = vi.fn();
  const onQuery = vi.fn();
  const onChanged = vi.fn();
  const full: PrdList = { prds: [], total: 0, status_counts: {}, repos: ["/code/app"], ...list };
  render(
    <App>
      <PrdListPage
        list={full}
        query={{ ...initialPrdQuery, page }}
        narrow={false}
        onQuery={onQuery}
        onOpen={onOpen}
        onChanged={onChanged}
      />
    </App>,
  );
  return { calls, onOpen, onQuery, onChanged };
}

it("re-ranks from the priority button without opening the PRD", async () => {
  const { calls, onOpen, onChanged } = mount({ prds: [prd(7)], total: 1 });
  const card = document.querySelector("[data-prd='7']")!;
  expect(card.getAttribute("role")).toBeNull();
  const priority = screen.getByRole("button", { name: "Priority: normal" });
  expect(priority.tabIndex).toBe(0);
  fireEvent.click(priority);
  fireEvent.click(await screen.findByRole("menuitem", { name: "high" }));
  await waitFor(() => expect(onChanged).toHaveBeenCalledOnce());
  expect(writes(calls)).toEqual([{ method: "PATCH", path: "/api/prds/7", body: { priority: 1 } }]);
  expect(onOpen).not.toHaveBeenCalled();
});

it("opens the PRD from its title link and from anywhere on the card", () => {
  const { onOpen } = mount({ prds: [prd(7)], total: 1 });
  const link = screen.getByRole("link", { name: "#7 Plan 7" });
  expect(link.getAttribute("href")).toBe("/prds/7/doc");
  fireEvent.click(link);
  fireEvent.click(screen.getByText("0 tickets"));
  expect(onOpen.mock.calls).toEqual([[7], [7]]);
});

it("keeps the pager on a page out of range, and says nothing matches only when the total is 0", () => {
  mount({ prds: [], total: PRD_PAGE_SIZE + 1 }, 3);
  expect(screen.queryByText("No PRDs.")).toBeNull();
  expect(document.querySelectorAll(".ant-pagination-item")).toHaveLength(2);
  cleanup();
  mount({ prds: [], total: 0 });
  screen.getByText("No PRDs.");
});
