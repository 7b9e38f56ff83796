// The area picker: a rectangle drawn with the pointer across a picture of the whole desktop, or
// typed in, or the whole of one display. Areas are kept in desktop pixels, fitted to the desktop.
import { useState } from "react";
import type { CaptureArea, Display } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { AreaFields } from "./AreaFields";
import { desktopBounds, displaysUnder, evenDown, shownArea } from "./model";
import { displayLabel } from "./ScreenPicker";
import { dragArea, useAreaDrag } from "./useAreaDrag";
import { useAreaStills } from "./useAreaStills";
import "./pickers.css";

export { SMALLEST_DRAWN } from "./useAreaDrag";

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
  const B = desktopBounds(displays);
  const { tile, drawn, handlers } = useAreaDrag(displays, B, locked, onChange);

  const shown = shownArea(area, displays);
  const box = drawn ? dragArea(drawn) : shown;

  const W = Math.max(1, B.width);
  const H = Math.max(1, B.height);
  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  const screens = displaysUnder(box, displays).length;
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
          {...handlers}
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
      <AreaFields displays={displays} B={B} shown={shown} locked={locked} onChange={onChange} onRefresh={() => setRound((n) => n + 1)} />
    </div>
  );
}
