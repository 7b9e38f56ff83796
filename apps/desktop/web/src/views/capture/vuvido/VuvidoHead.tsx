// Vuvido's head: the heading, a line on what is shown (how long, when it was frozen or kept, and
// whether capture goes on), Refresh for a frozen snapshot and Close.
import { formatClock } from "../../../lib/format";
import { Icon } from "../../../ui/Icon";
import { localClock } from "./trackPlan";
import type { SnapshotPhase } from "./useSnapshot";

export interface VuvidoHeadProps {
  phase: SnapshotPhase;
  u: number;
  /** The snapshot was kept when capture ended, rather than frozen by this panel. */
  kept: boolean;
  saving: boolean;
  onRefresh: () => void;
  onClose: () => void;
}

/** The line under the heading. */
function headLine(phase: SnapshotPhase, u: number, kept: boolean): string {
  if (phase.kind === "loading") return "Freezing the buffer…";
  if (phase.kind === "error") return "Could not freeze the buffer";
  const clock = localClock(phase.snap.createdAt);
  return (
    `The last ${formatClock(u)} of the buffer` +
    (clock ? `, ${kept ? "kept" : "frozen"} at ${clock}` : "") +
    (kept ? " · capture has stopped" : " · capture keeps running")
  );
}

export function VuvidoHead({ phase, u, kept, saving, onRefresh, onClose }: VuvidoHeadProps) {
  return (
    <div className="vuvido-head">
      <div className="vuvido-heading">
        <h2 id="vuvido-title">
          <Icon name="film" size={16} /> Vuvido
        </h2>
        <span className="scroll-line muted">{headLine(phase, u, kept)}</span>
      </div>
      <div className="vuvido-actions">
        {!kept ? (
          <button
            type="button"
            className="btn btn-secondary btn-small"
            disabled={saving || phase.kind === "loading"}
            title="Freeze the buffer again to see what happened since"
            onClick={onRefresh}
          >
            <Icon name="refresh" size={14} /> Refresh
          </button>
        ) : null}
        <button type="button" className="btn btn-secondary btn-small" aria-keyshortcuts="Escape" title="Close (Esc)" disabled={saving} onClick={onClose}>
          <Icon name="close" size={14} /> Close <span className="sr-only">Vuvido</span> <kbd className="keycap">Esc</kbd>
        </button>
      </div>
    </div>
  );
}
