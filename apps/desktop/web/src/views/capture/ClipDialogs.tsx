// The clip-saved dialog and the export dialog that its Export opens, each keyed by its clip.
import { ClipSavedDialog, ExportDialog } from "../../clips";
import type { ClipSavedDialog as Dialogs } from "./useClipSavedDialog";

export interface ClipDialogsProps {
  dialogs: Dialogs;
  askName: boolean;
  offerActions: boolean;
}

export function ClipDialogs({ dialogs, askName, offerActions }: ClipDialogsProps) {
  const { saved, exported } = dialogs;
  return (
    <>
      {saved ? (
        <ClipSavedDialog key={saved.id} item={saved} askName={askName} offerActions={offerActions} onClose={dialogs.closeSaved} onExport={dialogs.exportSaved} />
      ) : null}
      {exported ? <ExportDialog key={exported.id} item={exported} onClose={dialogs.closeExport} /> : null}
    </>
  );
}
