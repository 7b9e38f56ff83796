// I and O set the trim points at the playhead from anywhere in the page while the panel is open,
// but not while typing in a field or with a modifier held.
import { useEffect } from "react";

function isField(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, select");
}

export function useTrimKeys(open: boolean, now: () => number, markIn: (at: number) => void, markOut: (at: number) => void) {
  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.ctrlKey || event.altKey || event.metaKey || isField(event.target)) return;
      const key = event.key.toLowerCase();
      if (key === "i") markIn(now());
      else if (key === "o") markOut(now());
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);
}
