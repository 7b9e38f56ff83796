// Brings an element of the view to the top when an anchor is asked for: gliding there from the
// next frame, then again at once a few times while the sections above it settle (lists load, the
// glide may have been cut short), unless the user has since scrolled, clicked or typed. The glide
// is our own, frame by frame, so that the user's input stops it where it is (a browser's smooth
// scroll goes on to its place whatever the user does meanwhile). The view keeps room below its
// last section, so that every section can reach the top.
import { useEffect, useLayoutEffect, useState, type RefObject } from "react";

export interface SettingsAnchor {
  id: string;
  n: number;
}

export const REALIGN_MS = [450, 900, 1500] as const;
const USER_EVENTS = ["wheel", "pointerdown", "keydown"] as const;
const GLIDE_MS = 300;

function scrollingAncestor(element: Element): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const { overflowY } = getComputedStyle(parent);
    if (overflowY === "auto" || overflowY === "scroll") return parent;
  }
  return null;
}

/** The scroll position of `scroller` that puts `element` at its top, as scrolling it into view would. */
function placeOf(element: HTMLElement, scroller: HTMLElement): number {
  const margin = parseFloat(getComputedStyle(element).scrollMarginTop) || 0;
  const padding = parseFloat(getComputedStyle(scroller).scrollPaddingTop) || 0;
  const top =
    element.getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop - margin - padding;
  return Math.max(0, Math.min(top, scroller.scrollHeight - scroller.clientHeight));
}

export function useAnchorScroll(anchor: SettingsAnchor | null, ready: boolean): void {
  const id = anchor?.id ?? null;
  const n = anchor?.n ?? 0;
  useEffect(() => {
    if (id === null || !ready) return;
    let userMoved = false;
    let frame = 0;
    const jumpTo = () => document.getElementById(id)?.scrollIntoView({ block: "start", behavior: "auto" });
    // Eases out from where the view is to the element's place (measured again each frame).
    const glide = () => {
      const element = document.getElementById(id);
      const scroller = element && scrollingAncestor(element);
      if (!element || !scroller) {
        element?.scrollIntoView({ block: "start", behavior: "smooth" });
        return;
      }
      const from = scroller.scrollTop;
      let start: number | null = null;
      const step = (now: number) => {
        if (userMoved) return;
        start ??= now;
        const t = Math.min(1, (now - start) / GLIDE_MS);
        scroller.scrollTop = from + (placeOf(element, scroller) - from) * (1 - (1 - t) ** 3);
        if (t < 1) frame = requestAnimationFrame(step);
      };
      step(performance.now());
    };
    const onUser = () => {
      userMoved = true;
    };
    for (const type of USER_EVENTS) window.addEventListener(type, onUser, { capture: true, passive: true });
    frame = requestAnimationFrame(glide);
    const timers = REALIGN_MS.map((ms) =>
      setTimeout(() => {
        if (!userMoved) jumpTo();
      }, ms),
    );
    return () => {
      cancelAnimationFrame(frame);
      for (const timer of timers) clearTimeout(timer);
      for (const type of USER_EVENTS) window.removeEventListener(type, onUser, { capture: true });
    };
  }, [id, n, ready]);
}

/**
 * The space, in pixels, that the view needs below its content so that its last section can be
 * scrolled to the top of the scrolling area (to its scroll margin). Follows changes of the view's
 * and the scrolling area's size; the view pads its bottom by at least this much.
 */
export function useRoomBelowLastSection(view: RefObject<HTMLElement | null>, ready: boolean): number {
  const [room, setRoom] = useState(0);
  useLayoutEffect(() => {
    const element = view.current;
    const scroller = element?.parentElement;
    if (!ready || !element || !scroller) return;
    const measure = () => {
      const sections = element.querySelectorAll<HTMLElement>(":scope > section");
      const last = sections[sections.length - 1];
      if (!last) return;
      const box = scroller.getBoundingClientRect();
      const inContent = (el: HTMLElement) => el.getBoundingClientRect().top - box.top + scroller.scrollTop;
      const margin = parseFloat(getComputedStyle(last).scrollMarginTop) || 0;
      // where the view's content ends, whatever padding it has now
      const contentEnd = inContent(element) + element.offsetHeight - (parseFloat(getComputedStyle(element).paddingBottom) || 0);
      setRoom(Math.max(0, Math.ceil(inContent(last) - margin + scroller.clientHeight - contentEnd)));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    observer.observe(scroller);
    return () => observer.disconnect();
  }, [view, ready]);
  return room;
}
