// Live stills of the displays for the screen picker, and whether the main window can be seen at
// all (no stills are taken for a hidden or minimised window).
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { api, isMissingFeature } from "../../bridge/bridge";
import { currentWindow } from "../../bridge/shell";

export const STILL_WIDTH = 960;
export const THUMBNAIL_WIDTH = 320;
export const STILL_LIGHT_MS = 1000;
export const STILL_SMOOTH_MS = 160;
export const SECOND_STILL_MS = 250;
export const WINDOW_SHOWN_MS = 2000;

/** True while the main window is visible and not minimised, asked every two seconds. */
export function useWindowShown(): MutableRefObject<boolean> {
  const shown = useRef(true);
  useEffect(() => {
    let gone = false;
    const ask = async () => {
      try {
        const window = currentWindow();
        const [visible, minimised] = await Promise.all([window.isVisible(), window.isMinimized()]);
        if (!gone) shown.current = visible && !minimised;
      } catch {
        // an unanswered question changes nothing
      }
    };
    const timer = setInterval(() => void ask(), WINDOW_SHOWN_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);
  return shown;
}

export interface PreviewFrames {
  /** Display id → image data URL. */
  frames: Record<string, string>;
  supported: boolean;
}

/**
 * Stills of the listed displays, asked one after another, at once, after 250 ms and then every
 * second (every 160 ms when smooth). The first still of each display after mount is not shown:
 * it may be one the capture kept from long ago.
 */
export function usePreviewFrames(ids: string[], enabled: boolean, smooth: boolean): PreviewFrames {
  const shown = useWindowShown();
  const [frames, setFrames] = useState<Record<string, string>>({});
  const [supported, setSupported] = useState(true);
  const arrived = useRef(new Set<string>());
  const key = ids.join("\n");

  useEffect(() => {
    if (!enabled || !supported || key === "") return;
    const list = key.split("\n");
    let gone = false;
    let running = false;
    const tick = async () => {
      if (gone || running || document.hidden || !shown.current) return;
      running = true;
      try {
        for (const id of list) {
          if (gone) return;
          let dataUrl: string;
          try {
            dataUrl = (await api.capturePreview(id, STILL_WIDTH)).dataUrl;
          } catch (failure) {
            if (isMissingFeature(failure)) {
              if (!gone) setSupported(false);
              return;
            }
            continue;
          }
          if (gone) return;
          if (!arrived.current.has(id)) {
            arrived.current.add(id);
            continue;
          }
          setFrames((now) => (now[id] === dataUrl ? now : { ...now, [id]: dataUrl }));
        }
      } finally {
        running = false;
      }
    };
    void tick();
    const second = setTimeout(() => void tick(), SECOND_STILL_MS);
    const timer = setInterval(() => void tick(), smooth ? STILL_SMOOTH_MS : STILL_LIGHT_MS);
    return () => {
      gone = true;
      clearTimeout(second);
      clearInterval(timer);
    };
  }, [key, enabled, supported, smooth, shown]);

  return { frames: enabled ? frames : {}, supported };
}
