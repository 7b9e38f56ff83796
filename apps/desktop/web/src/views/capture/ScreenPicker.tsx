// The screen picker: each display as a tile placed as it lies on the desktop, with live stills
// while wanted; one display is picked, or several ticked when the settings allow it.
import type { Display } from "../../bridge/types";
import { formatDimensions } from "../../lib/format";
import { Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { desktopBounds } from "./model";
import { usePreviewFrames } from "./previews";
import "./pickers.css";

export const displayLabel = (d: Display) => d.name || `Display ${d.id}`;

export interface ScreenPickerProps {
  displays: Display[] | null;
  selected: string[];
  multi: boolean;
  locked: boolean;
  live: boolean;
  preview: boolean;
  smooth: boolean;
  onPreview: (on: boolean) => void;
  onPick: (id: string) => void;
  onToggle: (id: string) => void;
  onRefresh: () => void;
}

export function ScreenPicker({ displays, selected, multi, locked, live, preview, smooth, onPreview, onPick, onToggle, onRefresh }: ScreenPickerProps) {
  const ids = displays?.map((d) => d.id) ?? [];
  const { frames, supported } = usePreviewFrames(ids, preview, smooth);
  if (displays === null)
    return (
      <div className="screens-empty">
        <Spinner label="Finding displays" /> Finding displays…
      </div>
    );
  if (displays.length === 0)
    return (
      <div className="screens-empty">
        <Icon name="monitor" size={22} /> No displays found.
        <button type="button" className="btn btn-secondary btn-small" onClick={onRefresh}>
          <Icon name="refresh" size={14} /> Look again
        </button>
      </div>
    );
  const B = desktopBounds(displays);
  const W = Math.max(1, B.width);
  const H = Math.max(1, B.height);
  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  return (
    <div className="screen-picker">
      <div className="screen-frame">
        <div className="screen-list screen-box" style={{ aspectRatio: `${W} / ${H}`, width: `min(100%, calc(var(--tiles-max-h) * ${W / H}))` }}>
          {displays.map((d) => {
            const on = selected.includes(d.id);
            const name = displayLabel(d);
            const disabled = locked || (on && selected.length === 1);
            const frame = frames[d.id];
            return (
              <div
                key={d.id}
                className={["screen", on ? "is-on" : "", on && live ? "is-live" : ""].filter(Boolean).join(" ")}
                style={{ left: pct(d.x - B.left, W), top: pct(d.y - B.top, H), width: pct(d.width, W), height: pct(d.height, H) }}
              >
                <button
                  type="button"
                  className="screen-pick"
                  aria-pressed={on}
                  disabled={disabled}
                  title={locked ? "Stop capture to change the screen" : on ? name : `Capture ${name}`}
                  onClick={() => onPick(d.id)}
                >
                  {frame ? <img className="screen-still" src={frame} alt="" /> : <Icon name="monitor" size={28} />}
                </button>
                <div className="screen-meta">
                  <span className="screen-name">{name}</span>
                  <span className="muted">
                    {formatDimensions(d.width, d.height)}
                    {d.primary ? " · primary" : ""}
                  </span>
                  {on ? <span className="screen-state">{live ? "Capturing" : "Selected"}</span> : null}
                </div>
                {multi && displays.length > 1 ? (
                  <input
                    type="checkbox"
                    checked={on}
                    disabled={disabled}
                    aria-label={`Capture ${name}`}
                    title={on ? "Stop capturing this screen too" : "Capture this screen as well"}
                    onChange={() => onToggle(d.id)}
                  />
                ) : null}
              </div>
            );
          })}
        </div>
      </div>
      <div className="picker-tools">
        {supported ? (
          <label className="picker-check" title="A still of each screen about once a second, only while this page is open">
            <input type="checkbox" checked={preview} onChange={(event) => onPreview(event.target.checked)} /> Preview
          </label>
        ) : null}
        <button type="button" className="btn btn-secondary btn-small" title="Look for displays again" onClick={onRefresh}>
          <Icon name="refresh" size={14} /> Displays
        </button>
      </div>
    </div>
  );
}
