// Vuvido's trim area: the trimmer over the filmstrip, the sound tracks, the note on silent tracks
// with its Show or Hide, and the line on the playhead and the keys.
import type { SnapshotAudio } from "../../../bridge/types";
import { formatTenths } from "../../../lib/format";
import { Trimmer } from "../../../ui/Trimmer";
import { AudioTrackList } from "./AudioTrackList";
import { REVIEW_MIN_SELECTION, type Selection } from "./trackPlan";
import type { TrackMix } from "./useTrackMix";

export interface TrimAreaProps {
  u: number;
  sel: Selection;
  onRange: (sel: Selection) => void;
  playhead: number;
  onSeek: (t: number) => void;
  filmstrip: string[];
  tracks: SnapshotAudio[];
  mix: TrackMix;
  /** Makes the cleaned preview of a track at a noise level; resolves to its file. */
  clean: (i: number, level: number) => Promise<string>;
  video: HTMLVideoElement | null;
  volume: number;
}

/** The note on the silent tracks: shown, or hidden and left out of the clip. */
function silentNote(n: number, shown: boolean): string {
  if (shown) return `${n} silent ${n === 1 ? "track" : "tracks"} shown`;
  return n === 1 ? "1 silent track is hidden and left out of the clip" : `${n} silent tracks are hidden and left out of the clip`;
}

export function TrimArea({ u, sel, onRange, playhead, onSeek, filmstrip, tracks, mix, clean, video, volume }: TrimAreaProps) {
  const { plan } = mix;
  const n = plan.silentCount;
  return (
    <div className="review-trim">
      <Trimmer
        duration={u}
        start={sel[0]}
        end={sel[1]}
        playhead={playhead}
        minLength={REVIEW_MIN_SELECTION}
        filmstrip={filmstrip}
        onChange={(a, b) => onRange([a, b])}
        onSeek={onSeek}
      />
      {tracks.length > 0 ? (
        <AudioTrackList
          tracks={tracks}
          rows={plan.rows}
          audible={plan.audible}
          enabled={plan.on}
          onToggle={mix.toggle}
          gain={mix.gain}
          onGain={mix.setGain}
          denoise={mix.denoise}
          onDenoise={mix.cycleNoise}
          clean={clean}
          video={video}
          volume={volume}
          duration={u}
          range={sel}
          playhead={playhead}
          onSeek={onSeek}
        />
      ) : null}
      {n > 0 ? (
        <p className="review-silent muted">
          {silentNote(n, mix.showSilent)}
          <button type="button" className="btn btn-link btn-small" onClick={mix.toggleSilent}>
            {mix.showSilent ? "Hide" : "Show"}
          </button>
        </p>
      ) : null}
      <p className="review-hint muted">
        Playhead {formatTenths(playhead)} · drag the selection to move it · <kbd className="keycap">I</kbd> <kbd className="keycap">O</kbd> mark in and out at the
        playhead
      </p>
    </div>
  );
}
