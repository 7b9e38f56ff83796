// The hotkeys, startup and tray section of the desktop draft: a field per hotkey, and the launch
// and tray switches the system has.
import type { AppSettings, HotkeyAction } from "../../bridge/types";
import { Field, ToggleSwitch } from "../../ui/controls";
import { HotkeyField, hotkeyValidator } from "../../ui/hotkeys";
import { systemTexts } from "./model";
import type { SetAppField } from "./useSettingsDrafts";

const HOTKEY_ROWS: { action: HotkeyAction; title: string; label: string; hint?: string }[] = [
  { action: "saveClip", title: "Save clip", label: "Save clip hotkey", hint: "Works while the window is hidden or a game has focus." },
  { action: "toggleRecording", title: "Start / stop recording", label: "Recording hotkey" },
  { action: "toggleCapture", title: "Start / stop capture", label: "Capture hotkey" },
  { action: "reviewBuffer", title: "Vuvido", label: "Vuvido hotkey", hint: "Opens Zavo on Vuvido, to look back through the buffer." },
];

export interface HotkeysSectionProps {
  appDraft: AppSettings;
  setApp: SetAppField;
  setHotkey: (action: HotkeyAction, accelerator: string) => void;
  platform: string;
}

export function HotkeysSection({ appDraft, setApp, setHotkey, platform }: HotkeysSectionProps) {
  const texts = systemTexts(platform);
  return (
    <section className="panel settings-section" aria-labelledby="s-hotkeys">
      <h2 id="s-hotkeys">Hotkeys, startup &amp; tray</h2>
      {HOTKEY_ROWS.filter((row) => row.action !== "reviewBuffer" || "reviewBuffer" in appDraft.hotkeys).map((row) => (
        <Field key={row.action} label={row.title} hint={row.hint}>
          <HotkeyField
            label={row.label}
            value={appDraft.hotkeys[row.action]}
            onChange={(accelerator) => setHotkey(row.action, accelerator)}
            validate={hotkeyValidator(row.action, appDraft.hotkeys)}
          />
        </Field>
      ))}
      <Field label="Start capturing on launch" hint="Fill the replay buffer as soon as Zavo opens, so clips are ready without touching it.">
        <ToggleSwitch label="Start capturing on launch" on={appDraft.startCaptureOnLaunch} onChange={(on) => setApp("startCaptureOnLaunch", on)} />
      </Field>
      {"launchAtLogin" in appDraft ? (
        <Field label={texts.launchAtLogin} hint="Open Zavo when you sign in.">
          <ToggleSwitch label={texts.launchAtLogin} on={appDraft.launchAtLogin} onChange={(on) => setApp("launchAtLogin", on)} />
        </Field>
      ) : null}
      {"launchAtLogin" in appDraft && "startInTray" in appDraft ? (
        <Field label="Start in the tray" hint={texts.startInTrayHint}>
          <ToggleSwitch label="Start in the tray" on={appDraft.startInTray} disabled={!appDraft.launchAtLogin} onChange={(on) => setApp("startInTray", on)} />
        </Field>
      ) : null}
      {"closeToTray" in appDraft ? (
        <Field label="Close to tray" hint="Closing the window keeps Zavo running in the tray. Quit from the tray menu.">
          <ToggleSwitch label="Close to tray" on={appDraft.closeToTray} onChange={(on) => setApp("closeToTray", on)} />
        </Field>
      ) : null}
      {"minimizeToTray" in appDraft ? (
        <Field label="Minimise to tray" hint="Minimising hides the window from the taskbar.">
          <ToggleSwitch label="Minimise to tray" on={appDraft.minimizeToTray} onChange={(on) => setApp("minimizeToTray", on)} />
        </Field>
      ) : null}
    </section>
  );
}
