// Vuvido's footer: the title of the next clip (Enter saves), the screens to save when there are
// several, the save-and-copy menu and the save button with the length it saves.
import { formatClock } from "../../../lib/format";
import { Spinner } from "../../../ui/controls";
import { Icon } from "../../../ui/Icon";
import { screensWord, type SaveChoice } from "../model";
import { SaveCopyMenu } from "./SaveCopyMenu";
import { EACH, saveSeconds, type Selection } from "./trackPlan";
import type { RangeSaves } from "./useRangeSaves";

export interface VuvidoFooterProps {
  ready: boolean;
  sel: Selection;
  saves: RangeSaves;
  /** The Capture view's save choices, or null when there is nothing to choose. */
  screens: SaveChoice[] | null;
  chosen: string;
  onChoose: (value: string) => void;
}

export function VuvidoFooter({ ready, sel, saves, screens, chosen, onChoose }: VuvidoFooterProps) {
  const { title, saving, saved, allowed, save } = saves;
  const group = screens ? screensWord(screens.length) : "";
  return (
    <div className="review-footer">
      <input
        type="text"
        className="review-title"
        aria-label="Clip title"
        maxLength={200}
        placeholder={saved.length > 0 ? "Title for the next clip (optional)" : "Title (optional)"}
        disabled={!ready || saving}
        value={title}
        onChange={(e) => saves.setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          void save();
        }}
      />
      {screens && screens.length > 0 ? (
        <select className="review-screens" aria-label="Screens to save" value={chosen} disabled={!ready || saving} onChange={(e) => onChoose(e.target.value)}>
          <option value="">{group} in one video</option>
          <option value={EACH}>{group}, a video each</option>
          {screens.map((c) => (
            <option key={c.id} value={c.id}>
              Only {c.name}
            </option>
          ))}
        </select>
      ) : null}
      <SaveCopyMenu disabled={!allowed || chosen === EACH} title={title.trim()} save={save} newest={saved[0] ?? null} onNote={saves.setNote} />
      <button type="button" className="btn btn-primary review-save" disabled={!allowed} onClick={() => void save()}>
        {saving ? <Spinner label="Saving" /> : <Icon name="save" size={15} />}
        Save {formatClock(saveSeconds(sel))} clip
      </button>
    </div>
  );
}
