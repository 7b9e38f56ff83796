// "Export a copy": the clip as it is or shrunk to fit a size, saved to a file the user picks or
// copied to the clipboard. The dialog holds itself open while the copy is made.
import type { LibraryItem } from "../bridge/types";
import { formatBytes, formatClock } from "../lib/format";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { ExportDone, ExportSizeForm, ExportWorking } from "./ExportPhases";
import { useExport } from "./useExport";
import "./clips.css";

export { CUSTOM_MB_MAX, exportChoices, preselectedChoice, startingCustomMb, type ExportChoice } from "./exportChoices";

export interface ExportDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export function ExportDialog({ item, onClose }: ExportDialogProps) {
  const state = useExport(item);
  const { phase } = state;
  const duration = item.durationSeconds ?? 0;
  const working = phase.kind === "working";

  let body;
  let footer;
  if (phase.kind === "done") {
    body = <ExportDone item={item} copied={phase.copied} result={phase.result} path={phase.path} />;
    footer = (
      <button type="button" className="btn btn-primary" data-autofocus onClick={onClose}>
        Done
      </button>
    );
  } else if (phase.kind === "working") {
    body = <ExportWorking shrinking={phase.shrinking} fraction={state.fraction} />;
  } else {
    body = <ExportSizeForm item={item} state={state} error={phase.error} />;
    footer = (
      <>
        <button type="button" className="btn btn-secondary" onClick={() => void state.run(false)}>
          <Icon name="save" size={14} /> Save as…
        </button>
        <button type="button" className="btn btn-primary" onClick={() => void state.run(true)}>
          <Icon name="copy" size={14} /> Copy to clipboard
        </button>
      </>
    );
  }

  return (
    <Dialog title="Export a copy" onClose={onClose} locked={working} footer={footer}>
      <div className="clip-head">
        <div className="clip-head-text">
          <span className="clip-head-title">{item.title}</span>
          <span className="muted">{`${formatClock(duration)} · ${formatBytes(item.sizeBytes)}`}</span>
        </div>
      </div>
      {body}
    </Dialog>
  );
}
