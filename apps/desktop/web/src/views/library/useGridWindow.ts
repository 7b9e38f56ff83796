// The measures of the Library's windowed grid: the grid's width, the height of its cards, and the
// part of the page in which it can be seen (the window, cut by every ancestor that clips what
// overflows it, the scrolling one among them). It reads them after every render, on every scroll
// anywhere in the page and whenever the grid or the window changes size, and renders again only
// when the cards to draw, those in view or their places change (not for every pixel scrolled).
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { CARD_GAP, cardBox, columnWidth, drawnRange, gridColumns, gridHeight, overscanRows, type CardRange } from "./gridWindow";

interface Geometry {
  width: number;
  /** The tallest card drawn, or 0 while none has been measured. */
  cardHeight: number;
  /** The width at which `cardHeight` was measured. */
  heightAt: number;
  viewTop: number;
  viewHeight: number;
}

const NONE: Geometry = { width: 0, cardHeight: 0, heightAt: -1, viewTop: 0, viewHeight: 0 };

/** The height a card of `width` is taken to have before one has been measured. */
const guessedHeight = (width: number) => Math.round((width * 9) / 16) + 96;

export interface GridWindow {
  columns: number;
  /** The cards drawn. */
  range: CardRange;
  /** Of them, the cards in view. */
  visible: CardRange;
  /** The grid's own height, which stands for every card, drawn or not. */
  height: number | undefined;
  /** Where card `index` goes. */
  place: (index: number) => { top: number; left: number; width: number };
}

function rangeOf(count: number, g: Geometry): { columns: number; range: CardRange; visible: CardRange; pitch: number } {
  const columns = gridColumns(g.width);
  const pitch = g.cardHeight > 0 ? g.cardHeight + CARD_GAP : 0;
  const measure = { count, columns, rowPitch: pitch, viewTop: g.viewTop, viewHeight: g.viewHeight };
  return { columns, range: drawnRange(measure, overscanRows(g.viewHeight, pitch)), visible: drawnRange(measure, 0), pitch };
}

/** The ancestors of `element` that clip what overflows them, nearest first. */
function clippingAncestors(element: HTMLElement): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (let at = element.parentElement; at; at = at.parentElement) if (getComputedStyle(at).overflowY !== "visible") out.push(at);
  return out;
}

/** The part of the window in which `grid` can be seen, in the grid's own coordinates. */
function visibleSpan(grid: HTMLElement, clips: HTMLElement[]): { viewTop: number; viewHeight: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (const clip of clips) {
    const box = clip.getBoundingClientRect();
    top = Math.max(top, box.top + clip.clientTop);
    bottom = Math.min(bottom, box.top + clip.clientTop + clip.clientHeight);
  }
  return { viewTop: top - grid.getBoundingClientRect().top, viewHeight: Math.max(0, bottom - top) };
}

export function useGridWindow(grid: RefObject<HTMLElement | null>, count: number): GridWindow {
  const [geometry, setGeometry] = useState<Geometry>(NONE);
  const latest = useRef(geometry);
  latest.current = geometry;
  const countNow = useRef(count);
  countNow.current = count;
  const clips = useRef<HTMLElement[] | null>(null);

  // Reads the measures; stores them when they change what is drawn or where.
  const read = useCallback(() => {
    const g = grid.current;
    if (!g) return;
    clips.current ??= clippingAncestors(g);
    // The cards on screen were laid out at the width of the last render. At one width the rows
    // only grow: a card with fewer actions (one already uploaded) drawn alone does not pull every
    // row up and move the view. A new width is measured afresh.
    const before = latest.current;
    let measured = 0;
    for (const card of g.children) measured = Math.max(measured, (card as HTMLElement).offsetHeight);
    let cardHeight = before.cardHeight;
    if (measured > 0) cardHeight = before.heightAt === before.width ? Math.max(measured, before.cardHeight) : measured;
    const next: Geometry = {
      width: g.clientWidth,
      cardHeight,
      heightAt: measured > 0 ? before.width : before.heightAt,
      ...visibleSpan(g, clips.current),
    };
    const a = rangeOf(countNow.current, before);
    const b = rangeOf(countNow.current, next);
    const moved =
      Math.abs(next.width - before.width) > 0.5 ||
      Math.abs(next.cardHeight - before.cardHeight) > 0.5 ||
      a.range.first !== b.range.first ||
      a.range.end !== b.range.end ||
      a.visible.first !== b.visible.first ||
      a.visible.end !== b.visible.end ||
      (before.viewHeight > 0) !== (next.viewHeight > 0);
    if (moved) {
      latest.current = next;
      setGeometry(next);
    } else {
      // kept for the next comparison without a render: the cards drawn stay the same
      latest.current = { ...next, width: before.width, cardHeight: before.cardHeight, heightAt: before.heightAt };
    }
  }, [grid]);

  // after every render: the cards drawn may have changed their height or the list its length
  useLayoutEffect(read);

  useLayoutEffect(() => {
    const g = grid.current;
    if (!g) return;
    // scroll events do not bubble: caught on their way down to whichever element scrolls
    document.addEventListener("scroll", read, { capture: true, passive: true });
    window.addEventListener("resize", read);
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => read());
    resized?.observe(g);
    return () => {
      document.removeEventListener("scroll", read, { capture: true });
      window.removeEventListener("resize", read);
      resized?.disconnect();
    };
  }, [grid, read]);

  return useMemo(() => {
    const { columns, range, visible, pitch } = rangeOf(count, geometry);
    const colWidth = columnWidth(geometry.width, columns);
    const rowPitch = pitch > 0 ? pitch : guessedHeight(colWidth) + CARD_GAP;
    return {
      columns,
      range,
      visible,
      height: geometry.width > 0 ? gridHeight(count, columns, rowPitch) : undefined,
      place: (index: number) => cardBox(index, columns, colWidth, rowPitch),
    };
  }, [count, geometry]);
}
