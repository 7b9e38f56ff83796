// The page's one context menu, open or not: where it opens and its items, told to every listener.
import type { MouseEvent as ReactMouseEvent } from "react";

export interface MenuEntry {
  label: string;
  icon?: string;
  note?: string;
  danger?: boolean;
  disabled?: boolean;
  action: () => void;
}

export type MenuItem = "separator" | string | MenuEntry;

export interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

let menu: MenuState | null = null;
const listeners = new Set<(m: MenuState | null) => void>();

export function setMenu(next: MenuState | null): void {
  menu = next;
  for (const listener of [...listeners]) listener(menu);
}

export function closeContextMenu(): void {
  if (menu) setMenu(null);
}

type PointerLike = Pick<MouseEvent, "clientX" | "clientY" | "preventDefault" | "stopPropagation">;

/** Opens the page's context menu at the pointer with the given items. */
export function openContextMenu(event: PointerLike | ReactMouseEvent, items: MenuItem[]): void {
  event.preventDefault();
  event.stopPropagation();
  setMenu({ x: event.clientX, y: event.clientY, items });
}

/** The menu open now, if any. */
export function currentMenu(): MenuState | null {
  return menu;
}

/** Tells `listener` of every change of the menu until the answer is called. */
export function listenToMenu(listener: (m: MenuState | null) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
