// Vuvido's sound tracks: a row per listed track with its switch, volume, noise reduction and
// waveform, and one hidden audio element per track that follows the muted video. A noise level is
// previewed from a cleaned copy that `clean` makes, asked once per track and level while the
// track list stays the same; a failed copy leaves the raw sound and says so.
import { useEffect, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent } from "react";
import { assetUrl } from "../../../bridge/bridge";
import type { SnapshotAudio } from "../../../bridge/types";
import { Icon } from "../../../ui/Icon";
import { isMicrophone, NOISE_LEVELS, trackVolume } from "./trackPlan";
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

type Cleaned = { state: "busy" } | { state: "done"; path: string } | { state: "failed" };

const percentOf = (t: number, u: number) => (u > 0 ? Math.min(100, Math.max(0, (t / u) * 100)) : 0);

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
  const [cleaned, setCleaned] = useState<{ tracks: SnapshotAudio[]; map: Map<string, Cleaned> }>({ tracks, map: new Map() });
  const answers = cleaned.tracks === tracks ? cleaned.map : new Map<string, Cleaned>();
  const asked = useRef<{ tracks: SnapshotAudio[]; keys: Set<string> }>({ tracks, keys: new Set() });
  const latestClean = useRef(clean);
  latestClean.current = clean;

  useTrackSync(video, elements);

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

  // Volume and muting follow the player, the gains and what is audible.
  useEffect(() => {
    elements.current.forEach((el, i) => {
      if (!el) return;
      el.volume = trackVolume(volume, gain[i] ?? 1);
      el.muted = !audible[i];
    });
  });

  const sourceOf = (i: number) => {
    const level = denoise[i] ?? 0;
    const answer = level > 0 ? answers.get(`${i}:${level}`) : undefined;
    return answer?.state === "done" ? answer.path : tracks[i].path;
  };

  const seekOnWave = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    const fraction = rect.width > 0 ? Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width)) : 0;
    onSeek(fraction * duration);
  };

  return (
    <div className="audio-tracks">
      {tracks.map((track, i) => (
        <audio
          key={`${i}:${sourceOf(i)}`}
          ref={(el) => {
            // kept after the element goes, so that the list can still pause it on its way out
            if (el) elements.current[i] = el;
          }}
          className="audio-track-player"
          src={assetUrl(sourceOf(i))}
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
      {rows.map((i) => {
        const track = tracks[i];
        const on = enabled[i];
        const level = denoise[i] ?? 0;
        const answer = level > 0 ? answers.get(`${i}:${level}`) : undefined;
        const busy = answer?.state === "busy";
        const failed = answer?.state === "failed";
        const percent = Math.round((gain[i] ?? 1) * 100);
        const [start, end] = range;
        const band: CSSProperties = { left: `${percentOf(start, duration)}%`, width: `${Math.max(0, percentOf(end, duration) - percentOf(start, duration))}%` };
        return (
          <div key={i} className={on ? "audio-track" : "audio-track is-off"}>
            <button
              type="button"
              role="switch"
              aria-checked={on}
              className="audio-track-switch"
              title={on ? `Leave ${track.label} out of the clip` : `Keep ${track.label} in the clip`}
              onClick={() => onToggle(i)}
            >
              <Icon name={isMicrophone(track) ? "mic" : "speaker"} size={14} />
              <span className="audio-track-label">{track.label}</span>
              <span className="audio-track-state">{on ? "On" : "Off"}</span>
            </button>
            <label className="audio-track-gain" title={`Volume of ${track.label}: ${percent}%. Double-click to reset`}>
              <input
                type="range"
                min={0}
                max={200}
                step={5}
                value={percent}
                disabled={!on}
                aria-label={`Volume of ${track.label}`}
                style={{ "--fill": `${percent / 2}%` } as CSSProperties}
                onChange={(e) => onGain(i, Number(e.target.value) / 100)}
                onDoubleClick={() => onGain(i, 1)}
              />
              <span className="audio-track-percent">{percent}%</span>
            </label>
            <button
              type="button"
              className={["audio-track-noise", level > 0 ? "is-on" : "", busy ? "is-busy" : ""].filter(Boolean).join(" ")}
              disabled={!on}
              title={failed ? "Could not make the preview; the clip is still cleaned when saved" : `Noise reduction: ${NOISE_LEVELS[level]}. Click to change`}
              onClick={() => onDenoise(i)}
            >
              Noise <span className="audio-track-level">{busy ? "…" : NOISE_LEVELS[level]}</span>
            </button>
            <div className="audio-track-wave" onMouseDown={seekOnWave}>
              {track.waveform ? <img src={assetUrl(track.waveform)} alt="" draggable={false} /> : null}
              <span className="audio-track-band" style={band} aria-hidden="true" />
              <span className="audio-track-playhead" style={{ left: `${percentOf(playhead, duration)}%` }} aria-hidden="true" />
            </div>
          </div>
        );
      })}
    </div>
  );
}
