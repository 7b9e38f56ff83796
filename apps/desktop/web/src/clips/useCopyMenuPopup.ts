// The copy menu's popup: open or closed, where it sits beside its anchor (hidden until placed),
// the first live item focused once placed, closed by a press outside, Escape, a resize or a scroll,
// and the up and down arrows moving between its items.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { placeCopyMenu, UNMEASURED_HEIGHT } from "./copyMenuPlace";

export function useCopyMenuPopup() {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const close = useCallback(() => {
    setOpen(false);
    setPlace(null);
  }, []);

  // placed once drawn (hidden until then), with its measured height when the layout gives one
  useLayoutEffect(() => {
    if (!open || !anchor.current) return;
    const height = menu.current?.offsetHeight || UNMEASURED_HEIGHT;
    setPlace(placeCopyMenu(anchor.current.getBoundingClientRect(), height, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);

  const placed = place !== null;
  useEffect(() => {
    if (placed) menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [placed]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (menu.current?.contains(target) || anchor.current?.contains(target)) return;
      close();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      close();
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [open, close]);

  const onMenuKey = (event: KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const buttons = [...(menu.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    buttons[(at + step + buttons.length) % buttons.length].focus();
  };

  return { open, place, anchor, menu, close, toggle: () => (open ? close() : setOpen(true)), onMenuKey };
}

export type CopyMenuPopup = ReturnType<typeof useCopyMenuPopup>;
