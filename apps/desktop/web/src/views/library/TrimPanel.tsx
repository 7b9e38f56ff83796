// The trim panel: the trimmer, the set-in, set-out and preview buttons, the frame-accurate switch
// and saving the span as a new clip.
import { Spinner, ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { Trimmer } from "../../ui/Trimmer";
import { MIN_TRIM } from "./model";
import type { ClipPlayer } from "./useClipPlayer";
import type { Trim } from "./useTrim";

export function TrimPanel({ trim, clip }: { trim: Trim; clip: ClipPlayer }) {
  const { start, end } = trim;
  return (
    <section className="trim-panel" aria-label="Trim">
      <Trimmer duration={clip.duration} start={start} end={end} playhead={clip.playhead} onChange={trim.setRange} onSeek={clip.seek} />
      <div className="trim-actions">
        <button type="button" className="btn btn-secondary btn-small" title="Set in point at playhead (I)" onClick={() => trim.markIn(clip.now())}>
          Set in <kbd className="keycap">I</kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" title="Set out point at playhead (O)" onClick={() => trim.markOut(clip.now())}>
          Set out <kbd className="keycap">O</kbd>
        </button>
        <button type="button" className="btn btn-secondary btn-small" onClick={() => clip.playSpan(start, end)}>
          <Icon name="play" size={14} /> Preview
        </button>
      </div>
      <div className="trim-save">
        <label className="trim-precise">
          <ToggleSwitch on={trim.precise} onChange={trim.setPrecise} label="Frame-accurate (re-encode)" />
          <span>
            Frame-accurate <span className="muted">(re-encodes; otherwise starts on the nearest keyframe)</span>
          </span>
        </label>
        <button type="button" className="btn btn-primary btn-small" disabled={trim.saving || end - start < MIN_TRIM - 1e-9} onClick={() => void trim.save()}>
          {trim.saving ? <Spinner label="Saving" /> : <Icon name="check" size={14} />} Save as new clip
        </button>
      </div>
    </section>
  );
}
