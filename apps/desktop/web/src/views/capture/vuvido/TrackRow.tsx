// One of Vuvido's sound tracks: its switch, its volume, its noise reduction and its waveform with
// the selection and the playhead; pressing the waveform seeks there.
import type { CSSProperties, MouseEvent as ReactMouseEvent } from "react";
import { assetUrl } from "../../../bridge/bridge";
import type { SnapshotAudio } from "../../../bridge/types";
import { Icon } from "../../../ui/Icon";
import { isMicrophone, NOISE_LEVELS } from "./trackPlan";
import type { Cleaned } from "./useNoisePreviews";

export interface TrackRowProps {
  track: SnapshotAudio;
  /** Switched on: kept in the clip. */
  on: boolean;
  onToggle: () => void;
  /** The gain factor, 1 for as recorded. */
  gain: number;
  onGain: (factor: number) => void;
  /** The noise level, 0 (Off), 1 (Light) or 2 (Strong). */
  level: number;
  /** The cleaned preview at that level, while it is made or after it failed. */
  preview: Cleaned | undefined;
  onDenoise: () => void;
  duration: number;
  range: [number, number];
  playhead: number;
  onSeek: (t: number) => void;
}

const percentOf = (t: number, u: number) => (u > 0 ? Math.min(100, Math.max(0, (t / u) * 100)) : 0);

export function TrackRow({ track, on, onToggle, gain, onGain, level, preview, onDenoise, duration, range, playhead, onSeek }: TrackRowProps) {
  const busy = preview?.state === "busy";
  const failed = preview?.state === "failed";
  const percent = Math.round(gain * 100);
  const [start, end] = range;
  const band: CSSProperties = { left: `${percentOf(start, duration)}%`, width: `${Math.max(0, percentOf(end, duration) - percentOf(start, duration))}%` };

  const seekOnWave = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    const fraction = rect.width > 0 ? Math.min(1, Math.max(0, (event.clientX - rect.left) / rect.width)) : 0;
    onSeek(fraction * duration);
  };

  return (
    <div className={on ? "audio-track" : "audio-track is-off"}>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        className="audio-track-switch"
        title={on ? `Leave ${track.label} out of the clip` : `Keep ${track.label} in the clip`}
        onClick={onToggle}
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
          onChange={(e) => onGain(Number(e.target.value) / 100)}
          onDoubleClick={() => onGain(1)}
        />
        <span className="audio-track-percent">{percent}%</span>
      </label>
      <button
        type="button"
        className={["audio-track-noise", level > 0 ? "is-on" : "", busy ? "is-busy" : ""].filter(Boolean).join(" ")}
        disabled={!on}
        title={failed ? "Could not make the preview; the clip is still cleaned when saved" : `Noise reduction: ${NOISE_LEVELS[level]}. Click to change`}
        onClick={onDenoise}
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
}
