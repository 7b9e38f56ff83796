// Brings an element of the view to the top when an anchor is asked for: smoothly on the next
// frame, then again at once a few times while the sections above it settle (lists load, the
// smooth scroll may have been cut short), unless the user has since scrolled, clicked or typed.
import { useEffect } from "react";

export interface Anchor {
  id: string;
  n: number;
}

export const REALIGN_MS = [450, 900, 1500] as const;
const USER_EVENTS = ["wheel", "pointerdown", "keydown"] as const;

export function useAnchorScroll(anchor: Anchor | null, ready: boolean): void {
  const id = anchor?.id ?? null;
  const n = anchor?.n ?? 0;
  useEffect(() => {
    if (id === null || !ready) return;
    let userMoved = false;
    const scroll = (behavior: ScrollBehavior) => document.getElementById(id)?.scrollIntoView({ block: "start", behavior });
    const onUser = () => {
      userMoved = true;
    };
    for (const type of USER_EVENTS) window.addEventListener(type, onUser, { capture: true, passive: true });
    const frame = requestAnimationFrame(() => scroll("smooth"));
    const timers = REALIGN_MS.map((ms) =>
      setTimeout(() => {
        if (!userMoved) scroll("auto");
      }, ms),
    );
    return () => {
      cancelAnimationFrame(frame);
      for (const timer of timers) clearTimeout(timer);
      for (const type of USER_EVENTS) window.removeEventListener(type, onUser, { capture: true });
    };
  }, [id, n, ready]);
}
