// The Library's body: placeholder cards while the list loads, a note when the library is empty or
// nothing matches, otherwise the grid of cards, drawn where it is in view, where the arrow keys
// move between the cards.
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type FocusEvent, type KeyboardEvent, type ReactElement, type ReactNode } from "react";
import { useApp } from "../../app/AppProvider";
import type { LibraryItem } from "../../bridge/types";
import { EmptyState } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { drawnIndices, type CardPlace, type CardRange } from "./gridWindow";
import { gridTarget } from "./model";
import { useGridWindow } from "./useGridWindow";

export const SKELETON_CARDS = 8;

export function LoadingGrid() {
  return (
    <div className="item-grid" role="list" aria-busy="true">
      {Array.from({ length: SKELETON_CARDS }, (_, n) => (
        <div key={n} className="item-card is-skeleton" role="listitem" />
      ))}
    </div>
  );
}

export function EmptyLibrary({ onImport }: { onImport: () => void }) {
  const { appSettings } = useApp();
  const hotkey = appSettings?.hotkeys.saveClip ?? "";
  return (
    <EmptyState icon="film" title="No clips yet">
      <p>
        Start capture and press {hotkey ? <kbd className="keycap">{hotkey}</kbd> : "Save clip"}, or drop video files here.
      </p>
      <button type="button" className="btn btn-primary" onClick={onImport}>
        <Icon name="import" size={14} /> Import videos
      </button>
    </EmptyState>
  );
}

export function NothingMatches() {
  return (
    <EmptyState icon="library" title="Nothing matches">
      <p>Try another filter or search.</p>
    </EmptyState>
  );
}

export interface ItemGridProps {
  items: LibraryItem[];
  renderCard: (item: LibraryItem, place: CardPlace) => ReactNode;
  /** Told the items drawn whenever they or those in view change: those in view first, then the nearest. */
  onDrawn?: (items: LibraryItem[]) => void;
}

/** The items of `drawn`: those in `visible` first, then those below it, then those above it from the nearest. */
export function byNearness(items: LibraryItem[], drawn: CardRange, visible: CardRange): LibraryItem[] {
  const first = Math.max(drawn.first, Math.min(visible.first, drawn.end));
  const end = Math.max(first, Math.min(visible.end, drawn.end));
  return [...items.slice(first, end), ...items.slice(end, drawn.end), ...items.slice(drawn.first, first).reverse()];
}

/**
 * The grid of cards, drawn only where it is in view and a few rows around it; the card that
 * holds the focus stays drawn wherever it is. The arrow keys move the focus between the cards,
 * also to one that is not drawn yet: it is drawn, then focused (which scrolls it into view).
 */
export function ItemGrid({ items, renderCard, onDrawn }: ItemGridProps) {
  const grid = useRef<HTMLDivElement>(null);
  const view = useGridWindow(grid, items.length);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [pendingId, setPendingId] = useState<string | null>(null);

  const indexCache = useRef<Map<string, number>>(new Map());
  const indexOf = (id: string | null): number | null => {
    if (id === null) return null;
    const cached = indexCache.current.get(id);
    if (cached !== undefined && items[cached]?.id === id) return cached;
    const found = items.findIndex((item) => item.id === id);
    if (found >= 0) indexCache.current.set(id, found);
    return found >= 0 ? found : null;
  };
  const drawn = drawnIndices(view.range, [indexOf(focusedId), indexOf(pendingId)]);

  const { range, visible } = view;
  useEffect(() => {
    if (onDrawn) onDrawn(byNearness(items, range, visible));
  }, [items, range, visible, onDrawn]);

  useLayoutEffect(() => {
    if (pendingId === null) return;
    const index = indexOf(pendingId);
    const button = index === null ? null : grid.current?.querySelector<HTMLElement>(`[data-index="${index}"] .item-open`);
    button?.focus();
    setPendingId(null);
  });

  const onKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!target.classList?.contains("item-open")) return;
    const index = Number(target.closest<HTMLElement>("[data-index]")?.dataset.index);
    if (!Number.isInteger(index)) return;
    const to = gridTarget(event.key, index, items.length, view.columns);
    if (to === null) return;
    event.preventDefault();
    const button = grid.current?.querySelector<HTMLElement>(`[data-index="${to}"] .item-open`);
    if (button) button.focus();
    else setPendingId(items[to].id);
  };
  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const index = Number((event.target as HTMLElement).closest<HTMLElement>("[data-index]")?.dataset.index);
    const id = Number.isInteger(index) ? (items[index]?.id ?? null) : null;
    if (id !== focusedId) setFocusedId(id);
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    // focus that goes nowhere (the window left, a click on no control) keeps the card drawn
    const to = event.relatedTarget as Node | null;
    if (to && !grid.current?.contains(to)) setFocusedId(null);
  };

  const measured = view.height !== undefined;
  // A card drawn again at the same place for the same item and by the same renderer is the same
  // element, which React does not render again: moving the focus or scrolling renders only the
  // cards that come into view.
  const cards = useRef(new Map<string, DrawnCard>());
  const kept = new Map<string, DrawnCard>();
  for (const index of drawn) {
    const item = items[index];
    const box = view.place(index);
    const old = cards.current.get(item.id);
    const same =
      old && old.item === item && old.index === index && old.count === items.length && old.render === renderCard &&
      old.measured === measured && old.top === box.top && old.left === box.left && old.width === box.width;
    if (same) {
      kept.set(item.id, old);
      continue;
    }
    const style: CSSProperties = measured ? { position: "absolute", top: box.top, left: box.left, width: box.width } : {};
    const element = <Fragment key={item.id}>{renderCard(item, { index, count: items.length, style })}</Fragment>;
    kept.set(item.id, { item, index, count: items.length, render: renderCard, measured, ...box, element });
  }
  cards.current = kept;

  return (
    <div
      ref={grid}
      className={measured ? "item-grid is-windowed" : "item-grid"}
      role="list"
      style={measured ? { height: view.height } : undefined}
      onKeyDown={onKey}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {[...kept.values()].map((card) => card.element)}
    </div>
  );
}

interface DrawnCard {
  item: LibraryItem;
  index: number;
  count: number;
  render: ItemGridProps["renderCard"];
  measured: boolean;
  top: number;
  left: number;
  width: number;
  element: ReactElement;
}
