// Both settings records as the native side stored them, and the FFmpeg tools. A save leaves the
// record equal to what was stored; the capture settings' writes still on their way can be waited
// for, and the page preferences are stored one at a time into the desktop record's `ui` map.
import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { api, normalizeError } from "../bridge/bridge";
import type { AppSettings, Settings, Tools } from "../bridge/types";
import type { ToastKind } from "./useToasts";

export interface SettingsRecord {
  settings: Settings | null;
  takeSettings: (next: Settings) => void;
  saveSettings: (settings: Settings) => Promise<Settings>;
  storedSettings: () => Promise<Settings | null>;
  tools: Tools | null;
  setTools: Dispatch<SetStateAction<Tools | null>>;
  refreshTools: () => Promise<Tools>;
}

/** The capture settings and the tools, which are fetched again when a save changes the FFmpeg path. */
export function useSettingsRecord(toast: (kind: ToastKind, message: string) => void): SettingsRecord {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [tools, setTools] = useState<Tools | null>(null);
  const settingsRef = useRef<Settings | null>(null);
  const settingsWrites = useRef(new Set<Promise<unknown>>());
  settingsRef.current = settings;

  const takeSettings = useCallback((next: Settings) => {
    settingsRef.current = next;
    setSettings(next);
  }, []);

  const saveSettings = useCallback(
    async (record: Settings) => {
      const before = settingsRef.current;
      const request = api.updateSettings(record);
      settingsWrites.current.add(request);
      let stored: Settings;
      try {
        stored = await request;
      } finally {
        settingsWrites.current.delete(request);
      }
      takeSettings(stored);
      // The record is stored either way: tools that cannot be fetched are their own error.
      if (stored.ffmpegPath !== before?.ffmpegPath) {
        try {
          setTools(await api.getTools());
        } catch (failure) {
          toast("error", normalizeError(failure).message);
        }
      }
      return stored;
    },
    [takeSettings, toast],
  );

  const storedSettings = useCallback(async () => {
    while (settingsWrites.current.size > 0) await Promise.allSettled([...settingsWrites.current]);
    return settingsRef.current;
  }, []);

  const refreshTools = useCallback(async () => {
    const fresh = await api.refreshTools();
    setTools(fresh);
    return fresh;
  }, []);

  return { settings, takeSettings, saveSettings, storedSettings, tools, setTools, refreshTools };
}

export interface AppSettingsRecord {
  appSettings: AppSettings | null;
  takeAppSettings: (next: AppSettings) => void;
  saveAppSettings: (settings: AppSettings) => Promise<AppSettings>;
  savePref: (name: string, value: string) => Promise<void>;
}

/** The desktop settings; a preference is stored over the record as it is when its turn comes. */
export function useAppSettingsRecord(): AppSettingsRecord {
  const [appSettings, setAppSettings] = useState<AppSettings | null>(null);
  const appSettingsRef = useRef<AppSettings | null>(null);
  const prefQueue = useRef<Promise<unknown>>(Promise.resolve());
  appSettingsRef.current = appSettings;

  const takeAppSettings = useCallback((next: AppSettings) => {
    appSettingsRef.current = next;
    setAppSettings(next);
  }, []);

  const saveAppSettings = useCallback(
    async (record: AppSettings) => {
      const stored = await api.updateAppSettings(record);
      takeAppSettings(stored);
      return stored;
    },
    [takeAppSettings],
  );

  const savePref = useCallback(
    (name: string, value: string) => {
      const run = prefQueue.current.then(async () => {
        const current = appSettingsRef.current;
        if (!current?.ui) return;
        await saveAppSettings({ ...current, ui: { ...current.ui, [name]: value } });
      });
      prefQueue.current = run.catch(() => {});
      return run;
    },
    [saveAppSettings],
  );

  return { appSettings, takeAppSettings, saveAppSettings, savePref };
}
