// Keeps one hidden audio element per sound track with the (muted) video: they play, pause, seek
// and change rate with it, and while it plays an element is put back only when it has drifted
// past the tolerance, so ordinary playback never seeks them. All pause when the list goes.
import { useEffect, useRef } from "react";
import { drifted } from "./trackPlan";

type Follow = "play" | "stop" | "align" | "check";

const VIDEO_EVENTS: [string, Follow][] = [
  ["playing", "play"],
  ["pause", "stop"],
  ["waiting", "stop"],
  ["ended", "stop"],
  ["seeking", "align"],
  ["seeked", "align"],
  ["ratechange", "align"],
  ["timeupdate", "check"],
];

/** Brings one element in line with the video as the video's event asks. */
export function followVideo(el: HTMLMediaElement, video: HTMLMediaElement, how: Follow): void {
  const setTime = () => {
    try {
      el.currentTime = video.currentTime;
    } catch {
      // an element without metadata takes the time when they arrive
    }
  };
  if (how === "play") {
    setTime();
    el.playbackRate = video.playbackRate;
    el.play()?.catch(() => {});
  } else if (how === "stop") {
    el.pause();
    setTime();
  } else if (how === "align") {
    setTime();
    el.playbackRate = video.playbackRate;
  } else if (!video.paused) {
    if (drifted(el.currentTime, video.currentTime)) setTime();
    if (el.playbackRate !== video.playbackRate) el.playbackRate = video.playbackRate;
  }
}

/** Ties the elements in `elements` (read afresh at each event) to the video. */
export function useTrackSync(video: HTMLVideoElement | null, elements: { current: (HTMLAudioElement | null)[] }): void {
  const list = useRef(elements);
  list.current = elements;
  useEffect(() => {
    if (!video) return;
    const each = (how: Follow) => () => {
      for (const el of list.current.current) if (el) followVideo(el, video, how);
    };
    const bound = VIDEO_EVENTS.map(([name, how]) => [name, each(how)] as const);
    for (const [name, fn] of bound) video.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of bound) video.removeEventListener(name, fn);
    };
  }, [video]);
  useEffect(
    () => () => {
      for (const el of list.current.current) el?.pause();
    },
    [],
  );
}

/** An element whose metadata arrive takes the video's time and rate and plays when the video plays. */
export function joinVideo(el: HTMLMediaElement, video: HTMLMediaElement | null): void {
  if (!video) return;
  followVideo(el, video, video.paused ? "align" : "play");
}
