// Vuvido's selection: its length, how far before the opening it ends, the "Select the last"
// chips, the marks at the playhead and "Play selection"; the views and the save status follow it.
import type { ReactNode } from "react";
import { formatTenths } from "../../../lib/format";
import { Icon } from "../../../ui/Icon";
import { CHIP_TOLERANCE, lastChips, type Selection } from "./trackPlan";

export interface SelectionSideProps {
  u: number;
  sel: Selection;
  playhead: number;
  onChip: (seconds: number | null) => void;
  onMarkIn: (t: number) => void;
  onMarkOut: (t: number) => void;
  onPlaySelection: () => void;
  /** Shown below the selection: the views and the save status. */
  children: ReactNode;
}

export function SelectionSide({ u, sel, playhead, onChip, onMarkIn, onMarkOut, onPlaySelection, children }: SelectionSideProps) {
  const [start, end] = sel;
  const toEnd = u - end;
  return (
    <div className="review-side" aria-label="Selection" role="group">
      <h3 className="review-side-title">Selection</h3>
      <output className="review-length" aria-live="polite">
        {formatTenths(Math.max(0, end - start))}
      </output>
      <p className="review-ends muted">{toEnd < CHIP_TOLERANCE ? "Ends when you opened Vuvido" : `Ends ${formatTenths(toEnd)} before you opened Vuvido`}</p>
      <div className="review-last">
        <span className="muted">Select the last</span>
        <div className="chips" role="group" aria-label="Select the last">
          {lastChips(u, sel).map((chip) => (
            <button key={chip.label} type="button" className="chip" aria-pressed={chip.pressed} onClick={() => onChip(chip.seconds)}>
              {chip.label}
            </button>
          ))}
        </div>
      </div>
      <div className="review-marks">
        <button type="button" className="btn btn-secondary btn-small" title="Start the clip at the playhead (I)" onClick={() => onMarkIn(playhead)}>
          Set in <kbd className="keycap">I</kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" title="End the clip at the playhead (O)" onClick={() => onMarkOut(playhead)}>
          Set out <kbd className="keycap">O</kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={onPlaySelection}>
          <Icon name="play" size={12} /> Play selection
        </button>
      </div>
      {children}
    </div>
  );
}
