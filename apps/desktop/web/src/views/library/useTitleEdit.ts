// Renaming an item in place: the draft follows the item's title while not edited, Enter commits
// (through the blur), Escape puts the title back, and a refused or empty rename leaves it as it was.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { renameTo } from "./model";

export interface TitleEdit {
  editing: boolean;
  draft: string;
  setDraft: (text: string) => void;
  start: () => void;
  commit: () => Promise<void>;
  onKey: (event: KeyboardEvent<HTMLInputElement>) => void;
}

export function useTitleEdit(item: LibraryItem): TitleEdit {
  const { attempt } = useApp();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(item.title);
  const escaped = useRef(false);

  useEffect(() => setDraft(item.title), [item.title]);

  const commit = async () => {
    setEditing(false);
    const wanted = escaped.current ? null : renameTo(draft, item.title);
    escaped.current = false;
    if (wanted === null) {
      setDraft(item.title);
      return;
    }
    const renamed = await attempt(() => api.libraryRename(item.id, wanted));
    if (!renamed) setDraft(item.title);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      escaped.current = true;
      setDraft(item.title);
      event.currentTarget.blur();
    }
  };

  return { editing, draft, setDraft, start: () => setEditing(true), commit, onKey };
}
