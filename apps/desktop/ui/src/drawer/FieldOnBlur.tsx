// A text field saved when the user leaves it, and only when its text changed.
// A refused save keeps what the user typed in the field, marked, so it can be
// corrected instead of being lost; a poll meanwhile does not overwrite it.
// A field that goes away with a change in it (the drawer closed by Esc or the
// back button while it had the focus, which never blurs it) saves it then.

import { Input } from "antd";
import { useEffect, useRef, useState } from "react";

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
  // The text of a save under way, which going away need not send again.
  const sending = useRef<string | null>(null);

  const leave = async () => {
    if (draft === null) return;
    if (draft.trim() === value.trim()) {
      setDraft(null);
      setRefused(false);
      return;
    }
    const text = draft.trim();
    sending.current = text;
    const ok = await onSave(text);
    sending.current = null;
    setRefused(!ok);
    if (ok) setDraft(null);
  };

  const latest = useRef({ draft, value, onSave });
  useEffect(() => {
    latest.current = { draft, value, onSave };
  });
  useEffect(
    () => () => {
      const { draft, value, onSave } = latest.current;
      const text = draft?.trim();
      if (text !== undefined && text !== value.trim() && text !== sending.current) {
        void onSave(text);
      }
    },
    [],
  );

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
