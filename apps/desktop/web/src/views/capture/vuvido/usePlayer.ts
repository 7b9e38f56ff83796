// Vuvido's video: its element, the playhead it reports, whether it plays, its picture size, and
// the stop point that "Play selection" sets. Seeking clears the stop point.
import { useCallback, useRef, useState, type SyntheticEvent } from "react";
import type { Selection } from "./trackPlan";

export interface Player {
  /** The element in state, for those that follow it (the sound tracks, the volume). */
  video: HTMLVideoElement | null;
  attach: (el: HTMLVideoElement | null) => void;
  /** The element's time now, or null while there is no element. */
  videoTime: () => number | null;
  playhead: number;
  setPlayhead: (t: number) => void;
  playing: boolean;
  setPlaying: (on: boolean) => void;
  /** The video's picture size, once its metadata have arrived. */
  frame: [number, number] | null;
  measure: (video: HTMLVideoElement) => void;
  seek: (t: number) => void;
  togglePlay: () => void;
  /** Plays the range from its start and pauses at its end. */
  playSpan: (range: Selection) => void;
  onTimeUpdate: (event: SyntheticEvent<HTMLVideoElement>) => void;
}

export function usePlayer(start: number): Player {
  // The element in state for those that follow it, and in a ref for handlers that run before a re-render.
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const element = useRef<HTMLVideoElement | null>(null);
  const attach = useCallback((el: HTMLVideoElement | null) => {
    element.current = el;
    setVideo(el);
  }, []);
  const [playhead, setPlayhead] = useState(start);
  const [playing, setPlaying] = useState(false);
  const [frame, setFrame] = useState<[number, number] | null>(null);
  const stopAt = useRef<number | null>(null);

  const seek = useCallback((t: number) => {
    stopAt.current = null;
    const v = element.current;
    if (v) {
      try {
        v.currentTime = t;
      } catch {
        // no media yet: the time is taken when the metadata arrive
      }
    }
    setPlayhead(t);
  }, []);

  const togglePlay = useCallback(() => {
    const v = element.current;
    if (!v) return;
    if (v.paused) v.play()?.catch(() => {});
    else v.pause();
  }, []);

  const playSpan = ([from, to]: Selection) => {
    seek(from);
    stopAt.current = to;
    element.current?.play()?.catch(() => {});
  };

  const onTimeUpdate = (event: SyntheticEvent<HTMLVideoElement>) => {
    const v = event.currentTarget;
    const t = v.currentTime;
    setPlayhead(t);
    if (stopAt.current !== null && t >= stopAt.current) {
      stopAt.current = null;
      v.pause();
    }
  };

  const measure = (v: HTMLVideoElement) => setFrame(v.videoWidth > 0 && v.videoHeight > 0 ? [v.videoWidth, v.videoHeight] : null);

  return {
    video,
    attach,
    videoTime: () => (element.current ? element.current.currentTime : null),
    playhead,
    setPlayhead,
    playing,
    setPlaying,
    frame,
    measure,
    seek,
    togglePlay,
    playSpan,
    onTimeUpdate,
  };
}
