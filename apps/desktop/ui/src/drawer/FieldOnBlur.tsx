// A text field saved when the user leaves it, and only when its text changed.
// A refused save keeps what the user typed in the field, marked, so it can be
// corrected instead of being lost; a poll meanwhile does not overwrite it.

import { Input } from "antd";
import { useState } from "react";

interface Props {
  value: string;
  onSave: (text: string) => Promise<boolean>;
  placeholder?: string;
  ariaLabel: string;
}

export function FieldOnBlur({ value, onSave, placeholder, ariaLabel }: Props) {
  // null while the field shows the ticket's own value.
  const [draft, setDraft] = useState<string | null>(null);
  const [refused, setRefused] = useState(false);

  const leave = async () => {
    if (draft === null) return;
    if (draft.trim() === value.trim()) {
      setDraft(null);
      setRefused(false);
      return;
    }
    const ok = await onSave(draft.trim());
    setRefused(!ok);
    if (ok) setDraft(null);
  };

  return (
    <Input
      aria-label={ariaLabel}
      value={draft ?? value}
      placeholder={placeholder}
      status={refused ? "error" : undefined}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={() => void leave()}
      onPressEnter={(e) => e.currentTarget.blur()}
    />
  );
}
