// The backlog table's body. Ant Design's table draws every cell through a
// component of its own that listens to the table's shared state (hover,
// fixed columns, widths); two hundred rows of nine cells made each new page
// of results cost a tenth of a second before the browser could lay it out.
// This body draws the same rows, with the same classes and the same cell
// contents (the columns' own render functions), as plain rows that are
// memoised on their ticket: a new answer draws its rows once, and a change of
// selection draws only the rows it changes. The table keeps its header, its
// sorting, its select-all box and its empty state.
//
// A new page of results is drawn a screenful first: the rows that fill the
// window are drawn and painted at once, the others in the frames after that,
// below a spacer that holds their place so the page does not change height.
// Even as plain rows, two hundred cost the browser several tens of
// milliseconds to style and lay out, which the rows in view need not wait
// for. The same rows answered again (a reload after a change) are drawn
// whole, as only the changed ones cost anything. A row's checkbox is the
// markup of Ant Design's own, whose styles the select-all box brings in; the
// highlight under the pointer is CSS's (styles.css), not a tracked state.

import { theme, type TableProps } from "antd";
import {
  createContext,
  memo,
  startTransition,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type HTMLAttributes,
  type ReactNode,
  type Ref,
} from "react";
import { CSS_VAR_KEY } from "../frame/theme";
import type { Ticket } from "../tickets/model";

type Columns = NonNullable<TableProps<Ticket>["columns"]>;
type Column = Columns[number];

export interface BodyRows {
  rows: readonly Ticket[];
  columns: Columns;
  /** The checked rows, or null when rows cannot be selected. */
  selected: readonly number[] | null;
  onSelectionChange: (ids: number[]) => void;
}

/** A click on a row's checkbox: the row, whether it was checked, whether Shift was held. */
export interface RowClick {
  index: number;
  wasChecked: boolean;
  shift: boolean;
}

/**
 * The selection after a click on a row's checkbox, as Ant Design's own table
 * makes it: one row toggled, or with Shift, once some row is checked, the
 * range from the last row checked to this one, all checked unless all were.
 * `anchor` is the last row checked by a click, which a click that unchecks
 * forgets; the new one is returned with the selection.
 */
export function selectionAfter(
  selected: readonly number[],
  rows: readonly number[],
  anchor: number | null,
  click: RowClick,
): { selected: number[]; anchor: number | null } {
  const id = rows[click.index];
  const next = new Set(selected);
  if (click.shift && rows.some((r) => next.has(r))) {
    const from = Math.min(anchor ?? click.index, click.index);
    const to = Math.max(anchor ?? click.index, click.index);
    const range = rows.slice(from, to + 1);
    const check = range.some((r) => !next.has(r));
    for (const r of range) {
      if (check) next.add(r);
      else next.delete(r);
    }
  } else if (click.wasChecked) {
    next.delete(id);
  } else {
    next.add(id);
  }
  return { selected: [...next], anchor: click.wasChecked ? null : click.index };
}

/** No row is shorter than this; the first screenful is the window's height in such rows. */
const MIN_ROW_PX = 32;
/** Rows drawn at once whatever the window's height. */
const MIN_FIRST_ROWS = 20;

const Rows = createContext<BodyRows | null>(null);
const NO_ROWS: readonly Ticket[] = [];
export const BodyRowsProvider = Rows.Provider;

/** Ant Design's classes for a cell of the column, as its own cells carry them. */
function cellClass(column: Column): string {
  const sorted = "sortOrder" in column && column.sortOrder ? " ant-table-column-sort" : "";
  return `ant-table-cell${sorted}${column.className ? ` ${column.className}` : ""}`;
}

/** The classes of Ant Design's checkbox, unchecked and checked, for this theme. */
interface BoxClasses {
  wrapper: [string, string];
  box: [string, string];
}

function useBoxClasses(): BoxClasses {
  const { hashId } = theme.useToken();
  return useMemo(() => {
    const wrapper = `ant-checkbox-wrapper ${CSS_VAR_KEY} ant-checkbox-css-var ${hashId}`;
    const box = `ant-checkbox ant-wave-target ${hashId}`;
    return {
      wrapper: [
        wrapper,
        wrapper.replace(
          "ant-checkbox-wrapper",
          "ant-checkbox-wrapper ant-checkbox-wrapper-checked",
        ),
      ],
      box: [box, `${box} ant-checkbox-checked`],
    };
  }, [hashId]);
}

function RowCheckbox(props: {
  index: number;
  checked: boolean;
  classes: BoxClasses;
  onClick: (click: RowClick) => void;
}) {
  const { index, checked, classes, onClick } = props;
  const on = checked ? 1 : 0;
  return (
    <label className={classes.wrapper[on]}>
      <span className={classes.box[on]}>
        <input
          aria-label={checked ? "Row selected" : "Select row"}
          className="ant-checkbox-input"
          type="checkbox"
          checked={checked}
          onChange={(e) =>
            onClick({
              index,
              wasChecked: checked,
              shift: (e.nativeEvent as MouseEvent).shiftKey === true,
            })
          }
        />
      </span>
    </label>
  );
}

interface RowProps {
  ticket: Ticket;
  index: number;
  columns: Columns;
  /** The checkbox's classes, or null when the row has none; and whether it is checked. */
  box: BoxClasses | null;
  checked: boolean;
  onClick: (click: RowClick) => void;
  /** Set on the last row drawn, which the body measures. */
  rowRef?: Ref<HTMLTableRowElement>;
}

