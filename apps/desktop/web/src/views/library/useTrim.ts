// The trim panel's state: whether it is open, the in and out points, frame-accurate or not, and
// saving the span as a new clip (which closes the panel and selects the new clip).
import { useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { formatClock } from "../../lib/format";
import { endForDuration, setIn, setOut } from "./model";

export interface Trim {
  open: boolean;
  toggle: () => void;
  start: number;
  end: number;
  setRange: (start: number, end: number) => void;
  markIn: (at: number) => void;
  markOut: (at: number) => void;
  /** Moves the out point to fit the file's own duration. */
  fit: (known: number) => void;
  precise: boolean;
  setPrecise: (on: boolean) => void;
  saving: boolean;
  save: () => Promise<void>;
}

export function useTrim(item: LibraryItem, onSaved: (id: string) => void): Trim {
  const { attempt, toast } = useApp();
  const [open, setOpen] = useState(false);
  const [range, setRange] = useState<[number, number]>([0, item.durationSeconds ?? 0]);
  const [precise, setPrecise] = useState(false);
  const [saving, setSaving] = useState(false);
  const [start, end] = range;

  const save = async () => {
    setSaving(true);
    const made = await attempt(() => api.libraryTrim(item.id, start, end, precise));
    setSaving(false);
    if (!made) return;
    toast("success", `Saved trimmed clip — ${formatClock(made.durationSeconds ?? 0)}`);
    setOpen(false);
    onSaved(made.id);
  };

  return {
    open,
    toggle: () => setOpen((was) => !was),
    start,
    end,
    setRange: (s, e) => setRange([s, e]),
    markIn: (at) => setRange(([, e]) => [setIn(at, e), e]),
    markOut: (at) => setRange(([s]) => [s, setOut(at, s)]),
    fit: (known) => setRange(([s, e]) => [s, endForDuration(e, known)]),
    precise,
    setPrecise,
    saving,
    save,
  };
}
