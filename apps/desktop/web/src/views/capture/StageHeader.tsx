// The head of the Capture view's stage: the phase with its dot and time (the recording time while
// recording, else how much is buffered of how much), notes on the buffer, the sound, the window or
// area captured, the "What to record" control, and a line when several screens are selected.
import type { EngineStatus, Settings } from "../../bridge/types";
import { formatClock } from "../../lib/format";
import { Segmented } from "../../ui/controls";
import type { CaptureFigures, Mode } from "./model";
import { useRecordingTime } from "./useRecordingTime";

export interface StageHeaderProps {
  settings: Settings | null;
  status: EngineStatus;
  fig: Pick<CaptureFigures, "B" | "b" | "mode" | "S" | "phase" | "capturedWindow">;
  onMode: (mode: Mode) => void;
}

const MODE_OPTIONS: { value: Mode; label: string }[] = [
  { value: "screens", label: "Screens" },
  { value: "window", label: "Window" },
  { value: "area", label: "Area" },
];

const PHASE_LABEL = { recording: "Recording", buffering: "Replay buffer on", starting: "Capture starting", idle: "Capture off" } as const;

export function StageHeader({ settings, status, fig, onMode }: StageHeaderProps) {
  const { B, b, mode, S, phase, capturedWindow } = fig;
  const { capturing, recording } = status;
  const recordingTime = useRecordingTime();
  return (
    <>
      <div className="cp-status">
        <span className="cp-dot" aria-hidden="true" />
        <span className="cp-phase">{PHASE_LABEL[phase]}</span>
        <span className="cp-time">{recording ? formatClock(recordingTime) : `${formatClock(b)} / ${formatClock(B)}`}</span>
        {recording ? <span className="cp-note">buffer {formatClock(b)} / {formatClock(B)}</span> : null}
        {capturing ? <span className="cp-note">{status.audioTracks.length > 0 ? status.audioTracks.join(" + ") : "No sound"}</span> : null}
        {capturedWindow ? <span className="cp-note">The {capturedWindow} window</span> : null}
        {capturing && mode === "area" && !capturedWindow ? <span className="cp-note">An area of the screen</span> : null}
        <span className="cp-spacer" />
        {settings && "captureSource" in settings ? (
          <span className="cp-mode" title={capturing ? "Stop capture to change what is recorded" : undefined}>
            <Segmented label="What to record" value={mode} options={MODE_OPTIONS} onChange={onMode} disabled={capturing} />
          </span>
        ) : null}
      </div>
      {settings && Array.isArray(settings.displayIds) && S.length > 1 ? (
        <div className="cp-multi muted">{S.length} screens · choose one video or one each when you save</div>
      ) : null}
    </>
  );
}
