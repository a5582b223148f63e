// A radio group drawn as tiles: label with the hint under it, picked by
// pointer or keyboard (Enter or Space on a focused tile, arrows between them).

import type { KeyboardEvent } from "react";
import type { Choice } from "./choices";
import "./tiles.css";

interface Props {
  /** The setting's key, which tests and the page's own styles find the group by. */
  name: string;
  /** What the group is called, for assistive technology: the card's title. */
  label: string;
  options: Choice[];
  value: unknown;
  disabled: boolean;
  onPick: (choice: Choice) => void;
}

export function RadioTiles({ name, label, options, value, disabled, onPick }: Props) {
  const pickedIndex = options.findIndex((o) => o.value === value);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>, index: number) => {
    if (disabled) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onPick(options[index]);
      return;
    }
    const step =
      event.key === "ArrowDown" || event.key === "ArrowRight"
        ? 1
        : event.key === "ArrowUp" || event.key === "ArrowLeft"
          ? -1
          : 0;
    if (step === 0) return;
    event.preventDefault();
    const tiles =
      event.currentTarget.parentElement?.querySelectorAll<HTMLElement>('[role="radio"]');
    tiles?.[(index + step + options.length) % options.length]?.focus();
  };

  return (
    <div
      role="radiogroup"
      aria-label={label}
      data-setting={name}
      style={{
        display: "grid",
        gridTemplateColumns: "repeat(auto-fill, minmax(220px, 1fr))",
        gap: 8,
      }}
    >
      {options.map((option, index) => {
        const picked = option.value === value;
        // One tab stop for the group: the picked tile, or the first one.
        const tabStop = picked || (pickedIndex < 0 && index === 0);
        return (
          <div
            key={option.value}
            role="radio"
            aria-checked={picked}
            aria-disabled={disabled}
            tabIndex={tabStop ? 0 : -1}
            data-value={option.value}
            className={`b-tile${picked ? " b-tile-picked" : ""}${disabled ? " b-tile-disabled" : ""}`}
            onClick={() => {
              if (!disabled) onPick(option);
            }}
            onKeyDown={(event) => onKeyDown(event, index)}
          >
            <span className="b-tile-ring" />
            <span>
              {option.label}
              {option.hint && <span className="b-tile-hint">{option.hint}</span>}
            </span>
          </div>
        );
      })}
    </div>
  );
}
