// The name typed in the clip-saved dialog and giving it to the clip: only when the dialog asks
// for a name and the name is new; a refused rename keeps the clip as the last committed name left it.
import { useRef, useState } from "react";
import { useApp } from "../app/AppProvider";
import { api } from "../bridge/bridge";
import type { LibraryItem } from "../bridge/types";

export function useSavedName(item: LibraryItem, askName: boolean) {
  const { attempt } = useApp();
  const [name, setName] = useState("");
  // the item as the last committed name left it
  const current = useRef(item);
  const [title, setTitle] = useState(item.title);

  /** Gives the clip the typed name and answers the clip as it now is. */
  const commit = async (): Promise<LibraryItem> => {
    const wanted = name.trim();
    const clip = current.current;
    if (!askName || wanted === "" || wanted === clip.title) return clip;
    const renamed = await attempt(() => api.libraryRename(clip.id, wanted));
    if (renamed) {
      current.current = renamed;
      setTitle(renamed.title);
    }
    return current.current;
  };

  return { name, setName, title, commit };
}
