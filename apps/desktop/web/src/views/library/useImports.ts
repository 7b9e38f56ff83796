// Importing videos, chosen in the file dialog or dropped on the window: how many are still under
// way, whether files are being dragged over, and, once done, the last one imported shown under
// every kind and selected.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import { onDragDrop, openDialog } from "../../bridge/shell";
import type { LibraryItem } from "../../bridge/types";
import { IMPORT_EXTENSIONS, importable } from "./model";

/** How many imports are asked of the program at once. */
export const IMPORTS_AT_ONCE = 8;

/** `setFilter` and `select` set the view's kind filter and its selected item. */
export function useImports(setFilter: (value: string) => void, select: (id: string) => void) {
  const { attempt, toast } = useApp();
  const [pending, setPending] = useState(0);
  const [dragOver, setDragOver] = useState(false);

  /** `refused`: why each file the shell kept back from a drop cannot be imported. */
  const importPaths = useCallback(
    async (paths: string[], refused: string[] = []) => {
      for (const reason of refused) toast("error", reason);
      // The refused files were told of: no second toast when nothing else came.
      if (paths.length === 0 && refused.length > 0) return;
      const kept = importable(paths);
      if (kept.length === 0) {
        toast("error", "Drop video files (mp4, mov, mkv, webm…) to import them.");
        return;
      }
      setPending((n) => n + kept.length);
      // Several at once, so that the program writes its index once for the files that come
      // together; each answer still counts down on its own. `last`: the last in the list's order.
      const made: (LibraryItem | null)[] = new Array(kept.length).fill(null);
      let next = 0;
      const worker = async () => {
        while (next < kept.length) {
          const at = next++;
          made[at] = (await attempt(() => api.libraryImport(kept[at]))) ?? null;
          setPending((n) => n - 1);
        }
      };
      await Promise.all(Array.from({ length: Math.min(IMPORTS_AT_ONCE, kept.length) }, worker));
      const imported = made.filter((item): item is LibraryItem => item !== null);
      const last = imported.at(-1);
      if (!last) return;
      setFilter("all");
      select(last.id);
      toast("success", imported.length > 1 ? `Imported ${imported.length} videos` : `Imported ${last.title}`);
    },
    [attempt, toast, setFilter, select],
  );

  const chooseImport = async () => {
    const chosen = await attempt(() =>
      openDialog({ title: "Import videos", multiple: true, directory: false, filters: [{ name: "Video", extensions: IMPORT_EXTENSIONS }] }),
    );
    if (!chosen) return;
    void importPaths(Array.isArray(chosen) ? chosen : [chosen]);
  };

  const importRef = useRef(importPaths);
  importRef.current = importPaths;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    onDragDrop((event) => {
      if (event.type === "enter" || event.type === "over") setDragOver(true);
      else if (event.type === "leave") setDragOver(false);
      else if (event.type === "drop") {
        setDragOver(false);
        void importRef.current(event.paths ?? [], event.refused ?? []);
      }
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  return { pending, dragOver, chooseImport };
}
