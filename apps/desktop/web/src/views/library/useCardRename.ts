// Renaming from a card: the draft while the field is open, Enter keeps it (through the blur),
// Escape drops it, and only a real change is passed on.
import { useRef, useState, type KeyboardEvent } from "react";
import type { LibraryItem } from "../../bridge/types";
import { renameTo } from "./model";

export function useCardRename(item: LibraryItem, onRename: (title: string) => void) {
  const [draft, setDraft] = useState<string | null>(null);
  const cancelled = useRef(false);

  const start = () => {
    cancelled.current = false;
    setDraft(item.title);
  };

  const end = () => {
    const wanted = cancelled.current || draft === null ? null : renameTo(draft, item.title);
    setDraft(null);
    if (wanted !== null) onRename(wanted);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "Escape") {
      event.preventDefault();
      cancelled.current = true;
      event.currentTarget.blur();
    }
  };

  return { draft, renaming: draft !== null, setDraft, start, end, onKey };
}
