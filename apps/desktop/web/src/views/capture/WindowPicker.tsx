// The window picker: the open windows with a thumbnail each, and the chosen window first when it
// is not open now (capture finds it again by its program and title). Where the desktop shares single
// windows, the list ends with an entry for a window of a Wayland program, which the desktop's own
// dialog chooses once capture starts: it has no thumbnail, and a note in place of its program.
import { useCallback, useEffect, useState } from "react";
import { api, normalizeError } from "../../bridge/bridge";
import type { CaptureWindow, WindowInfo } from "../../bridge/types";
import { Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { sameWindow, WAYLAND_WINDOW_ID, WAYLAND_WINDOW_NOTE } from "./model";
import { THUMBNAIL_WIDTH } from "./previews";
import "./pickers.css";

export interface WindowPickerProps {
  chosen: CaptureWindow | null;
  locked: boolean;
  onChoose: (window: WindowInfo) => void;
}

export function WindowPicker({ chosen, locked, onChoose }: WindowPickerProps) {
  const [windows, setWindows] = useState<WindowInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [listing, setListing] = useState(0);

  const load = useCallback(() => setListing((n) => n + 1), []);

  useEffect(() => {
    let gone = false;
    setLoading(true);
    (async () => {
      let list: WindowInfo[];
      try {
        list = await api.listWindows();
      } catch (failure) {
        if (gone) return;
        setWindows([]);
        setError(normalizeError(failure).message);
        setLoading(false);
        return;
      }
      if (gone) return;
      setWindows(list);
      setError(null);
      setThumbs({});
      setLoading(false);
      for (const w of list) {
        if (w.minimised || w.id === WAYLAND_WINDOW_ID) continue;
        try {
          const still = await api.windowPreview(w.id, THUMBNAIL_WIDTH);
          if (gone) return;
          setThumbs((now) => ({ ...now, [w.id]: still.dataUrl }));
        } catch {
          if (gone) return;
        }
      }
    })();
    return () => {
      gone = true;
    };
  }, [listing]);

  const missing = chosen && chosen.exe && windows !== null && !loading && !windows.some((w) => sameWindow(chosen, w)) ? chosen : null;

  return (
    <div className="window-picker">
      {windows === null || loading ? (
        <div className="screens-empty">
          <Spinner label="Finding windows" /> Finding windows…
        </div>
      ) : windows.length === 0 && !missing ? (
        <div className="screens-empty">{error ?? "No windows are open."}</div>
      ) : (
        <div className="window-grid" role="listbox" aria-label="Window to capture">
          {missing ? (
            <div className="window-card is-on is-missing" role="option" aria-selected="true" title="Capture finds it again by its program and title once it is open">
              <div className="window-thumb">
                <Icon name="warning" size={22} />
              </div>
              <span className="window-title">{missing.title || missing.name}</span>
              <span className="muted window-exe">{`Not open now · ${missing.exe}`}</span>
            </div>
          ) : null}
          {windows.map((w) => {
            const on = sameWindow(chosen, w);
            const thumb = thumbs[w.id];
            const wayland = w.id === WAYLAND_WINDOW_ID;
            return (
              <button
                key={w.id}
                type="button"
                role="option"
                aria-selected={on}
                className={on ? "window-card is-on" : "window-card"}
                disabled={locked}
                title={locked ? "Stop capture to choose another window" : wayland ? WAYLAND_WINDOW_NOTE : `${w.title}\n ${w.exe}`}
                onClick={() => onChoose(w)}
              >
                <div className="window-thumb">{thumb ? <img src={thumb} alt="" /> : <Icon name="monitor" size={22} />}</div>
                <span className="window-title">{w.title}</span>
                <span className="muted window-exe">
                  {wayland ? WAYLAND_WINDOW_NOTE : w.name}
                  {w.minimised ? " · minimised" : ""}
                </span>
              </button>
            );
          })}
        </div>
      )}
      <div className="picker-tools">
        <button type="button" className="btn btn-secondary btn-small" title="Look for windows again" disabled={loading} onClick={load}>
          <Icon name="refresh" size={14} /> Windows
        </button>
      </div>
    </div>
  );
}
