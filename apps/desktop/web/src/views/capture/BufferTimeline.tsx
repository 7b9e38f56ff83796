// The replay buffer's timeline: how full the buffer is, the clip's window at its end, and the
// scale from the buffer's length ago to now, with a note while less than a clip is buffered.
import { formatClock } from "../../lib/format";
import { formatLength } from "./model";

export interface BufferTimelineProps {
  /** Buffer length, clip length and buffered seconds. */
  B: number;
  C: number;
  b: number;
  capturing: boolean;
}

export function BufferTimeline({ B, C, b, capturing }: BufferTimelineProps) {
  const clipShare = B > 0 ? (C / B) * 100 : 0;
  const short = capturing && b < C;
  return (
    <div className="cp-timeline">
      <div
        className="cp-track"
        role="progressbar"
        aria-label="Replay buffer fill"
        aria-valuemin={0}
        aria-valuemax={B}
        aria-valuenow={Math.floor(b)}
        aria-valuetext={`${Math.floor(b)} of ${B} seconds buffered`}
      >
        <div className="cp-fill" style={{ width: `${B > 0 ? (b / B) * 100 : 0}%` }} />
        <div className={["cp-clip", short ? "is-short" : "", clipShare < 35 ? "is-narrow" : ""].filter(Boolean).join(" ")} style={{ width: `${clipShare}%` }}>
          <span className="cp-clip-label">clip {formatLength(C)}</span>
        </div>
      </div>
      <div className="cp-scale">
        <span>−{formatClock(B)}</span>
        {short ? <span className="cp-scale-note">Only {Math.floor(b)} s buffered so far</span> : null}
        <span>now</span>
      </div>
    </div>
  );
}
