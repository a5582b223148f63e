// @vitest-environment jsdom
// The search box across remounts of the filter panel (the layout crossing
// 768 px, the narrow Filters drawer opening): it starts from the query in
// force, and what was typed just before it went is settled, not dropped.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Filters } from "./Filters";
import { SEARCH_DEBOUNCE_MS, initialState, type BacklogAction } from "./state";

vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function panel(query: string, cleared = 0) {
  const dispatch = vi.fn<(action: BacklogAction) => void>();
  const view = render(
    <Filters
      state={{ ...initialState, query }}
      searchBox={cleared}
      onClear={() => undefined}
      dispatch={dispatch}
      result={null}
      repos={[]}
    />,
  );
  const box = () => screen.getByRole("searchbox", { name: "Search" }) as HTMLInputElement;
  const queries = () => dispatch.mock.calls.flatMap(([a]) => (a.type === "query" ? [a.query] : []));
  return { view, box, queries, dispatch };
}

const settle = () => act(() => vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS + 10));

it("starts from the query in force, and settling it again asks for nothing new", () => {
  const { box, queries } = panel("auth");
  expect(box().value).toBe("auth");
  settle();
  expect(queries().every((q) => q === "auth")).toBe(true);
});

it("settles what was typed at once when the panel goes away", () => {
  const { view, box, queries } = panel("auth");
  fireEvent.change(box(), { target: { value: "auth tok" } });
  view.unmount();
  expect(queries().at(-1)).toBe("auth tok");
});

it("empties the box when the filters are cleared", () => {
  const { view, box, queries, dispatch } = panel("auth");
  view.rerender(
    <Filters
      state={initialState}
      searchBox={1}
      onClear={() => undefined}
      dispatch={dispatch}
      result={null}
      repos={[]}
    />,
  );
  expect(box().value).toBe("");
  settle();
  view.unmount();
  expect(queries().filter((q) => q !== "")).toEqual([]);
});
