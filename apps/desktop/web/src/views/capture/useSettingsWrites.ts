// The Capture view's writes of the settings: a write is made only once the settings are loaded
// and only when it changes a field, inside `attempt` (a failure is an error toast); a second write
// before the first is stored builds on the first. While idle, several screens saved as separate
// videos are written back to one picture: one video each is chosen when saving.
import { useCallback, useEffect, useRef } from "react";
import { useApp } from "../../app/AppProvider";
import type { AutoCapture, Settings } from "../../bridge/types";

export type SetField = <K extends keyof Settings>(field: K, value: Settings[K]) => void;

export interface SettingsWrites {
  write: (patch: Partial<Settings>) => void;
  set: SetField;
  /** One field of auto-start, over the settings as last written. */
  setAuto: <K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => void;
}

export function useSettingsWrites(settings: Settings | null, capturing: boolean): SettingsWrites {
  const { attempt, saveSettings } = useApp();
  // the settings as written, for writes that come before the stored settings come back
  const latest = useRef(settings);
  latest.current = settings;

  const write = useCallback(
    (patch: Partial<Settings>) => {
      const current = latest.current;
      if (!current) return;
      const changed = (Object.keys(patch) as (keyof Settings)[]).some((k) => JSON.stringify(current[k]) !== JSON.stringify(patch[k]));
      if (!changed) return;
      latest.current = { ...current, ...patch };
      void attempt(() => saveSettings({ ...current, ...patch }));
    },
    [attempt, saveSettings],
  );

  const set = useCallback<SetField>((field, value) => write({ [field]: value } as Partial<Settings>), [write]);

  useEffect(() => {
    if (!capturing && settings?.multiDisplayOutput === "separate") saveSettings({ ...settings, multiDisplayOutput: "combined" }).catch(() => {});
  }, [capturing, settings, saveSettings]);

  const setAuto = <K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => {
    const current = latest.current ?? settings;
    if (current) set("autoCapture", { ...current.autoCapture, [field]: value });
  };

  return { write, set, setAuto };
}
