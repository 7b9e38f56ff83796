// The range bar of Vuvido and of the library's trim: a selection [start, end] inside [0, duration]
// with two handles, a movable range, a playhead and an optional filmstrip. The rules of every
// move (drag or key) are the pure functions below; the component only maps pointers and keys.
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { assetUrl } from "../bridge/bridge";
import { formatTenths, roundHalfUp } from "../lib/format";
import "./trimmer.css";

export const MIN_SELECTION = 0.2;

export interface TrimmerProps {
  duration: number;
  start: number;
  end: number;
  playhead: number;
  onChange: (start: number, end: number) => void;
  onSeek: (t: number) => void;
  filmstrip?: string[];
  /** The shortest selection the handles leave, in seconds. */
  minLength?: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Position of a time on the bar, in percent. */
export function trimPercent(t: number, duration: number): number {
  const d = Math.max(duration, 0.001);
  return (clamp(t, 0, d) / d) * 100;
}

/** The time under a pointer at client x on a bar that starts at `left` and is `width` wide. */
export function trimTimeAt(x: number, left: number, width: number, duration: number): number {
  const t = width > 0 ? ((x - left) / width) * duration : 0;
  return clamp(Number.isFinite(t) ? t : 0, 0, Math.max(0, duration));
}

export type TrimPart = "start" | "end" | "range";

/** The selection after one edge is moved to t; the second value is the time to seek. */
export function moveEdge(
  edge: "start" | "end",
  t: number,
  start: number,
  end: number,
  duration: number,
  min = MIN_SELECTION,
): [number, number, number] {
  if (edge === "start") {
    const next = Math.max(0, Math.min(t, end - min));
    return [next, end, next];
  }
  const next = Math.min(duration, Math.max(t, start + min));
  return [start, next, next];
}

/** The selection after the range is moved to start at t, keeping its length. */
export function moveRange(t: number, start: number, end: number, duration: number): [number, number, number] {
  const length = end - start;
  const next = clamp(t, 0, Math.max(0, duration - length));
  return [next, next + length, next];
}

/** The selection after a key on a handle or the range, or null for a key that is not handled. */
export function trimKey(
  part: TrimPart,
  key: string,
  shift: boolean,
  start: number,
  end: number,
  duration: number,
  min = MIN_SELECTION,
): [number, number, number] | null {
  const earlier = key === "ArrowLeft" || key === "ArrowDown";
  const later = key === "ArrowRight" || key === "ArrowUp";
  if (part === "range") {
    const step = shift ? 5 : 1;
    if (earlier) return moveRange(start - step, start, end, duration);
    if (later) return moveRange(start + step, start, end, duration);
    if (key === "Home") return moveRange(0, start, end, duration);
    if (key === "End") return moveRange(duration, start, end, duration);
    return null;
  }
  const at = part === "start" ? start : end;
  const step = shift ? 1 : 0.1;
  if (earlier) return moveEdge(part, at - step, start, end, duration, min);
  if (later) return moveEdge(part, at + step, start, end, duration, min);
  if (key === "Home") return moveEdge(part, part === "start" ? 0 : start + min, start, end, duration, min);
  if (key === "End") return moveEdge(part, part === "start" ? end - min : duration, start, end, duration, min);
  return null;
}

type Drag = { kind: "seek" } | { kind: "edge"; edge: "start" | "end" } | { kind: "range"; offset: number };

export function Trimmer({ duration, start, end, playhead, onChange, onSeek, filmstrip, minLength = MIN_SELECTION }: TrimmerProps) {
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

  const left = trimPercent(start, duration);
  const right = trimPercent(end, duration);
  const length = end - start;
  const film = filmstrip && filmstrip.length > 0 ? filmstrip : null;

  return (
    <div className="trimmer">
      <div
        ref={bar}
        className={film ? "trim-track has-film" : "trim-track"}
        onPointerDown={(event) => begin(event, { kind: "seek" })}
        {...handlers}
      >
        {film ? (
          <div className="trim-film" aria-hidden="true">
            {film.map((path, i) => (
              <img key={i} src={assetUrl(path)} alt="" draggable={false} />
            ))}
          </div>
        ) : null}
        <div className="trim-dim" style={{ left: 0, width: `${left}%` }} />
        <div className="trim-dim" style={{ left: `${right}%`, right: 0 }} />
        <div
          className="trim-range"
          role="slider"
          tabIndex={0}
          aria-label="Move selection (keeps its length)"
          title="Drag to move the selection"
          aria-valuemin={0}
          aria-valuemax={Math.max(0, duration - length)}
          aria-valuenow={roundHalfUp(start, 1)}
          aria-valuetext={`${formatTenths(start)} to ${formatTenths(end)}`}
          style={{ left: `${left}%`, width: `${Math.max(0, right - left)}%` }}
          onPointerDown={(event) => begin(event, { kind: "range", offset: timeAt(event.clientX) - start })}
          onKeyDown={onKey("range")}
        >
          <span className="trim-grip" aria-hidden="true" />
        </div>
        <div className="trim-playhead" style={{ left: `${trimPercent(playhead, duration)}%` }} aria-hidden="true" />
        {(["start", "end"] as const).map((edge) => (
          <div
            key={edge}
            className={`trim-handle trim-handle-${edge}`}
            role="slider"
            tabIndex={0}
            aria-label={edge === "start" ? "Trim start" : "Trim end"}
            aria-valuemin={0}
            aria-valuemax={duration}
            aria-valuenow={roundHalfUp(edge === "start" ? start : end, 1)}
            aria-valuetext={formatTenths(edge === "start" ? start : end)}
            style={{ left: `${edge === "start" ? left : right}%` }}
            onPointerDown={(event) => begin(event, { kind: "edge", edge })}
            onKeyDown={onKey(edge)}
          />
        ))}
      </div>
      <div className="trim-times">
        <span>In {formatTenths(start)}</span>
        <span className="muted">Length {formatTenths(length)}</span>
        <span>Out {formatTenths(end)}</span>
      </div>
    </div>
  );
}
