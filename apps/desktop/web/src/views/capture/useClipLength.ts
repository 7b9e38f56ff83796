// The clip and buffer lengths chosen in the Capture view. A clip length chosen here takes
// precedence over the settings' while the view lives, and is written (never above the buffer) when
// it differs from them; a new buffer length lowers a longer clip and is written with it.
import { useState } from "react";
import type { Settings } from "../../bridge/types";

export interface ClipLength {
  /** The clip length last chosen in this view, or null. */
  override: number | null;
  chooseClip: (seconds: number) => void;
  chooseBuffer: (seconds: number) => void;
}

export function useClipLength(settings: Settings | null, write: (patch: Partial<Settings>) => void): ClipLength {
  const [override, setOverride] = useState<number | null>(null);

  const chooseClip = (value: number) => {
    setOverride(value);
    if (settings && value !== settings.clipSeconds) write({ clipSeconds: Math.min(value, settings.bufferSeconds) });
  };

  const chooseBuffer = (value: number) => {
    if (!settings || value === settings.bufferSeconds) return;
    if (override !== null && override > value) setOverride(value);
    write({ bufferSeconds: value, clipSeconds: Math.min(settings.clipSeconds, value) });
  };

  return { override, chooseClip, chooseBuffer };
}
