// The export dialog's state: the size chosen (a custom one in MB), the phase, the progress the host
// reports for the item, and making the copy, saved to a file the user picks or copied to the
// clipboard (the file itself when no shrinking is needed).
import { useState } from "react";
import { api, normalizeError, onExportProgress } from "../bridge/bridge";
import type { ExportProgress, ExportResult, LibraryItem } from "../bridge/types";
import { saveDialog } from "../bridge/shell";
import { useEventListener } from "../ui/hooks";
import { exportFileName, MB, targetFor } from "./copySizes";
import { exportChoices, preselectedChoice, startingCustomMb, type ExportChoice, type ExportPhase } from "./exportChoices";

export function useExport(item: LibraryItem) {
  const [choices] = useState(exportChoices);
  const [chosen, setChosen] = useState(() => preselectedChoice(choices, item.sizeBytes));
  const [customMb, setCustomMb] = useState(() => startingCustomMb(item.sizeBytes));
  const [phase, setPhase] = useState<ExportPhase>({ kind: "form", error: null });
  const [fraction, setFraction] = useState(0);

  useEventListener(onExportProgress, ({ id, fraction: f }: ExportProgress) => {
    if (id === item.id) setFraction(f);
  });

  const choice = choices.find((c) => c.id === chosen) ?? choices[0];
  const limitOf = (c: ExportChoice) => (c.id === "custom" ? customMb * MB : c.limit);
  const target = targetFor(item.sizeBytes, limitOf(choice));

  const run = async (copy: boolean) => {
    let path: string | null = null;
    if (!copy) {
      const note = target === null ? "" : choice.id === "custom" ? ` (${customMb} MB)` : ` (${choice.label.toLowerCase()})`;
      try {
        path = await saveDialog({ title: "Save a copy", defaultPath: exportFileName(item.title, note), filters: [{ name: "MP4 video", extensions: ["mp4"] }] });
      } catch (failure) {
        setPhase({ kind: "form", error: normalizeError(failure).message });
        return;
      }
      if (!path) return;
    }
    setFraction(0);
    setPhase({ kind: "working", shrinking: target !== null });
    try {
      let result: ExportResult | null = null;
      if (copy && target === null) await api.clipboardCopyFile(item.path);
      else {
        result = await api.libraryExport(item.id, target, path);
        if (copy) await api.clipboardCopyFile(result.path);
      }
      setPhase({ kind: "done", copied: copy, result, path: result?.path ?? path });
    } catch (failure) {
      setPhase({ kind: "form", error: normalizeError(failure).message });
    }
  };

  return { choices, chosen, choose: setChosen, customMb, setCustomMb, limitOf, target, phase, fraction, run };
}

export type ExportState = ReturnType<typeof useExport>;
