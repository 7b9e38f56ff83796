// The area picker: a rectangle drawn with the pointer across a picture of the whole desktop, or
// typed in, or the whole of one display. Areas are kept in desktop pixels, fitted to the desktop.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { api } from "../../bridge/bridge";
import type { CaptureArea, Display } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { NumberInput } from "../../ui/NumberInput";
import { defaultArea, desktopBounds, evenDown, fitArea, SMALLEST_AREA, toDesktopArea } from "./model";
import { STILL_WIDTH } from "./previews";
import { displayLabel } from "./ScreenPicker";
import "./pickers.css";

/** A drawn rectangle smaller than this either way is taken for a slip and dropped. */
export const SMALLEST_DRAWN = 32;

interface Drag {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

function dragArea(d: Drag): CaptureArea {
  return { desktop: true, displayId: "", x: Math.min(d.x0, d.x1), y: Math.min(d.y0, d.y1), width: Math.abs(d.x1 - d.x0), height: Math.abs(d.y1 - d.y0) };
}

function overlapped(area: CaptureArea, displays: Display[]): number {
  return displays.filter((d) => area.x < d.x + d.width && area.x + area.width > d.x && area.y < d.y + d.height && area.y + area.height > d.y).length;
}

/** Stills of the displays, one after another, once for each set of displays and each refresh. */
function useAreaStills(displays: Display[], round: number): Record<string, string> {
  const [stills, setStills] = useState<Record<string, string>>({});
  const key = displays.map((d) => d.id).join("\n");
  useEffect(() => {
    let gone = false;
    (async () => {
      for (const id of key.split("\n")) {
        if (gone || id === "") return;
        try {
          const still = await api.capturePreview(id, STILL_WIDTH);
          if (!gone) setStills((now) => ({ ...now, [id]: still.dataUrl }));
        } catch {
          // that display stays blank
        }
      }
    })();
    return () => {
      gone = true;
    };
  }, [key, round]);
  return stills;
}

export interface AreaPickerProps {
  displays: Display[];
  area: CaptureArea | null;
  locked: boolean;
  live: boolean;
  onChange: (area: CaptureArea) => void;
}

export function AreaPicker({ displays, area, locked, live, onChange }: AreaPickerProps) {
  const [round, setRound] = useState(0);
  const stills = useAreaStills(displays, round);
  const tile = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [drawn, setDrawn] = useState<Drag | null>(null);

  const B = desktopBounds(displays);
  const start = displays.find((d) => d.primary) ?? displays[0];
  const shown = fitArea(area ? toDesktopArea(area, displays) : defaultArea(start), displays);
  const box = drawn ? dragArea(drawn) : shown;

  const at = (event: ReactPointerEvent) => {
    const r = tile.current!.getBoundingClientRect();
    const fx = r.width > 0 ? (event.clientX - r.left) / r.width : 0;
    const fy = r.height > 0 ? (event.clientY - r.top) / r.height : 0;
    return { x: B.left + clamp(Math.round(fx * B.width), 0, B.width), y: B.top + clamp(Math.round(fy * B.height), 0, B.height) };
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (locked || event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const p = at(event);
    drag.current = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
    setDrawn(drag.current);
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    const p = at(event);
    drag.current = { ...drag.current, x1: p.x, y1: p.y };
    setDrawn(drag.current);
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = at(event);
    drag.current = null;
    setDrawn(null);
    const rect = dragArea({ ...d, x1: p.x, y1: p.y });
    if (rect.width >= SMALLEST_DRAWN && rect.height >= SMALLEST_DRAWN) onChange(fitArea(rect, displays));
  };
  const onPointerCancel = () => {
    drag.current = null;
    setDrawn(null);
  };

  const typed = (field: "x" | "y" | "width" | "height") => (n: number) => {
    const value = field === "x" ? B.left + n : field === "y" ? B.top + n : n;
    onChange(fitArea({ ...shown, [field]: value }, displays));
  };

  const W = Math.max(1, B.width);
  const H = Math.max(1, B.height);
  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  const screens = overlapped(box, displays);
  const rx = shown.x - B.left;
  const ry = shown.y - B.top;

  return (
    <div className="area-picker">
      <div className="area-frame">
        <div
          ref={tile}
          className={["area-tile", locked ? "is-locked" : "", live ? "is-live" : ""].filter(Boolean).join(" ")}
          role="img"
          aria-label={`Area of the desktop: ${shown.width} by ${shown.height} pixels at ${rx}, ${ry}`}
          title={locked ? "Stop capture to change the area" : "Drag to draw the area to capture. It can reach across screens."}
          style={{ aspectRatio: `${W} / ${H}`, width: `min(100%, calc((var(--tiles-max-h) - 44px) * ${W / H}))` }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerCancel}
        >
          {displays.map((d) => (
            <div
              key={d.id}
              className="area-display"
              style={{ left: pct(d.x - B.left, W), top: pct(d.y - B.top, H), width: pct(d.width, W), height: pct(d.height, H) }}
            >
              {stills[d.id] ? <img className="screen-still" src={stills[d.id]} alt="" draggable={false} /> : <Icon name="monitor" size={24} />}
              <span className="area-display-name">{displayLabel(d)}</span>
            </div>
          ))}
          <div
            className={drawn ? "area-rect is-drawing" : "area-rect"}
            style={{ left: pct(box.x - B.left, W), top: pct(box.y - B.top, H), width: pct(box.width, W), height: pct(box.height, H) }}
          >
            <span className="area-rect-size">
              {`${evenDown(box.width)} × ${evenDown(box.height)}`}
              {screens > 1 ? ` · ${screens} screens` : ""}
              {live ? " · capturing" : ""}
            </span>
          </div>
        </div>
      </div>
      <fieldset className="area-fields" disabled={locked}>
        <label className="area-field">
          {"X "}
          <NumberInput id="area-x" label="X" value={rx} min={0} max={Math.max(0, B.width - SMALLEST_AREA)} onChange={typed("x")} disabled={locked} />
        </label>
        <label className="area-field">
          {"Y "}
          <NumberInput id="area-y" label="Y" value={ry} min={0} max={Math.max(0, B.height - SMALLEST_AREA)} onChange={typed("y")} disabled={locked} />
        </label>
        <label className="area-field">
          {"W "}
          <NumberInput id="area-w" label="W" value={shown.width} min={SMALLEST_AREA} max={Math.max(SMALLEST_AREA, B.width)} onChange={typed("width")} disabled={locked} />
        </label>
        <label className="area-field">
          {"H "}
          <NumberInput id="area-h" label="H" value={shown.height} min={SMALLEST_AREA} max={Math.max(SMALLEST_AREA, B.height)} onChange={typed("height")} disabled={locked} />
        </label>
        <span className="area-wholes">
          {displays.map((d) => (
            <button
              key={d.id}
              type="button"
              className="btn btn-secondary btn-small"
              title={`The whole of ${d.name || "this display"}`}
              onClick={() => onChange(fitArea({ desktop: true, displayId: "", x: d.x, y: d.y, width: d.width, height: d.height }, displays))}
            >
              {displayLabel(d)}
            </button>
          ))}
        </span>
        <button type="button" className="btn btn-secondary btn-small" title="Take new stills of the screens" aria-label="Take new stills of the screens" onClick={() => setRound((n) => n + 1)}>
          <Icon name="refresh" size={14} />
        </button>
      </fieldset>
    </div>
  );
}
