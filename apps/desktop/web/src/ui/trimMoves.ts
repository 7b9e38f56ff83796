// The rules of every move on the trimmer's range bar, by drag or key: a selection [start, end]
// inside [0, duration], each answer the new start, end and the time to seek.
export const MIN_SELECTION = 0.2;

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
