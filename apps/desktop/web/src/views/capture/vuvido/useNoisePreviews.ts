// The cleaned previews of Vuvido's sound tracks: a track whose noise level goes above 0 has a
// cleaned copy made by `clean`, asked once per track and level while the track list stays the
// same; its answer replaces the track's sound at that level, and a failed one leaves the raw sound.
// A new track list forgets every answer.
import { useEffect, useRef, useState } from "react";
import type { SnapshotAudio } from "../../../bridge/types";

export type Cleaned = { state: "busy" } | { state: "done"; path: string } | { state: "failed" };

export interface NoisePreviews {
  /** The preview of track i at its current level, or none (level 0, or not asked yet). */
  answerOf: (i: number) => Cleaned | undefined;
  /** The file track i plays: its cleaned copy once made, else its own. */
  sourceOf: (i: number) => string;
}

export function useNoisePreviews(tracks: SnapshotAudio[], denoise: number[], clean: (i: number, level: number) => Promise<string>): NoisePreviews {
  const [cleaned, setCleaned] = useState<{ tracks: SnapshotAudio[]; map: Map<string, Cleaned> }>({ tracks, map: new Map() });
  const answers = cleaned.tracks === tracks ? cleaned.map : new Map<string, Cleaned>();
  const asked = useRef<{ tracks: SnapshotAudio[]; keys: Set<string> }>({ tracks, keys: new Set() });
  const latestClean = useRef(clean);
  latestClean.current = clean;

  // A level above 0 that was not asked for this track list is asked once.
  useEffect(() => {
    if (asked.current.tracks !== tracks) asked.current = { tracks, keys: new Set() };
    const list = asked.current;
    denoise.forEach((level, i) => {
      const key = `${i}:${level}`;
      if (!(level > 0) || list.keys.has(key)) return;
      list.keys.add(key);
      const put = (value: Cleaned) =>
        setCleaned((prev) => {
          if (asked.current !== list) return prev;
          const map = new Map(prev.tracks === tracks ? prev.map : []);
          map.set(key, value);
          return { tracks, map };
        });
      put({ state: "busy" });
      latestClean.current(i, level).then(
        (path) => put({ state: "done", path }),
        () => put({ state: "failed" }),
      );
    });
  }, [tracks, denoise]);

  const answerOf = (i: number) => {
    const level = denoise[i] ?? 0;
    return level > 0 ? answers.get(`${i}:${level}`) : undefined;
  };
  const sourceOf = (i: number) => {
    const answer = answerOf(i);
    return answer?.state === "done" ? answer.path : tracks[i].path;
  };
  return { answerOf, sourceOf };
}
