// Vuvido's sound tracks: a row per listed track with its switch, volume, noise reduction and
// waveform, and one hidden audio element per track that follows the muted video. A noise level is
// previewed from a cleaned copy that `clean` makes, asked once per track and level while the
// track list stays the same; a failed copy leaves the raw sound and says so.
import { useEffect, useRef } from "react";
import { assetUrl } from "../../../bridge/bridge";
import type { SnapshotAudio } from "../../../bridge/types";
import { TrackRow } from "./TrackRow";
import { trackVolume } from "./trackPlan";
import { useNoisePreviews } from "./useNoisePreviews";
import { joinVideo, useTrackSync } from "./useTrackSync";

export interface AudioTrackListProps {
  tracks: SnapshotAudio[];
  rows: number[];
  audible: boolean[];
  enabled: boolean[];
  onToggle: (i: number) => void;
  gain: number[];
  onGain: (i: number, factor: number) => void;
  denoise: number[];
  onDenoise: (i: number) => void;
  clean: (i: number, level: number) => Promise<string>;
  video: HTMLVideoElement | null;
  volume: number;
  duration: number;
  range: [number, number];
  playhead: number;
  onSeek: (t: number) => void;
}

export function AudioTrackList({
  tracks,
  rows,
  audible,
  enabled,
  onToggle,
  gain,
  onGain,
  denoise,
  onDenoise,
  clean,
  video,
  volume,
  duration,
  range,
  playhead,
  onSeek,
}: AudioTrackListProps) {
  const elements = useRef<(HTMLAudioElement | null)[]>([]);
  const previews = useNoisePreviews(tracks, denoise, clean);

  useTrackSync(video, elements);

  // Volume and muting follow the player, the gains and what is audible.
  useEffect(() => {
    elements.current.forEach((el, i) => {
      if (!el) return;
      el.volume = trackVolume(volume, gain[i] ?? 1);
      el.muted = !audible[i];
    });
  });

  return (
    <div className="audio-tracks">
      {tracks.map((track, i) => (
        <audio
          key={`${i}:${previews.sourceOf(i)}`}
          ref={(el) => {
            // kept after the element goes, so that the list can still pause it on its way out
            if (el) elements.current[i] = el;
          }}
          className="audio-track-player"
          src={assetUrl(previews.sourceOf(i))}
          preload="auto"
          muted={!audible[i]}
          hidden
          onLoadedMetadata={(event) => {
            const el = event.currentTarget;
            el.volume = trackVolume(volume, gain[i] ?? 1);
            joinVideo(el, video);
          }}
          aria-label={track.label}
        />
      ))}
      {rows.map((i) => (
        <TrackRow
          key={i}
          track={tracks[i]}
          on={enabled[i]}
          onToggle={() => onToggle(i)}
          gain={gain[i] ?? 1}
          onGain={(factor) => onGain(i, factor)}
          level={denoise[i] ?? 0}
          preview={previews.answerOf(i)}
          onDenoise={() => onDenoise(i)}
          duration={duration}
          range={range}
          playhead={playhead}
          onSeek={onSeek}
        />
      ))}
    </div>
  );
}
