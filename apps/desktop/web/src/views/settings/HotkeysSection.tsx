// The hotkeys, startup and tray section of the desktop draft: a field per hotkey, and the launch
// and tray switches the system has. On a Wayland desktop without the portal's global shortcuts,
// the hotkeys reach Zavo only while a program of XWayland has focus: a note gives the commands to
// bind in the desktop's own keyboard settings instead.
import { useEffect, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { AppSettings, AutoCaptureSupport, HotkeyAction, HotkeyCommands } from "../../bridge/types";
import { Field, ToggleSwitch } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { HotkeyField, hotkeyValidator, notInForceReason, useHotkeysNotInForce } from "../../ui/hotkeys";
import { systemTexts } from "./model";
import type { SetAppField } from "./useSettingsDrafts";

const HOTKEY_ROWS: { action: HotkeyAction; title: string; label: string; hint?: string }[] = [
  { action: "saveClip", title: "Save clip", label: "Save clip hotkey", hint: "Works while the window is hidden or a game has focus." },
  { action: "toggleRecording", title: "Start / stop recording", label: "Recording hotkey" },
  { action: "toggleCapture", title: "Start / stop capture", label: "Capture hotkey" },
  { action: "reviewBuffer", title: "Vuvido", label: "Vuvido hotkey", hint: "Opens Zavo on Vuvido, to look back through the buffer." },
];

export const HOTKEY_COMMANDS_NOTE =
  "On this desktop, Zavo's hotkeys work while a game that runs through XWayland has focus. To use them from anywhere, add shortcuts in your desktop's keyboard settings that run these commands:";

/** Whether the hotkeys need the desktop's own shortcuts: a Wayland session whose portal has no global shortcuts. */
export function needsShortcutCommands(support: AutoCaptureSupport | null): boolean {
  return !!support && support.waylandSession && !support.globalShortcuts;
}

function HotkeyCommandsNote({ rows }: { rows: typeof HOTKEY_ROWS }) {
  const [commands, setCommands] = useState<HotkeyCommands | null>(null);
  useEffect(() => {
    let alive = true;
    api.hotkeyCommands().then(
      (answer) => alive && setCommands(answer),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return (
    <div className="inline-warning hotkey-commands" role="note">
      <Icon name="warning" size={14} />
      <div>
        <p>{HOTKEY_COMMANDS_NOTE}</p>
        {commands ? (
          <dl className="kv hotkey-command-list">
            {rows.map((row) => (
              <div key={row.action}>
                <dt>{row.title}</dt>
                <dd>
                  <code>{commands[row.action]}</code>
                </dd>
              </div>
            ))}
          </dl>
        ) : null}
      </div>
    </div>
  );
}

export interface HotkeysSectionProps {
  appDraft: AppSettings;
  setApp: SetAppField;
  setHotkey: (action: HotkeyAction, accelerator: string) => void;
  platform: string;
  support: AutoCaptureSupport | null;
}

export function HotkeysSection({ appDraft, setApp, setHotkey, platform, support }: HotkeysSectionProps) {
  const texts = systemTexts(platform);
  const idle = useHotkeysNotInForce(useApp().appSettings?.hotkeys);
  const rows = HOTKEY_ROWS.filter((row) => row.action !== "reviewBuffer" || "reviewBuffer" in appDraft.hotkeys);
  return (
    <section className="panel settings-section" aria-labelledby="s-hotkeys">
      <h2 id="s-hotkeys">Hotkeys, startup &amp; tray</h2>
      {needsShortcutCommands(support) ? <HotkeyCommandsNote rows={rows} /> : null}
      {rows.map((row) => (
        <Field key={row.action} label={row.title} hint={row.hint}>
          <HotkeyField
            label={row.label}
            value={appDraft.hotkeys[row.action]}
            onChange={(accelerator) => setHotkey(row.action, accelerator)}
            validate={hotkeyValidator(row.action, appDraft.hotkeys)}
            notInForce={notInForceReason(idle, row.action, appDraft.hotkeys[row.action])}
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
