// Hooks shared by the views: native event listeners, a ticking clock and media queries.
import { useEffect, useRef, useState } from "react";
import type { Registration } from "../bridge/bridge";

/**
 * Registers once per registration function and always calls the latest handler. When the
 * component goes away the listener is removed, also when the registration resolves only later.
 */
export function useEventListener<P>(register: Registration<P>, handler: (payload: P) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    register((payload) => {
      if (!gone) latest.current(payload);
    }).then(
      (remove) => {
        if (gone) remove();
        else unlisten = remove;
      },
      () => {
        // the host offers no such event: nothing to listen to
      },
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [register]);
}

/** The monotonic clock in milliseconds, re-read at once and then every period while active. */
export function useNow(active: boolean, periodMs = 250): number {
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    if (!active) return;
    setNow(performance.now());
    const timer = setInterval(() => setNow(performance.now()), periodMs);
    return () => clearInterval(timer);
  }, [active, periodMs]);
  return now;
}

/** Whether a media query matches, followed through its change events. */
export function useMediaQuery(query: string): boolean {
  const read = () => (typeof window.matchMedia === "function" ? window.matchMedia(query).matches : false);
  const [matches, setMatches] = useState(read);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const list = window.matchMedia(query);
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, [query]);
  return matches;
}
