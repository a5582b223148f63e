// The command agents as stored, which of them the machine can run, whether
// this browser may change them, and the one write that replaces the list:
// shared by the Agents card in Settings and the agent card in Setup.

import { App } from "antd";
import { useCallback, useEffect, useState } from "react";
import {
  agents as loadCatalogue,
  errorText,
  getSettings,
  putSettings,
  thisDevice,
} from "../../api/client";
import { readDefinitions, type Definition } from "./commandAgents";

export interface CommandAgents {
  /** The stored definitions; null until they load. */
  definitions: Definition[] | null;
  /** Whether each listed agent's program was found, by name. */
  available: ReadonlyMap<string, boolean>;
  /** Whether this browser is the local device (null while unknown). */
  local: boolean | null;
  /** Replaces the whole list; says `done` and resolves true when the API took it. */
  write: (next: Definition[], done: string) => Promise<boolean>;
}

export function useCommandAgents(reload: number, onChanged: () => void): CommandAgents {
  const { message } = App.useApp();
  const [definitions, setDefinitions] = useState<Definition[] | null>(null);
  const [available, setAvailable] = useState<ReadonlyMap<string, boolean>>(new Map());
  const [local, setLocal] = useState<boolean | null>(null);

  const loadAvailable = useCallback(() => {
    loadCatalogue()
      .then((list) =>
        setAvailable(
          new Map(
            (Array.isArray(list) ? list : []).map((a) => [
              a.name,
              (a as { available?: unknown }).available !== false,
            ]),
          ),
        ),
      )
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    getSettings()
      .then((s) => setDefinitions(readDefinitions(s && typeof s === "object" ? s : null)))
      .catch(() => undefined);
    loadAvailable();
    thisDevice()
      .then((d) => setLocal(d?.local === true))
      .catch(() => setLocal(null));
  }, [reload, loadAvailable]);

  const write = useCallback(
    async (next: Definition[], done: string): Promise<boolean> => {
      try {
        // Only the list is sent: the other settings are not this card's to write.
        const saved = await putSettings({ agents: next });
        setDefinitions(readDefinitions(saved && typeof saved === "object" ? saved : null));
        void message.success(done);
        onChanged();
        loadAvailable();
        return true;
      } catch (error) {
        void message.error(errorText(error));
        return false;
      }
    },
    [message, onChanged, loadAvailable],
  );

  return { definitions, available, local, write };
}

/** How the board names a definition: its label, else its name. */
export function labelOf(d: Definition): string {
  return typeof d.label === "string" && d.label ? d.label : d.name;
}
