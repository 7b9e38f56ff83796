// The sound tracks as the user mixes them in Vuvido: which are switched off, whether the silent
// ones are shown, each track's noise level and gain, and the plan that follows from them (the rows,
// what the preview plays and what the save is asked for).
import { useMemo, useState } from "react";
import type { SnapshotAudio } from "../../../bridge/types";
import { nextNoiseLevel, trackPlan, type TrackPlan } from "./trackPlan";

export interface TrackMix {
  plan: TrackPlan;
  showSilent: boolean;
  toggleSilent: () => void;
  /** Per track: noise level 0, 1 or 2 (missing: 0). */
  denoise: number[];
  /** Per track: gain factor (missing: 1). */
  gain: number[];
  toggle: (i: number) => void;
  setGain: (i: number, factor: number) => void;
  cycleNoise: (i: number) => void;
}

export function useTrackMix(tracks: SnapshotAudio[]): TrackMix {
  const [off, setOff] = useState<ReadonlySet<number>>(() => new Set());
  const [showSilent, setShowSilent] = useState(false);
  const [denoise, setDenoise] = useState<number[]>([]);
  const [gain, setGain] = useState<number[]>([]);
  const plan = useMemo(() => trackPlan(tracks, off, gain, denoise, showSilent), [tracks, off, gain, denoise, showSilent]);

  return {
    plan,
    showSilent,
    toggleSilent: () => setShowSilent((v) => !v),
    denoise,
    gain,
    toggle: (i) =>
      setOff((prev) => {
        const next = new Set(prev);
        if (next.has(i)) next.delete(i);
        else next.add(i);
        return next;
      }),
    setGain: (i, factor) =>
      setGain((prev) => {
        const next = tracks.map((_, j) => prev[j] ?? 1);
        next[i] = factor;
        return next;
      }),
    cycleNoise: (i) =>
      setDenoise((prev) => {
        const next = tracks.map((_, j) => prev[j] ?? 0);
        next[i] = nextNoiseLevel(next[i]);
        return next;
      }),
  };
}
