// Ant Design's overlays (tooltip, dropdown, pop-up confirmation) cost a good
// fraction of a millisecond each to mount, and a board of hundreds of cards
// would hold thousands of them. These wrappers draw only the trigger until the
// user first reaches for it, then mount the real overlay already open.

import { Dropdown, Popconfirm, Tooltip, type MenuProps, type PopconfirmProps } from "antd";
import { cloneElement, useState, type ReactElement, type ReactNode } from "react";

type Trigger = ReactElement<{
  onMouseEnter?: () => void;
  onFocus?: () => void;
  onClick?: () => void;
  onPointerDown?: () => void;
}>;

export function LazyTooltip({ title, children }: { title: ReactNode; children: Trigger }) {
  const [open, setOpen] = useState<boolean | null>(null);
  if (open !== null) {
    // A press closes the tooltip: a click on a card opens the drawer over it,
    // and the pointer never "leaves" the trigger that the drawer now covers.
    return (
      <Tooltip title={title} open={open} onOpenChange={setOpen}>
        {cloneElement(children, { onPointerDown: () => setOpen(false) })}
      </Tooltip>
    );
  }
  return cloneElement(children, {
    onMouseEnter: () => setOpen(true),
    onFocus: () => setOpen(true),
  });
}

export function LazyDropdown({ menu, children }: { menu: MenuProps; children: Trigger }) {
  const [open, setOpen] = useState<boolean | null>(null);
  if (open === null) return cloneElement(children, { onClick: () => setOpen(true) });
  return (
    <Dropdown
      trigger={["click"]}
      open={open}
      onOpenChange={setOpen}
      menu={{
        ...menu,
        onClick: (info) => {
          setOpen(false);
          menu.onClick?.(info);
        },
      }}
    >
      {children}
    </Dropdown>
  );
}

export function LazyPopconfirm({ children, ...props }: PopconfirmProps & { children: Trigger }) {
  const [open, setOpen] = useState<boolean | null>(null);
  if (open === null) return cloneElement(children, { onClick: () => setOpen(true) });
  return (
    <Popconfirm
      {...props}
      open={open}
      onOpenChange={setOpen}
      onConfirm={async (event) => {
        await props.onConfirm?.(event);
        setOpen(false);
      }}
      onCancel={(event) => {
        props.onCancel?.(event);
        setOpen(false);
      }}
    >
      {children}
    </Popconfirm>
  );
}
