// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { Table, type TableProps } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ticket } from "../test/fixtures";
import type { Ticket } from "../tickets/model";
import { BacklogBody, BodyRowsProvider, selectionAfter } from "./rows";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const COMPONENTS: TableProps<Ticket>["components"] = { body: { wrapper: BacklogBody } };
const columns: NonNullable<TableProps<Ticket>["columns"]> = [
  { key: "id", title: "ID", sortOrder: "descend", sorter: true, render: (_, t) => `#${t.id}` },
  { key: "title", title: "Title", render: (_, t) => <a href={`/t/${t.id}`}>{t.title}</a> },
  { key: "actions", title: "", align: "right", render: () => <button type="button">Queue</button> },
];
const page = (from: number, n: number) =>
  Array.from({ length: n }, (_, i) => ticket({ id: from + i, title: `Ticket ${from + i}` }));

function table(rows: Ticket[], selected: number[] | null, onSelectionChange = vi.fn()) {
  return (
    <BodyRowsProvider value={{ rows, columns, selected, onSelectionChange }}>
      <Table<Ticket>
        components={COMPONENTS}
        rowKey="id"
        dataSource={rows}
        columns={columns}
        pagination={false}
        rowSelection={selected ? { selectedRowKeys: selected } : undefined}
        locale={{ emptyText: "No tickets match these filters." }}
      />
    </BodyRowsProvider>
  );
}

const rowKeys = (container: HTMLElement) =>
  [...container.querySelectorAll("tbody tr[data-row-key]")].map((r) =>
    Number(r.getAttribute("data-row-key")),
  );

/** Rows laid out as tall as the window, or (the default in jsdom) not at all. */
const rowsReachBelowTheWindow = () =>
  vi
    .spyOn(HTMLTableRowElement.prototype, "getBoundingClientRect")
    .mockReturnValue({ bottom: window.innerHeight + 1 } as DOMRect);

describe("the backlog's table body", () => {
  it("draws each row with the columns' own cells and Ant Design's classes", () => {
    const { container } = render(table(page(1, 2), null));
    expect(rowKeys(container)).toEqual([1, 2]);
    const cells = container.querySelectorAll('tr[data-row-key="2"] td');
    expect([...cells].map((c) => c.textContent)).toEqual(["#2", "Ticket 2", "Queue"]);
    expect(cells[0].className).toBe("ant-table-cell ant-table-column-sort");
    expect((cells[2] as HTMLElement).style.textAlign).toBe("right");
    expect(container.querySelector("tbody .ant-checkbox-input")).toBeNull();
  });

  it("checks rows through the same callback, and marks the checked ones", () => {
    const onSelect = vi.fn();
    const { container, rerender } = render(table(page(1, 3), [], onSelect));
    const box = (id: number) =>
      container.querySelector<HTMLInputElement>(`tr[data-row-key="${id}"] .ant-checkbox-input`)!;
    fireEvent.click(box(2));
    expect(onSelect).toHaveBeenCalledWith([2]);

    rerender(table(page(1, 3), [2], onSelect));
    // With Shift, the range from the row checked last.
    fireEvent.click(box(3), { shiftKey: true });
    expect(onSelect).toHaveBeenLastCalledWith([2, 3]);
    const row = container.querySelector('tr[data-row-key="2"]')!;
    expect(row.classList.contains("ant-table-row-selected")).toBe(true);
    expect(box(2).checked).toBe(true);
    expect(box(2).getAttribute("aria-label")).toBe("Row selected");
    expect(box(1).getAttribute("aria-label")).toBe("Select row");
    fireEvent.click(box(2));
    expect(onSelect).toHaveBeenLastCalledWith([]);
    // The table's own box still selects the page.
    expect(container.querySelector("thead .ant-checkbox-input")).not.toBeNull();
  });

  it("draws a new page a screenful first, then the rest below a spacer's place", async () => {
    rowsReachBelowTheWindow();
    const { container, rerender } = render(table(page(1, 3), null));
    rerender(table(page(1000, 200), null));
    const first = rowKeys(container);
    expect(first.length).toBeLessThan(200);
    expect(first[0]).toBe(1000);
    expect(container.querySelector("tr[data-waiting]")?.getAttribute("data-waiting")).toBe(
      String(200 - first.length),
    );
    await waitFor(() => expect(rowKeys(container)).toHaveLength(200));
    expect(container.querySelector("tr[data-waiting]")).toBeNull();
  });

  it.each([
    ["rows that end above the bottom of the window", page(1000, 200), false],
    ["the same page answered again", page(2, 200), true],
    ["a new page hardly longer than a screenful", page(1000, 40), true],
  ])("draws %s whole at once", async (_, next, tall) => {
    if (tall) rowsReachBelowTheWindow();
    const { container, rerender } = render(table(page(1, 200), null));
    await waitFor(() => expect(rowKeys(container)).toHaveLength(200));
    await act(async () => rerender(table(next, null)));
    expect(rowKeys(container)).toEqual(next.map((t) => t.id));
  });

  it("shows the table's own empty state without rows", () => {
    const { container } = render(table([], []));
    expect(container.querySelector("tbody")?.textContent).toContain(
      "No tickets match these filters.",
    );
  });
});

describe("a click on a row's checkbox", () => {
  const rows = [10, 11, 12, 13, 14];
  it.each<[string, number[], number | null, number, boolean, boolean, number[], number | null]>([
    // name, selected, anchor, index, was checked, shift, selected after, anchor after
    ["checks one row", [], null, 1, false, false, [11], 1],
    ["unchecks one row and forgets the anchor", [11, 12], 1, 2, true, false, [11], null],
    ["with Shift and nothing checked, checks only that row", [], null, 3, false, true, [13], 3],
    ["with Shift, checks the range from the anchor", [11], 1, 3, false, true, [11, 12, 13], 3],
    ["with Shift, checks a range upwards", [14], 4, 2, false, true, [14, 12, 13], 2],
    ["with Shift over a checked range, unchecks it", [11, 12, 13], 1, 3, true, true, [], null],
    [
      "with Shift and no anchor, toggles from the row itself",
      [10],
      null,
      2,
      false,
      true,
      [10, 12],
      2,
    ],
  ])("%s", (_, selected, anchor, index, wasChecked, shift, after, anchorAfter) => {
    expect(selectionAfter(selected, rows, anchor, { index, wasChecked, shift })).toEqual({
      selected: after,
      anchor: anchorAfter,
    });
  });
});
