// The engine's warnings: the last few, each text once at a time. A warning shown once only is
// shown the first time its text is met across runs.
import { useCallback, useState, type MutableRefObject } from "react";
import { readLocal, SEEN_WARNINGS_KEY, writeLocal } from "../lib/prefs";

export interface Warning {
  id: number;
  message: string;
  at: Date;
}

export const MAX_WARNINGS = 5;
export const SEEN_WARNINGS_KEPT = 50;

/** True the first time a text is met across runs; remembers it in this web view only. */
function firstSighting(message: string): boolean {
  try {
    const raw = readLocal(SEEN_WARNINGS_KEY);
    const parsed: unknown = raw === null ? [] : JSON.parse(raw);
    const seen = Array.isArray(parsed) ? parsed.filter((t): t is string => typeof t === "string") : [];
    if (seen.includes(message)) return false;
    writeLocal(SEEN_WARNINGS_KEY, JSON.stringify([...seen, message].slice(-SEEN_WARNINGS_KEPT)));
  } catch {
    // an unreadable memory counts as not seen
  }
  return true;
}

export interface Warnings {
  warnings: Warning[];
  addWarning: (message: string, onceOnly: boolean) => void;
  dismissWarning: (id: number) => void;
  /** Takes the warning with this text away, when it is shown. */
  withdrawWarning: (message: string) => void;
}

/** `nextId` numbers the warnings, shared with the toasts. */
export function useWarnings(nextId: MutableRefObject<number>): Warnings {
  const [warnings, setWarnings] = useState<Warning[]>([]);

  const addWarning = useCallback(
    (message: string, onceOnly: boolean) => {
      if (onceOnly && !firstSighting(message)) return;
      setWarnings((list) => {
        if (list.some((w) => w.message === message)) return list;
        return [...list.slice(-(MAX_WARNINGS - 1)), { id: nextId.current++, message, at: new Date() }];
      });
    },
    [nextId],
  );

  const dismissWarning = useCallback((id: number) => setWarnings((list) => list.filter((w) => w.id !== id)), []);
  // The same list when there is nothing to take: it is asked at every status event.
  const withdrawWarning = useCallback(
    (message: string) => setWarnings((list) => (list.some((w) => w.message === message) ? list.filter((w) => w.message !== message) : list)),
    [],
  );

  return { warnings, addWarning, dismissWarning, withdrawWarning };
}