const Row = memo(function Row(props: RowProps) {
  const { ticket, index, columns, box, checked, onClick, rowRef } = props;
  return (
    <tr
      ref={rowRef}
      className={`ant-table-row ant-table-row-level-0${checked ? " ant-table-row-selected" : ""}`}
      data-row-key={ticket.id}
    >
      {box && (
        <td className="ant-table-cell ant-table-selection-column">
          <RowCheckbox index={index} checked={checked} classes={box} onClick={onClick} />
        </td>
      )}
      {columns.map((column, i) => {
        const extra = column.onCell?.(ticket, index) as HTMLAttributes<HTMLElement> | undefined;
        const style: CSSProperties | undefined =
          column.align || extra?.style
            ? { ...(column.align ? { textAlign: column.align } : {}), ...extra?.style }
            : undefined;
        return (
          <td key={column.key ?? i} className={cellClass(column)} style={style}>
            {column.render?.(undefined, ticket, index) as ReactNode}
          </td>
        );
      })}
    </tr>
  );
});

/** Whether most rows of `next` are rows of `prev`: the same page answered again. */
function samePage(prev: readonly Ticket[], next: readonly Ticket[]): boolean {
  if (prev.length === 0) return false;
  const ids = new Set(prev.map((t) => t.id));
  let kept = 0;
  for (const t of next) if (ids.has(t.id)) kept += 1;
  return kept * 2 >= next.length;
}

function firstScreenful(): number {
  return Math.max(MIN_FIRST_ROWS, Math.ceil(window.innerHeight / MIN_ROW_PX));
}

/**
 * How many rows of a new page to draw at once: a screenful, unless the page
 * is hardly longer (a second render for the few rows left would cost more
 * than drawing them now).
 */
function firstCount(rows: number): number {
  const screenful = firstScreenful();
  return rows <= 2 * screenful ? rows : screenful;
}

interface Drawn {
  rows: readonly Ticket[];
  /** How many of them are drawn; the rest wait below a spacer. */
  count: number;
}

/**
 * Which rows to draw: all of them, or for a new page the first screenful
 * until it has been painted. Rows that do not reach the bottom of the window
 * (the page scrolled down into the table) are completed before any paint.
 */
function useDrawnRows(rows: readonly Ticket[]) {
  const [drawn, setDrawn] = useState<Drawn>({
    rows,
    count: firstCount(rows.length),
  });
  let current = drawn;
  if (drawn.rows !== rows) {
    current = {
      rows,
      count: samePage(drawn.rows, rows) ? rows.length : firstCount(rows.length),
    };
    setDrawn(current);
  }
  const last = useRef<HTMLTableRowElement | null>(null);
  const spacer = useRef<HTMLTableCellElement | null>(null);
  const partial = current.count < rows.length;
  const count = current.count;

  useLayoutEffect(() => {
    if (!partial) return;
    const row = last.current;
    if (!row || row.getBoundingClientRect().bottom < window.innerHeight) {
      setDrawn({ rows, count: rows.length });
    } else if (spacer.current) {
      // The rows waiting hold the height that rows like those drawn take.
      const perRow = (row.offsetTop + row.offsetHeight) / count;
      spacer.current.style.height = `${Math.round(perRow * (rows.length - count))}px`;
    }
  }, [partial, rows, count]);

  useEffect(() => {
    if (!partial) return;
    // After the frame that paints the first rows (a task queued from its
    // animation frame runs once that frame is drawn), the rest, as a
    // transition that any input goes ahead of.
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() =>
        startTransition(() => setDrawn({ rows, count: rows.length })),
      );
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [partial, rows]);

  return { count, last, spacer };
}

/**
 * The table's body element (Ant Design's `components.body.wrapper`). With
 * no rows it draws what the table gives it: the empty or loading state.
 */
export function BacklogBody(props: HTMLAttributes<HTMLTableSectionElement>) {
  const body = useContext(Rows);
  const { children, ...rest } = props;
  const checked = useMemo(() => new Set(body?.selected ?? []), [body?.selected]);
  // The last row checked by a click, for a Shift-click's range. A selection
  // changed from elsewhere (the select-all box, a new search) forgets it.
  const latest = useRef({ body, anchor: null as number | null, made: null as unknown });
  useLayoutEffect(() => {
    if (body?.selected !== latest.current.made) latest.current.anchor = null;
    latest.current.body = body;
  });
  const onClick = useCallback((click: RowClick) => {
    const { body: current, anchor } = latest.current;
    if (!current?.selected) return;
    const ids = current.rows.map((t) => t.id);
    const next = selectionAfter(current.selected, ids, anchor, click);
    latest.current.anchor = next.anchor;
    latest.current.made = next.selected;
    current.onSelectionChange(next.selected);
  }, []);
  const classes = useBoxClasses();
  const { count, last, spacer } = useDrawnRows(body?.rows ?? NO_ROWS);
  if (body === null || body.rows.length === 0) return <tbody {...rest}>{children}</tbody>;
  const box = body.selected !== null ? classes : null;
  const waiting = body.rows.length - count;
  const span = body.columns.length + (box ? 1 : 0);
  return (
    <tbody {...rest}>
      {body.rows.slice(0, count).map((ticket, index) => (
        <Row
          key={ticket.id}
          ticket={ticket}
          index={index}
          columns={body.columns}
          box={box}
          checked={checked.has(ticket.id)}
          onClick={onClick}
          rowRef={index === count - 1 ? last : undefined}
        />
      ))}
      {waiting > 0 && (
        <tr aria-hidden="true" data-waiting={waiting}>
          <td ref={spacer} colSpan={span} style={{ padding: 0, border: 0 }} />
        </tr>
      )}
    </tbody>
  );
}
