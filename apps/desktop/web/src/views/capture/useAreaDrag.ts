// Drawing the area with the pointer across the desktop tile: the rectangle while it is drawn, in
// desktop pixels, and on release the drawn area fitted to the desktop unless it is a slip.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { CaptureArea, Display } from "../../bridge/types";
import { fitArea, type Bounds } from "./model";

/** A drawn rectangle smaller than this either way is taken for a slip and dropped. */
export const SMALLEST_DRAWN = 32;

export interface Drag {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export function dragArea(d: Drag): CaptureArea {
  return { desktop: true, displayId: "", x: Math.min(d.x0, d.x1), y: Math.min(d.y0, d.y1), width: Math.abs(d.x1 - d.x0), height: Math.abs(d.y1 - d.y0) };
}

export function useAreaDrag(displays: Display[], B: Bounds, locked: boolean, onChange: (area: CaptureArea) => void) {
  const tile = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [drawn, setDrawn] = useState<Drag | null>(null);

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

  return { tile, drawn, handlers: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel } };
}
