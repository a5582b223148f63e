// The Ant Design components the board uses, drawn at build time in the
// board's theme so that their styles can be written out as one static style
// sheet (antdStylesPlugin.ts). The page then runs Ant Design with zero
// runtime: no component computes, hashes or injects its styles as it first
// mounts, which took a third of the first render and a good part of every
// screen's first opening.
//
// A component missing here would be drawn unstyled, so the list is checked
// against every import from "antd" in the board's code (styleSheet.test.ts).
// Each entry draws the variants whose styles are registered apart from the
// component's own: a confirm dialog, a select's pop-up, the Popconfirm's
// popover, a dropdown's menu, the status colours of a tag.
//
// The order matters. In the page a component's styles are inserted after
// those of the components it contains (effects run from the leaves up), and
// some rules win only by coming later: a dropdown's own compact menu items
// over the menu's. The entries are drawn and written out one at a time, each
// after every component it contains.

import * as antd from "antd";
import { createElement as h, type ReactElement } from "react";

/** Names imported from "antd" that draw nothing of their own. */
export const UNSTYLED = ["ConfigProvider", "theme"] as const;

const panel = (component: unknown, props: Record<string, unknown> = {}) =>
  h(
    (component as { _InternalPanelDoNotUseOrYouWillBeFired: () => ReactElement })
      ._InternalPanelDoNotUseOrYouWillBeFired,
    props,
  );

const menu = { items: [{ key: "a", label: "a" }, { type: "divider" as const }] };

/**
 * Each component, by the name the board imports it under, with what to draw
 * for it, in the order their styles are written (see above); "variables"
 * when only its CSS variables are wanted.
 */
export const STYLED: readonly [string, () => ReactElement[], "variables"?][] = [
  ["Button", () => [h(antd.Button, { type: "primary", loading: true, icon: h("span") })]],
  ["Spin", () => [h(antd.Spin)]],
  ["Empty", () => [h(antd.Empty), h(antd.Empty, { image: antd.Empty.PRESENTED_IMAGE_SIMPLE })]],
  ["Checkbox", () => [h(antd.Checkbox.Group, { options: ["a"] }), h(antd.Checkbox)]],
  ["Radio", () => [h(antd.Radio.Group, { options: ["a"] }), h(antd.Radio)]],
  ["Switch", () => [h(antd.Switch)]],
  ["Badge", () => [h(antd.Badge, { dot: true }), h(antd.Badge, { count: 2, size: "small" })]],
  ["Tag", () => [h(antd.Tag, { color: "blue" }), h(antd.Tag, { color: "success" })]],
  [
    "Tooltip",
    () => [h(antd.Tooltip, { title: "a" }, h("span")), panel(antd.Tooltip, { title: "a" })],
  ],
  [
    "Input",
    () => [
      h(antd.Input),
      h(antd.Input.TextArea),
      h(antd.Input.Search, { allowClear: true }),
      h(antd.Input.Password),
    ],
  ],
  ["InputNumber", () => [h(antd.InputNumber)]],
  [
    "Select",
    () => [
      h(antd.Select, { options: [] }),
      h(antd.Select, { mode: "tags", options: [] }),
      panel(antd.Select),
    ],
  ],
  ["AutoComplete", () => [h(antd.AutoComplete, { options: [] }), panel(antd.AutoComplete)]],
  [
    "Typography",
    () => [
      h(antd.Typography.Text, { code: true, copyable: true }, "a"),
      h(antd.Typography.Title, { level: 4 }, "a"),
      h(antd.Typography.Paragraph, null, "a"),
      h(antd.Typography.Link, null, "a"),
    ],
  ],
  // A dropdown's menu is a Menu of the dropdown's own prefix, drawn only once
  // open, that takes the menu's variables and leaves its rules to the dropdown.
  [
    "Menu",
    () => [h(antd.Menu, { prefixCls: "ant-dropdown-menu", mode: "vertical", ...menu })],
    "variables",
  ],
  [
    "Menu",
    () => [
      h(antd.Menu, { mode: "horizontal", ...menu }),
      h(antd.Menu, { mode: "inline", ...menu }),
    ],
  ],
  ["Dropdown", () => [h(antd.Dropdown, { menu }, h("span")), panel(antd.Dropdown, { menu })]],
  ["Pagination", () => [h(antd.Pagination, { total: 500, showSizeChanger: true, size: "small" })]],
  [
    "Table",
    () => [
      h(antd.Table, {
        size: "small",
        rowSelection: {},
        dataSource: [{ key: 1 }],
        columns: [{ key: "a", title: "a", sorter: true }],
      }),
    ],
  ],
  [
    "Form",
    () => [
      h(antd.Form, null, h(antd.Form.Item, { label: "a", help: "b", extra: "c" }, h(antd.Input))),
    ],
  ],
  [
    "Popconfirm",
    () => [
      h(antd.Popover, { title: "a" }, h("span")),
      panel(antd.Popover, { title: "a" }),
      h(antd.Popconfirm, { title: "a" }, h("span")),
      panel(antd.Popconfirm, { title: "a" }),
    ],
  ],
  [
    "Modal",
    () => [
      h(antd.Modal, { open: false }),
      panel(antd.Modal, { title: "a" }),
      panel(antd.Modal, { type: "confirm", title: "a" }),
    ],
  ],
  ["Drawer", () => [h(antd.Drawer, { open: false }), panel(antd.Drawer, { title: "a" })]],
  ["Tabs", () => [h(antd.Tabs, { items: [{ key: "a", label: "a" }] })]],
  ["Collapse", () => [h(antd.Collapse, { accordion: true, items: [{ key: "a", label: "a" }] })]],
  [
    "Descriptions",
    () => [
      h(antd.Descriptions, {
        bordered: true,
        size: "small",
        items: [{ label: "a", children: "b" }],
      }),
    ],
  ],
  ["Card", () => [h(antd.Card, { size: "small", title: "a" })]],
  [
    "Alert",
    () => [h(antd.Alert, { title: "a", description: "b", showIcon: true, closable: true })],
  ],
  ["Segmented", () => [h(antd.Segmented, { options: ["a", "b"] })]],
  ["Progress", () => [h(antd.Progress, { percent: 50, size: "small" })]],
  ["Space", () => [h(antd.Space, null, h("span")), h(antd.Space.Compact, null, h(antd.Button))]],
  [
    "App",
    () => [
      h(antd.App, null),
      // The board shows messages; it has no notifications.
      panel(antd.message, { content: "a" }),
    ],
  ],
];
