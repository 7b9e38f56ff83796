// Vuvido's keys on the document while the panel is shown (which keys count is `reviewKey`'s rule):
// Escape closes, I and O mark in and out at the video's time, Space plays or pauses. A handled
// key goes no further.
import { useEffect, useRef } from "react";
import { reviewKey } from "./trackPlan";

export interface ReviewKeys {
  ready: boolean;
  saving: boolean;
  /** The video's time now (0 without a video). */
  time: () => number;
  onClose: () => void;
  markIn: (t: number) => void;
  markOut: (t: number) => void;
  togglePlay: () => void;
}

export function useReviewKeys(current: ReviewKeys): void {
  const keys = useRef(current);
  keys.current = current;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const k = keys.current;
      const target = event.target instanceof Element ? event.target : document.activeElement;
      const covered = document.querySelector(".modal-backdrop, [role='menu']") !== null;
      const action = reviewKey(event, { target, covered, ready: k.ready, saving: k.saving });
      if (!action) return;
      event.preventDefault();
      event.stopPropagation();
      const t = k.time();
      if (action === "close") k.onClose();
      else if (action === "in") k.markIn(t);
      else if (action === "out") k.markOut(t);
      else k.togglePlay();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}
