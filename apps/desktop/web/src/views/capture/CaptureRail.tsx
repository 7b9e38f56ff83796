// The Capture view's rail: the sound settings (locked while capturing), auto-start where the
// machine supports it, the video settings, and below them what the caller puts there (the cost
// block and the last-saved card, unless the roomy layout shows them under the deck).
import type { ReactNode } from "react";
import type { AudioDevices, AutoCaptureSupport, Display, Settings } from "../../bridge/types";
import type { BufferAdvice } from "../../lib/cost";
import { Icon } from "../../ui/Icon";
import { AutoCapturePanel } from "./AutoCapturePanel";
import { autoCaptureSupported } from "./autoStart";
import { SoundPanel } from "./SoundPanel";
import type { SettingsWrites } from "./useSettingsWrites";
import { VideoBlock } from "./VideoBlock";

export interface CaptureRailProps {
  settings: Settings | null;
  devices: AudioDevices | null;
  capturing: boolean;
  support: AutoCaptureSupport | null;
  writes: Pick<SettingsWrites, "set" | "setAuto">;
  /** The display in use, the encoder in use and the encoders FFmpeg has, for the video settings. */
  display: Display | null;
  encoderInUse: string | null;
  encoders: string[];
  advice: BufferAdvice | null;
  onOpenSettings: () => void;
  children: ReactNode;
}

export function CaptureRail({ settings, devices, capturing, support, writes, display, encoderInUse, encoders, advice, onOpenSettings, children }: CaptureRailProps) {
  const { set, setAuto } = writes;
  return (
    <aside className="cp-rail" aria-label="Capture settings">
      <div className="cp-block">
        <h2 className="cp-block-title">
          Sound
          {capturing ? (
            <span className="cp-locked" title="Stop capture to change sound and video settings">
              <Icon name="warning" size={13} /> locked while capturing
            </span>
          ) : null}
        </h2>
        {settings ? (
          <SoundPanel
            settings={settings}
            set={set}
            devices={devices}
            locked={capturing}
            auto={autoCaptureSupported(support) ? settings.autoCapture : undefined}
            onAuto={settings.autoCapture ? (patch) => set("autoCapture", { ...settings.autoCapture, ...patch }) : undefined}
          />
        ) : null}
      </div>

      {settings?.autoCapture && support && autoCaptureSupported(support) ? (
        <div className="cp-block">
          <h2 className="cp-block-title">Auto-start</h2>
          <AutoCapturePanel auto={settings.autoCapture} support={support} set={setAuto} onOpenSettings={onOpenSettings} />
        </div>
      ) : null}

      <VideoBlock settings={settings} display={display} encoderInUse={encoderInUse} encoders={encoders} capturing={capturing} advice={advice} set={set} />

      {children}
    </aside>
  );
}
