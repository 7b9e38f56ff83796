// The dialogs that follow a save: the clip-saved dialog opens for a newly saved clip (not one
// saved before the view was shown) when the preferences ask for a name or actions, Vuvido is
// closed and the page has the focus; its Export opens the export dialog for the clip.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import type { LibraryItem } from "../../bridge/types";

export interface ClipSavedDialog {
  /** The clip the clip-saved dialog shows, or null when it is closed. */
  saved: LibraryItem | null;
  /** The clip the export dialog shows, or null when it is closed. */
  exported: LibraryItem | null;
  closeSaved: () => void;
  exportSaved: (item: LibraryItem) => void;
  closeExport: () => void;
}

export function useClipSavedDialog(askName: boolean, offerActions: boolean, vuvidoOpen: boolean): ClipSavedDialog {
  const { lastSaved } = useApp();
  const [saved, setSaved] = useState<LibraryItem | null>(null);
  const [exported, setExported] = useState<LibraryItem | null>(null);
  const seen = useRef(lastSaved?.id ?? null);
  const vuvido = useRef(vuvidoOpen);
  vuvido.current = vuvidoOpen;

  useEffect(() => {
    if (!lastSaved || lastSaved.id === seen.current) return;
    seen.current = lastSaved.id;
    if ((askName || offerActions) && lastSaved.kind === "clip" && !vuvido.current && document.hasFocus()) setSaved(lastSaved);
  }, [lastSaved, askName, offerActions]);

  return {
    saved,
    exported,
    closeSaved: () => setSaved(null),
    exportSaved: (item) => {
      setSaved(null);
      setExported(item);
    },
    closeExport: () => setExported(null),
  };
}
