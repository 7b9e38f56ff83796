// Which screen Vuvido shows: "Watching" chips when the snapshot has a view per display, else a
// note when several displays were captured into one stream; nothing for a single screen.
import type { BufferSnapshot } from "../../../bridge/types";
import { Icon } from "../../../ui/Icon";
import type { SaveChoice } from "../model";

export interface WatchedViewsProps {
  snap: BufferSnapshot;
  /** The Capture view's save choices, whose names name the views that have none. */
  screens: SaveChoice[] | null;
  watched: number;
  onWatch: (index: number) => void;
}

export function WatchedViews({ snap, screens, watched, onWatch }: WatchedViewsProps) {
  const { previews, displays } = snap;
  const screenName = (display: string, name: string) => name || screens?.find((c) => c.id === display)?.name || display;
  if (previews.length > 1)
    return (
      <div className="review-watching">
        <span className="muted">Watching</span>
        <div className="chips" role="group" aria-label="Watching">
          {previews.map((p, i) => (
            <button key={p.display} type="button" className="chip" aria-pressed={i === watched} onClick={() => onWatch(i)}>
              {screenName(p.display, p.name)}
            </button>
          ))}
        </div>
        <p className="muted">Saving makes one clip per screen.</p>
      </div>
    );
  if (displays.length > 1)
    return (
      <p className="review-showing muted" role="note">
        <Icon name="monitor" size={14} /> Showing {displays[0]}. Saving makes one clip per screen, all from the same moment.
      </p>
    );
  return null;
}
