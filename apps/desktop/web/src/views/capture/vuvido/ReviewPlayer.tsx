// Vuvido's player: the video (a click plays or pauses it), cropped to one screen of a tiled
// picture when one is given, and its bar: play or pause, the time, the position and the volume.
import type { CSSProperties, SyntheticEvent } from "react";
import { assetUrl } from "../../../bridge/bridge";
import { formatClock } from "../../../lib/format";
import { Icon } from "../../../ui/Icon";
import type { InsetSides } from "../model";
import { insetBox } from "./trackPlan";
import type { Player } from "./usePlayer";
import type { Volume } from "./useVolume";

export interface ReviewPlayerProps {
  /** The file shown: the watched view's, else the snapshot's. */
  source: string;
  /** The one screen of a tiled picture to show, or null for the whole picture. */
  sides: InsetSides | null;
  /** The video stays muted while the tracks play the sound. */
  hasTracks: boolean;
  u: number;
  player: Player;
  volume: Volume;
  onMetadata: (event: SyntheticEvent<HTMLVideoElement>) => void;
}

/** The style property `--fill` of a slider: its filled percentage. */
const fill = (value: number, max: number) => ({ "--fill": `${max > 0 ? Math.min(100, Math.max(0, (value / max) * 100)) : 0}%` }) as CSSProperties;

export function ReviewPlayer({ source, sides, hasTracks, u, player, volume, onMetadata }: ReviewPlayerProps) {
  const { playhead, playing, frame, togglePlay } = player;
  const box = sides ? insetBox(sides) : null;
  const clipStyle: CSSProperties | undefined =
    sides && frame ? { aspectRatio: `${frame[0] * (1 - sides.left - sides.right)} / ${frame[1] * (1 - sides.top - sides.bottom)}` } : undefined;
  const muted = volume.volume === 0;
  return (
    <div className="review-player">
      <div className={box ? "review-frame is-clipped" : "review-frame"} style={clipStyle}>
        <div className="review-clip">
          <video
            ref={player.attach}
            className="review-video"
            src={assetUrl(source)}
            preload="auto"
            playsInline
            muted={hasTracks || muted}
            style={box ?? undefined}
            onClick={togglePlay}
            onLoadedMetadata={onMetadata}
            onTimeUpdate={player.onTimeUpdate}
            onPlay={() => player.setPlaying(true)}
            onPause={() => player.setPlaying(false)}
            onEnded={() => player.setPlaying(false)}
          />
        </div>
      </div>
      <div className="review-bar">
        <button type="button" className="btn btn-icon" aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause (Space)" : "Play (Space)"} onClick={togglePlay}>
          <Icon name={playing ? "pause" : "play"} size={16} />
        </button>
        <span className="review-time">
          {formatClock(playhead)} / {formatClock(u)}
        </span>
        <input
          type="range"
          className="review-seek"
          aria-label="Position"
          min={0}
          max={u > 0 ? u : 1}
          step={0.05}
          value={Math.min(playhead, u > 0 ? u : 1)}
          style={fill(playhead, u)}
          onChange={(e) => player.seek(Number(e.target.value))}
        />
        <button type="button" className="btn btn-icon" aria-label={muted ? "Unmute" : "Mute"} title={muted ? "Unmute" : "Mute"} onClick={volume.toggleMute}>
          <Icon name={muted ? "muted" : "speaker"} size={16} />
        </button>
        <input
          type="range"
          className="review-volume"
          aria-label="Volume"
          min={0}
          max={1}
          step={0.05}
          value={volume.volume}
          style={fill(volume.volume, 1)}
          onChange={(e) => volume.change(Number(e.target.value))}
        />
      </div>
    </div>
  );
}
