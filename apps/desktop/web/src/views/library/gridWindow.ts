// The arithmetic of the Library's windowed grid: how many columns a width holds, which cards a
// scroll position draws, and where a card sits. The grid draws only the rows in view and a few
// around them; every other card exists only as room in the grid's height. No DOM here: the grid
// hook measures and calls these.

import type { CSSProperties } from "react";

/** Where the grid draws one card. */
export interface CardPlace {
  /** The card's index in the list (also its place in the grid). */
  index: number;
  /** Cards in the list. */
  count: number;
  style: CSSProperties;
}

/** The narrowest a card gets; the grid fills each row with as many as fit. */
export const CARD_MIN_WIDTH = 200;
/** The room between two cards, across and down. */
export const CARD_GAP = 12;
/** Cards drawn while the grid has not been measured yet (the first render, or no layout at all). */
export const UNMEASURED_CARDS = 48;

/** How many columns a grid of `width` pixels holds, as `repeat(auto-fill, minmax(200px, 1fr))` does. */
export function gridColumns(width: number, minWidth = CARD_MIN_WIDTH, gap = CARD_GAP): number {
  if (!(width > 0)) return 1;
  return Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
}

/** The width of one column when `columns` share `width`. */
export function columnWidth(width: number, columns: number, gap = CARD_GAP): number {
  return Math.max(0, (width - gap * (columns - 1)) / columns);
}

export interface GridMeasure {
  /** Cards in the list. */
  count: number;
  columns: number;
  /** From the top of one row to the top of the next (card height and gap). */
  rowPitch: number;
  /** The part of the grid in view: from its top, in the grid's own coordinates (may be negative). */
  viewTop: number;
  viewHeight: number;
}

/** Cards drawn, as a half-open range of list indices. */
export interface CardRange {
  first: number;
  end: number;
}

/**
 * The cards to draw: every row that touches the view and `overscan` rows on either side, clamped
 * to the list. With nothing measured (no height in view or no row height), the first
 * `UNMEASURED_CARDS` cards.
 */
export function drawnRange({ count, columns, rowPitch, viewTop, viewHeight }: GridMeasure, overscan: number): CardRange {
  if (count <= 0) return { first: 0, end: 0 };
  if (!(viewHeight > 0) || !(rowPitch > 0)) return { first: 0, end: Math.min(count, UNMEASURED_CARDS) };
  const rows = Math.ceil(count / columns);
  const top = Math.floor(Math.max(0, viewTop) / rowPitch);
  const bottom = Math.floor(Math.max(0, viewTop + viewHeight - 1) / rowPitch);
  const firstRow = Math.max(0, Math.min(rows - 1, top - overscan));
  const lastRow = Math.max(firstRow, Math.min(rows - 1, bottom + overscan));
  return { first: firstRow * columns, end: Math.min(count, (lastRow + 1) * columns) };
}

/** Rows drawn beyond the view on each side: half a view's worth, and at least two. */
export function overscanRows(viewHeight: number, rowPitch: number): number {
  if (!(viewHeight > 0) || !(rowPitch > 0)) return 2;
  return Math.max(2, Math.ceil(viewHeight / rowPitch / 2));
}

/** The list indices to draw: the range, and the pinned cards outside it (the one holding the focus), in order. */
export function drawnIndices(range: CardRange, pinned: readonly (number | null | undefined)[]): number[] {
  const out: number[] = [];
  for (let i = range.first; i < range.end; i++) out.push(i);
  const extra = [...new Set(pinned.filter((p): p is number => typeof p === "number" && p >= 0 && (p < range.first || p >= range.end)))];
  if (extra.length === 0) return out;
  return [...out, ...extra].sort((a, b) => a - b);
}

/** The grid's full height: every row but the gap after the last. */
export function gridHeight(count: number, columns: number, rowPitch: number, gap = CARD_GAP): number {
  if (count <= 0 || !(rowPitch > 0)) return 0;
  return Math.max(0, Math.ceil(count / columns) * rowPitch - gap);
}

/** Where card `index` sits in the grid: its offset from the grid's top left and its width. */
export function cardBox(index: number, columns: number, colWidth: number, rowPitch: number, gap = CARD_GAP) {
  const row = Math.floor(index / columns);
  const column = index % columns;
  return { top: row * rowPitch, left: column * (colWidth + gap), width: colWidth };
}
