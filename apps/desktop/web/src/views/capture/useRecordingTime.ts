// The recording time the Capture view shows: the engine's, advanced by the page's clock since
// that status arrived while recording; the clock ticks while capturing or recording.
import { useStatus } from "../../app/AppProvider";
import { useNow } from "../../ui/hooks";
import { STATUS_CLOCK_MS } from "./model";

export function useRecordingTime(): number {
  const { status, statusAt } = useStatus();
  const now = useNow(status.capturing || status.recording, STATUS_CLOCK_MS);
  return status.recordingSeconds + (status.recording ? Math.max(0, now - statusAt) / 1000 : 0);
}
