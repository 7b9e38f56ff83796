// The line under the deck on starting capture by itself: while an auto-started capture runs, what
// started it and what happens when it closes; while idle, what would start it. Nothing otherwise.
import type { AutoCaptureSupport, EngineStatus, Settings } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { describeAutoStart } from "./autoStart";

export interface AutoStartLineProps {
  settings: Settings | null;
  status: EngineStatus;
  support: AutoCaptureSupport | null;
}

/** The line's text, or null when there is none. */
function autoStartText(settings: Settings | null, status: EngineStatus, support: AutoCaptureSupport | null): string | null {
  if (status.capturing && status.autoCaptureTrigger) {
    const auto = settings?.autoCapture;
    const tail = auto?.stopWhenClosed ? (auto.reviewWhenClosed ? " · opens Vuvido and stops when it closes" : " · stops when it closes") : "";
    return `Started for ${status.autoCaptureTrigger}${tail}`;
  }
  if (!status.capturing) {
    const text = describeAutoStart(settings?.autoCapture, support);
    return text ? `Starts by itself when ${text} runs` : null;
  }
  return null;
}

export function AutoStartLine({ settings, status, support }: AutoStartLineProps) {
  const text = autoStartText(settings, status, support);
  if (!text) return null;
  return (
    <div className="cp-auto muted" title="Change this in Settings, Start capture automatically">
      <Icon name="play" size={11} /> {text}
    </div>
  );
}
