// The range bar of Vuvido and of the library's trim: a selection [start, end] inside [0, duration]
// with two handles, a movable range, a playhead and an optional filmstrip. The rules of every
// move (drag or key) are pure functions of their own; the component only maps pointers and keys.
import { assetUrl } from "../bridge/bridge";
import { formatTenths, roundHalfUp } from "../lib/format";
import { MIN_SELECTION, trimPercent } from "./trimMoves";
import { useTrimDrag } from "./useTrimDrag";
import "./trimmer.css";

export { MIN_SELECTION, moveEdge, moveRange, trimKey, trimPercent, trimTimeAt, type TrimPart } from "./trimMoves";

export interface TrimmerProps {
  duration: number;
  start: number;
  end: number;
  playhead: number;
  onChange: (start: number, end: number) => void;
  onSeek: (t: number) => void;
  filmstrip?: string[];
  /** The shortest selection the handles leave, in seconds. */
  minLength?: number;
}

export function Trimmer({ duration, start, end, playhead, onChange, onSeek, filmstrip, minLength = MIN_SELECTION }: TrimmerProps) {
  const { bar, timeAt, begin, handlers, onKey } = useTrimDrag({ start, end, duration, onChange, onSeek, minLength });
  const left = trimPercent(start, duration);
  const right = trimPercent(end, duration);
  const length = end - start;
  const film = filmstrip && filmstrip.length > 0 ? filmstrip : null;

  return (
    <div className="trimmer">
      <div
        ref={bar}
        className={film ? "trim-track has-film" : "trim-track"}
        onPointerDown={(event) => begin(event, { kind: "seek" })}
        {...handlers}
      >
        {film ? (
          <div className="trim-film" aria-hidden="true">
            {film.map((path, i) => (
              <img key={i} src={assetUrl(path)} alt="" draggable={false} />
            ))}
          </div>
        ) : null}
        <div className="trim-dim" style={{ left: 0, width: `${left}%` }} />
        <div className="trim-dim" style={{ left: `${right}%`, right: 0 }} />
        <div
          className="trim-range"
          role="slider"
          tabIndex={0}
          aria-label="Move selection (keeps its length)"
          title="Drag to move the selection"
          aria-valuemin={0}
          aria-valuemax={Math.max(0, duration - length)}
          aria-valuenow={roundHalfUp(start, 1)}
          aria-valuetext={`${formatTenths(start)} to ${formatTenths(end)}`}
          style={{ left: `${left}%`, width: `${Math.max(0, right - left)}%` }}
          onPointerDown={(event) => begin(event, { kind: "range", offset: timeAt(event.clientX) - start })}
          onKeyDown={onKey("range")}
        >
          <span className="trim-grip" aria-hidden="true" />
        </div>
        <div className="trim-playhead" style={{ left: `${trimPercent(playhead, duration)}%` }} aria-hidden="true" />
        {(["start", "end"] as const).map((edge) => (
          <div
            key={edge}
            className={`trim-handle trim-handle-${edge}`}
            role="slider"
            tabIndex={0}
            aria-label={edge === "start" ? "Trim start" : "Trim end"}
            aria-valuemin={0}
            aria-valuemax={duration}
            aria-valuenow={roundHalfUp(edge === "start" ? start : end, 1)}
            aria-valuetext={formatTenths(edge === "start" ? start : end)}
            style={{ left: `${edge === "start" ? left : right}%` }}
            onPointerDown={(event) => begin(event, { kind: "edge", edge })}
            onKeyDown={onKey(edge)}
          />
        ))}
      </div>
      <div className="trim-times">
        <span>In {formatTenths(start)}</span>
        <span className="muted">Length {formatTenths(length)}</span>
        <span>Out {formatTenths(end)}</span>
      </div>
    </div>
  );
}
