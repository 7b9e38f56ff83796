// Which screens Vuvido shows and saves: the per-display view being watched (a new view resumes at
// the time the old one had reached) and the footer's choice of screens to save, which also
// switches to the chosen screen's view when the snapshot has views, and otherwise crops the tiled
// picture to the one screen chosen.
import { useRef, useState } from "react";
import type { BufferSnapshot } from "../../../bridge/types";
import { insetSides, type InsetSides, type SaveChoice } from "../model";
import { EACH } from "./trackPlan";

export interface ScreenChoice {
  watched: number;
  watch: (index: number) => void;
  /** An empty text (all in one video), EACH (a video each) or a display id. */
  chosen: string;
  choose: (value: string) => void;
  /** The time a newly watched view should start at, once; null when none is waiting. */
  takeResume: () => number | null;
  /** The part of the tiled picture that the one chosen screen takes, when the snapshot has no views. */
  sides: InsetSides | null;
}

/** `now` gives the time the watched view has reached. */
export function useScreenChoice(previews: BufferSnapshot["previews"], screens: SaveChoice[] | null, now: () => number): ScreenChoice {
  const [watched, setWatched] = useState(0);
  const [chosen, setChosen] = useState("");
  const resumeAt = useRef<number | null>(null);

  const watch = (index: number) => {
    if (index === watched) return;
    resumeAt.current = now();
    setWatched(index);
  };

  const choose = (value: string) => {
    setChosen(value);
    const view = previews.findIndex((p) => p.display === value);
    if (view >= 0) watch(view);
  };

  const takeResume = () => {
    const t = resumeAt.current;
    resumeAt.current = null;
    return t;
  };

  const one = previews.length === 0 && chosen && chosen !== EACH;
  const sides = one ? insetSides(screens?.find((c) => c.id === chosen)?.view) : null;
  return { watched, watch, chosen, choose, takeResume, sides };
}
