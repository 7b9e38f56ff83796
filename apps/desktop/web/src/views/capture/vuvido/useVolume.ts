// The player's volume, 0..1, set on the video element; muting remembers the last volume above 0,
// which unmuting brings back.
import { useEffect, useRef, useState } from "react";

export interface Volume {
  volume: number;
  change: (v: number) => void;
  toggleMute: () => void;
}

export function useVolume(video: HTMLVideoElement | null): Volume {
  const [volume, setVolume] = useState(1);
  const lastVolume = useRef(1);

  useEffect(() => {
    if (video) video.volume = volume;
  }, [video, volume]);

  const toggleMute = () => {
    if (volume > 0) {
      lastVolume.current = volume;
      setVolume(0);
    } else setVolume(lastVolume.current > 0 ? lastVolume.current : 1);
  };

  const change = (v: number) => {
    setVolume(v);
    if (v > 0) lastVolume.current = v;
  };

  return { volume, change, toggleMute };
}
