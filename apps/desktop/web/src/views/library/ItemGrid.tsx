// The Library's body: placeholder cards while the list loads, a note when the library is empty or
// nothing matches, otherwise the grid of cards, where the arrow keys move between the cards.
import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { useApp } from "../../app/AppProvider";
import { EmptyState } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { gridTarget } from "./model";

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

export function ItemGrid({ children }: { children: ReactNode }) {
  const grid = useRef<HTMLDivElement>(null);
  const onKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!target.classList?.contains("item-open") || !grid.current) return;
    const buttons = [...grid.current.querySelectorAll<HTMLButtonElement>(".item-open")];
    const index = buttons.indexOf(target as HTMLButtonElement);
    if (index < 0) return;
    const to = gridTarget(event.key, index, buttons.length, grid.current.clientWidth, buttons[0].getBoundingClientRect().width);
    if (to === null) return;
    event.preventDefault();
    buttons[to].focus();
  };
  return (
    <div ref={grid} className="item-grid" role="list" onKeyDown={onKey}>
      {children}
    </div>
  );
}
