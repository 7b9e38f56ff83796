// The context menu's popup: the menu open now, the web view's own menu suppressed everywhere (text
// fields get theirs), the popup placed inside the window once drawn with its first live item
// focused, and closed by a press outside, Escape, a scroll, a resize or the window losing focus.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { closeContextMenu, currentMenu, listenToMenu, setMenu, type MenuState } from "./contextMenuStore";
import { isTextField, textFieldMenuItems } from "./textFieldMenu";

const MARGIN = 8;

type Root = RefObject<HTMLDivElement | null>;

function useOpenMenu(): MenuState | null {
  const [state, setState] = useState<MenuState | null>(currentMenu);
  useEffect(() => listenToMenu(setState), []);
  return state;
}

function useNativeMenuSuppressed(root: Root) {
  useEffect(() => {
    const onContextMenu = (event: MouseEvent) => {
      if (event.defaultPrevented) return;
      event.preventDefault();
      const target = event.target as Node | null;
      if (root.current && target && root.current.contains(target)) return;
      if (isTextField(event.target)) setMenu({ x: event.clientX, y: event.clientY, items: textFieldMenuItems(event.target) });
      else closeContextMenu();
    };
    document.addEventListener("contextmenu", onContextMenu);
    return () => document.removeEventListener("contextmenu", onContextMenu);
  }, []);
}

function useMenuPlacement(state: MenuState | null, root: Root) {
  const [placed, setPlaced] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    setPlaced(null);
  }, [state]);

  useLayoutEffect(() => {
    if (!state || placed || !root.current) return;
    const { width, height } = root.current.getBoundingClientRect();
    const left = Math.max(MARGIN, Math.min(state.x, window.innerWidth - width - MARGIN));
    const below = state.y + height > window.innerHeight - MARGIN;
    const top = Math.max(MARGIN, below ? state.y - height : state.y);
    setPlaced({ left, top });
  }, [state, placed]);

  useEffect(() => {
    if (!state || !placed) return;
    root.current?.querySelector<HTMLButtonElement>(".menu-item:not(:disabled)")?.focus({ preventScroll: true });
  }, [state, placed]);

  return placed;
}

function useMenuDismissal(state: MenuState | null, root: Root) {
  useEffect(() => {
    if (!state) return;
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) closeContextMenu();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        closeContextMenu();
      }
    };
    const close = () => closeContextMenu();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
    };
  }, [state]);
}

export function useContextMenuPopup() {
  const root = useRef<HTMLDivElement>(null);
  const state = useOpenMenu();
  useNativeMenuSuppressed(root);
  const placed = useMenuPlacement(state, root);
  useMenuDismissal(state, root);
  return { root, state, placed };
}
