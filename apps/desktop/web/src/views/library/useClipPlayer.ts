// The detail pane's player: the known duration (the item's until the file's metadata tells),
// the playhead, whether the file failed to play, and playing a span that pauses at its end.
import { useRef, useState, type RefObject, type SyntheticEvent } from "react";
import type { LibraryItem } from "../../bridge/types";

export interface ClipPlayer {
  player: RefObject<HTMLVideoElement | null>;
  duration: number;
  playhead: number;
  broken: boolean;
  /** The player's current time, 0 before it exists. */
  now: () => number;
  seek: (t: number) => void;
  playSpan: (start: number, end: number) => void;
  onLoadedMetadata: (event: SyntheticEvent<HTMLVideoElement>) => void;
  onTimeUpdate: (event: SyntheticEvent<HTMLVideoElement>) => void;
  onPause: () => void;
  onError: () => void;
}

/** `onDuration` hears the file's own duration once its metadata is loaded. */
export function useClipPlayer(item: LibraryItem, onDuration: (known: number) => void): ClipPlayer {
  const player = useRef<HTMLVideoElement>(null);
  const [duration, setDuration] = useState(item.durationSeconds ?? 0);
  const [playhead, setPlayhead] = useState(0);
  const [broken, setBroken] = useState(false);
  const stopAt = useRef<number | null>(null);

  return {
    player,
    duration,
    playhead,
    broken,
    now: () => player.current?.currentTime ?? 0,
    seek: (t) => {
      if (player.current) player.current.currentTime = t;
      setPlayhead(t);
    },
    playSpan: (start, end) => {
      const video = player.current;
      if (!video) return;
      video.currentTime = start;
      setPlayhead(start);
      stopAt.current = end;
      const played = video.play();
      if (played && typeof played.catch === "function") played.catch(() => {});
    },
    onLoadedMetadata: (event) => {
      const known = event.currentTarget.duration;
      if (!Number.isFinite(known) || known <= 0) return;
      setDuration(known);
      onDuration(known);
    },
    onTimeUpdate: (event) => {
      const video = event.currentTarget;
      setPlayhead(video.currentTime);
      if (stopAt.current !== null && video.currentTime >= stopAt.current) {
        stopAt.current = null;
        video.pause();
      }
    },
    onPause: () => {
      stopAt.current = null;
    },
    onError: () => setBroken(true),
  };
}
