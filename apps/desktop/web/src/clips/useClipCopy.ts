// Copying a clip's file to the clipboard, as it is or first shrunk to fit a size limit. Each
// component that uses the hook makes one shrunk copy at a time; the export's progress events are
// matched by the item's id.
import { useCallback, useRef, useState } from "react";
import { useApp } from "../app/AppProvider";
import { api, onExportProgress } from "../bridge/bridge";
import type { ExportProgress, LibraryItem } from "../bridge/types";
import { formatBytes } from "../lib/format";
import { useEventListener } from "../ui/hooks";
import { targetFor } from "./copySizes";

export interface Copying {
  id: string;
  fraction: number;
}

export interface ClipCopy {
  copying: Copying | null;
  /** Copies the file, shrunk to fit `limit` when given and the file does not fit it. */
  copyFile: (item: LibraryItem, limit?: number | null) => Promise<void>;
  /** The fraction done of this component's shrunk copy of the item, or null. */
  progressFor: (id: string) => number | null;
}

export function useClipCopy(): ClipCopy {
  const { attempt, toast } = useApp();
  const [copying, setCopying] = useState<Copying | null>(null);
  const shrinking = useRef(false);

  useEventListener(onExportProgress, ({ id, fraction }: ExportProgress) => {
    setCopying((now) => (now && now.id === id ? { id, fraction } : now));
  });

  const copyFile = useCallback(
    async (item: LibraryItem, limit: number | null = null) => {
      const target = targetFor(item.sizeBytes, limit);
      if (target === null) {
        const copied = await attempt(async () => {
          await api.clipboardCopyFile(item.path);
          return true;
        });
        if (copied)
          toast(
            "success",
            limit === null
              ? "Copied to the clipboard — paste it into a chat or folder"
              : `Copied — already fits (${formatBytes(item.sizeBytes)})`,
          );
        return;
      }
      if (shrinking.current) {
        toast("info", "Another copy is still being made.");
        return;
      }
      shrinking.current = true;
      setCopying({ id: item.id, fraction: 0 });
      const made = await attempt(async () => {
        const result = await api.libraryExport(item.id, target, null);
        await api.clipboardCopyFile(result.path);
        return result;
      });
      shrinking.current = false;
      setCopying(null);
      if (made) toast("success", `Copied at ${formatBytes(made.sizeBytes)} — paste it into Discord`);
    },
    [attempt, toast],
  );

  const progressFor = useCallback((id: string) => (copying && copying.id === id ? copying.fraction : null), [copying]);

  return { copying, copyFile, progressFor };
}
