// Quick auto-start on the Capture view: the switch, the triggers this machine supports, what is
// recorded and what happens when the game closes. Settings holds the rest.
import type { AutoCapture, AutoCaptureSupport } from "../../bridge/types";
import { ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { closeModeFields, closeModeOf, type CloseMode } from "../library/model";
import "./cards.css";

export interface AutoCapturePanelProps {
  auto: AutoCapture;
  support: AutoCaptureSupport;
  set: <K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => void;
  onOpenSettings: () => void;
}

export function AutoCapturePanel({ auto, support, set, onOpenSettings }: AutoCapturePanelProps) {
  const hasReview = "reviewWhenClosed" in auto && auto.reviewWhenClosed !== undefined;
  const hasCapture = "capture" in auto && auto.capture !== undefined;
  const names = auto.apps.join(", ");

  const chip = (field: "steamGames" | "chosenApps" | "fullscreenGames", label: string, title?: string) => (
    <button type="button" className={auto[field] ? "chip is-active" : "chip"} aria-pressed={auto[field]} title={title} onClick={() => set(field, !auto[field])}>
      {label}
    </button>
  );

  const chooseClose = (mode: CloseMode) => {
    const fields = closeModeFields(mode, hasReview);
    for (const [field, value] of Object.entries(fields) as [keyof AutoCapture, boolean][]) if (auto[field] !== value) set(field, value);
  };

  return (
    <div className="quick-auto">
      <label className="quick-auto-switch">
        <ToggleSwitch on={auto.enabled} onChange={(on) => set("enabled", on)} label="Start capture automatically" />
        <span>When a game or app runs</span>
      </label>
      {auto.enabled ? (
        <div className="chips" role="group" aria-label="What starts capture">
          {support.steamGames ? chip("steamGames", "Steam games") : null}
          {support.chosenApps
            ? chip("chosenApps", auto.apps.length > 0 ? `Chosen apps (${auto.apps.length})` : "Chosen apps", auto.apps.length > 0 ? names : "None chosen yet: pick them in Settings")
            : null}
          {support.fullscreenGames ? chip("fullscreenGames", "Full screen", "A guess: any game running full screen") : null}
          <button type="button" className="btn btn-secondary btn-small" title="Choose the apps, the stop delay and more" onClick={onOpenSettings}>
            <Icon name="settings" size={14} /> Apps…
          </button>
        </div>
      ) : null}
      {hasCapture ? (
        <label className="quick-auto-row cp-select">
          <span>Records</span>
          <select value={auto.capture} onChange={(event) => set("capture", event.target.value as AutoCapture["capture"])}>
            <option value="window">The app's window</option>
            <option value="screens">The selected screens</option>
          </select>
        </label>
      ) : null}
      <label className="quick-auto-row cp-select">
        <span>When it closes</span>
        <select value={closeModeOf(auto)} onChange={(event) => chooseClose(event.target.value as CloseMode)}>
          {hasReview ? <option value="review">Open Vuvido, then stop</option> : null}
          <option value="stop">{hasReview ? "Stop, drop the buffer" : "Stop capture"}</option>
          <option value="keep">Keep capturing</option>
        </select>
      </label>
    </div>
  );
}
