// A path field's Browse…: the system's file dialog, inside `attempt` (a failure is an error
// toast); a chosen path goes into the draft's field.
import { useApp } from "../../app/AppProvider";
import { openDialog, type OpenDialogOptions } from "../../bridge/shell";
import type { SetField } from "./AudioSection";

export type PathField = "ffmpegPath" | "libraryDir";

export function usePathChoice(set: SetField): (options: OpenDialogOptions, field: PathField) => Promise<void> {
  const { attempt } = useApp();
  return async (options, field) => {
    const picked = await attempt(() => openDialog({ multiple: false, ...options }));
    if (typeof picked === "string") set(field, picked);
  };
}
