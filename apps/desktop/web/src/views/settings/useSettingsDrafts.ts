// The Settings view's two drafts, the capture settings and the desktop settings, saved together
// with one Save. A record that was not loaded at mount becomes its draft as soon as it arrives.
// Preferences are stored on their own: the desktop draft always carries the stored map, so they
// never count as edits and a save never puts an older map back.
import { useEffect, useState } from "react";
import { useApp } from "../../app/AppProvider";
import type { AppSettings, HotkeyAction, Settings } from "../../bridge/types";
import type { SetField } from "./AudioSection";
import { isDirty, withStoredUi } from "./model";

export type SetAppField = <K extends keyof AppSettings>(field: K, value: AppSettings[K]) => void;

export interface SettingsDrafts {
  draft: Settings | null;
  appDraft: AppSettings | null;
  /** The desktop draft over the stored preferences: what a save would store. */
  appEdited: AppSettings | null;
  dirty: boolean;
  saving: boolean;
  set: SetField;
  setApp: SetAppField;
  setHotkey: (action: HotkeyAction, accelerator: string) => void;
  save: () => Promise<void>;
  discard: () => void;
}

export function useSettingsDrafts(): SettingsDrafts {
  const { settings, appSettings, saveSettings, storedSettings, saveAppSettings, attempt, toast } = useApp();
  const [draft, setDraft] = useState<Settings | null>(settings);
  const [appDraft, setAppDraft] = useState<AppSettings | null>(appSettings);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (settings) setDraft((d) => d ?? settings);
  }, [settings]);
  useEffect(() => {
    if (appSettings) setAppDraft((d) => d ?? appSettings);
  }, [appSettings]);

  const appEdited = appDraft && appSettings ? withStoredUi(appDraft, appSettings) : appDraft;
  const dirty = isDirty(draft, settings, appEdited, appSettings);

  const set: SetField = (field, value) => setDraft((d) => (d ? { ...d, [field]: value } : d));
  const setApp: SetAppField = (field, value) => setAppDraft((d) => (d ? { ...d, [field]: value } : d));
  const setHotkey = (action: HotkeyAction, accelerator: string) =>
    setAppDraft((d) => (d ? { ...d, hotkeys: { ...d.hotkeys, [action]: accelerator } } : d));

  // Offered only once both drafts and both records are there.
  const save = async () => {
    if (!draft || !appEdited || !settings || !appSettings) return;
    setSaving(true);
    // The targets are stored by their sections at once: the record keeps the ones stored last,
    // also those of a section's write that is still on its way.
    const latest = (await storedSettings()) ?? settings;
    const toStore: Settings = { ...draft, targets: latest.targets };
    let settingsOk = true;
    let appOk = true;
    let nextSettings: Settings = latest;
    let nextApp: AppSettings = appSettings;
    if (JSON.stringify(toStore) !== JSON.stringify(latest)) {
      const stored = await attempt(() => saveSettings(toStore));
      if (stored) nextSettings = stored;
      else settingsOk = false;
    }
    if (JSON.stringify(appEdited) !== JSON.stringify(appSettings)) {
      const stored = await attempt(() => saveAppSettings(appEdited));
      if (stored) nextApp = stored;
      else appOk = false;
    }
    setSaving(false);
    if (settingsOk) setDraft(nextSettings);
    if (appOk) setAppDraft(nextApp);
    if (settingsOk && appOk) toast("success", "Settings saved");
  };

  const discard = () => {
    setDraft(settings);
    setAppDraft(appSettings);
  };

  return { draft, appDraft, appEdited, dirty, saving, set, setApp, setHotkey, save, discard };
}
