// The length u of what Vuvido shows and the range chosen in it: opened on the last clip length,
// corrected when the video knows its own duration better, and edited by the marks and the chips.
import { useRef, useState } from "react";
import { chipSelection, clampToDuration, correctedDuration, openingSelection, setIn, setOut, type Selection } from "./trackPlan";

export interface Range {
  u: number;
  sel: Selection;
  setSel: (sel: Selection) => void;
  /** A snapshot of this duration arrived: the range opens on its last clip length. */
  open: (duration: number) => Selection;
  /** The video's own duration: u takes it when it differs enough; the range in force after that. */
  fit: (videoDuration: number) => Selection;
  markIn: (t: number) => void;
  markOut: (t: number) => void;
  /** A "Select the last" chip: the last n seconds, or all (null). */
  pickLast: (seconds: number | null) => Selection;
}

export function useRange(opening: number, defaultSeconds: number): Range {
  const [u, setU] = useState(opening);
  const [sel, setSel] = useState<Selection>(() => openingSelection(opening, defaultSeconds));
  // read by the video's handlers, which may run before a re-render
  const latest = useRef({ sel, u });
  latest.current = { sel, u };

  const open = (duration: number) => {
    const first = openingSelection(duration, defaultSeconds);
    setU(duration);
    setSel(first);
    return first;
  };

  const fit = (videoDuration: number) => {
    let range = latest.current.sel;
    const corrected = correctedDuration(latest.current.u, videoDuration);
    if (corrected !== null) {
      range = clampToDuration(range, corrected);
      setU(corrected);
      setSel(range);
    }
    return range;
  };

  const pickLast = (seconds: number | null) => {
    const next = chipSelection(u, seconds);
    setSel(next);
    return next;
  };

  return {
    u,
    sel,
    setSel,
    open,
    fit,
    markIn: (t) => setSel((s) => setIn(t, s)),
    markOut: (t) => setSel((s) => setOut(t, s, u)),
    pickLast,
  };
}
