// The hotkey badge under a deck action: it shows the action's combination and stores a new one
// (an empty one clears it) in the desktop settings, confirming with a toast; a refused store is an
// error toast. A combination set but not in force is marked with the reason. Nothing until the
// desktop settings are loaded.
import { useApp } from "../../app/AppProvider";
import type { HotkeyAction } from "../../bridge/types";
import { HotkeyBadge, hotkeyValidator, notInForceReason, useHotkeysNotInForce } from "../../ui/hotkeys";

export interface DeckHotkeyProps {
  action: HotkeyAction;
  label: string;
}

export function DeckHotkey({ action, label }: DeckHotkeyProps) {
  const { appSettings, attempt, saveAppSettings, toast } = useApp();
  const idle = useHotkeysNotInForce(appSettings?.hotkeys);
  if (!appSettings) return null;
  const change = (accelerator: string) =>
    void attempt(async () => {
      await saveAppSettings({ ...appSettings, hotkeys: { ...appSettings.hotkeys, [action]: accelerator } });
      toast("success", accelerator ? `Hotkey set to ${accelerator}` : "Hotkey cleared");
    });
  const value = appSettings.hotkeys[action] ?? "";
  return (
    <HotkeyBadge
      label={label}
      value={value}
      onChange={change}
      validate={hotkeyValidator(action, appSettings.hotkeys)}
      notInForce={notInForceReason(idle, action, value)}
    />
  );
}
