// The last-saved card's title field: the draft follows the item's title, Enter commits (through
// the blur), Escape puts the title back, and a renamed item is handed up while a refusal restores it.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { LibraryItem } from "../../bridge/types";
import { renameTo } from "../library/model";

export function useSavedTitle(item: LibraryItem, onItem: (item: LibraryItem) => void, attempt: ReturnType<typeof useApp>["attempt"]) {
  const [draft, setDraft] = useState(item.title);
  const restoring = useRef(false);

  useEffect(() => setDraft(item.title), [item.title]);

  const commit = async () => {
    const wanted = restoring.current ? null : renameTo(draft, item.title);
    restoring.current = false;
    if (wanted === null) {
      setDraft(item.title);
      return;
    }
    const renamed = await attempt(() => api.libraryRename(item.id, wanted));
    if (renamed) onItem(renamed);
    else setDraft(item.title);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "Escape") {
      event.preventDefault();
      restoring.current = true;
      setDraft(item.title);
      event.currentTarget.blur();
    }
  };

  return { draft, setDraft, commit, onKey };
}
