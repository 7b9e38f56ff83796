// The trimmer's pointers and keys: a press on the bar seeks and a drag follows it, a press on a
// handle or on the range drags it, and the arrow, Home and End keys step it. The latest props are
// read at every move, so a drag keeps up with a parent that re-renders under it.
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { moveEdge, moveRange, trimKey, trimTimeAt, type TrimPart } from "./trimMoves";

export type Drag = { kind: "seek" } | { kind: "edge"; edge: "start" | "end" } | { kind: "range"; offset: number };

export interface TrimDragProps {
  start: number;
  end: number;
  duration: number;
  onChange: (start: number, end: number) => void;
  onSeek: (t: number) => void;
  minLength: number;
}

export function useTrimDrag({ start, end, duration, onChange, onSeek, minLength }: TrimDragProps) {
  const bar = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const latest = useRef({ start, end, duration, onChange, onSeek, minLength });
  latest.current = { start, end, duration, onChange, onSeek, minLength };

  const timeAt = (clientX: number) => {
    const rect = bar.current?.getBoundingClientRect();
    return trimTimeAt(clientX, rect?.left ?? 0, rect?.width ?? 0, latest.current.duration);
  };

  const apply = (next: [number, number, number]) => {
    latest.current.onChange(next[0], next[1]);
    latest.current.onSeek(next[2]);
  };

  const follow = (clientX: number) => {
    const d = drag.current;
    if (!d) return;
    const { start: s, end: e, duration: u, minLength: min } = latest.current;
    const t = timeAt(clientX);
    if (d.kind === "seek") latest.current.onSeek(t);
    else if (d.kind === "edge") apply(moveEdge(d.edge, t, s, e, u, min));
    else apply(moveRange(t - d.offset, s, e, u));
  };

  const begin = (event: ReactPointerEvent<HTMLElement>, next: Drag) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    drag.current = next;
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // a pointer that is already gone cannot be captured
    }
    if (next.kind !== "seek") event.currentTarget.focus();
    else latest.current.onSeek(timeAt(event.clientX));
  };

  // Moves of a captured handle or range bubble up to the bar, which follows every drag.
  const handlers = {
    onPointerMove: (event: ReactPointerEvent) => follow(event.clientX),
    onPointerUp: () => {
      drag.current = null;
    },
    onPointerCancel: () => {
      drag.current = null;
    },
  };

  const onKey = (part: TrimPart) => (event: ReactKeyboardEvent) => {
    const next = trimKey(part, event.key, event.shiftKey, start, end, duration, minLength);
    if (!next) return;
    event.preventDefault();
    event.stopPropagation();
    apply(next);
  };

  return { bar, timeAt, begin, handlers, onKey };
}
