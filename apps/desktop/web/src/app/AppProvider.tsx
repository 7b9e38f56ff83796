// The state every view shares: both settings records, the FFmpeg tools, the engine status, the
// warnings and toasts, and the library change markers. Loaded once at mount; engine events keep
// it current; the save operations leave it equal to what the native side stored.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, normalizeError, onEngineEvent, onUploadProgress } from "../bridge/bridge";
import type { AppSettings, EngineEvent, EngineStatus, LibraryItem, Settings, Tools, UploadProgress } from "../bridge/types";
import { applyHighlight, collectLocalPrefs, mirrorPrefs, readLocal, SEEN_WARNINGS_KEY, writeLocal } from "../lib/prefs";
import { roundHalfUp } from "../lib/format";
import { useEventListener } from "../ui/hooks";
import { followAutoUpload } from "../server/uploads";

export type ToastKind = "success" | "error" | "info";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export interface Warning {
  id: number;
  message: string;
  at: Date;
}

export interface AppState {
  settings: Settings | null;
  appSettings: AppSettings | null;
  tools: Tools | null;
  status: EngineStatus;
  statusAt: number;
  warnings: Warning[];
  dismissWarning: (id: number) => void;
  libraryVersion: number;
  lastSaved: LibraryItem | null;
  toasts: Toast[];
  toast: (kind: ToastKind, message: string) => void;
  dismissToast: (id: number) => void;
  attempt: <T>(operation: () => Promise<T>) => Promise<T | undefined>;
  saveSettings: (settings: Settings) => Promise<Settings>;
  /** The stored settings once every write sent so far has been answered (a section's own write may still be on its way). */
  storedSettings: () => Promise<Settings | null>;
  saveAppSettings: (settings: AppSettings) => Promise<AppSettings>;
  refreshTools: () => Promise<Tools>;
  setStatus: (status: EngineStatus) => void;
  /** Stores one page preference in the desktop settings' `ui` map (saves run one at a time). */
  savePref: (name: string, value: string) => Promise<void>;
}

export const DEFAULT_STATUS: EngineStatus = {
  capturing: false,
  recording: false,
  bufferedSeconds: 0,
  recordingSeconds: 0,
  displayId: null,
  encoder: null,
  audioTracks: [],
  error: null,
};

export const MAX_TOASTS = 4;
export const MAX_WARNINGS = 5;
export const SEEN_WARNINGS_KEPT = 50;
export const ERROR_TOAST_MS = 8000;
export const TOAST_MS = 4000;

const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("useApp outside AppProvider");
  return state;
}

/** True the first time a text is met across runs; remembers it in this web view only. */
function firstSighting(message: string): boolean {
  try {
    const raw = readLocal(SEEN_WARNINGS_KEY);
    const parsed: unknown = raw === null ? [] : JSON.parse(raw);
    const seen = Array.isArray(parsed) ? parsed.filter((t): t is string => typeof t === "string") : [];
    if (seen.includes(message)) return false;
    writeLocal(SEEN_WARNINGS_KEY, JSON.stringify([...seen, message].slice(-SEEN_WARNINGS_KEPT)));
  } catch {
    // an unreadable memory counts as not seen
  }
  return true;
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [appSettings, setAppSettings] = useState<AppSettings | null>(null);
  const [tools, setTools] = useState<Tools | null>(null);
  const [status, setStatusValue] = useState<EngineStatus>(DEFAULT_STATUS);
  const [statusAt, setStatusAt] = useState(() => performance.now());
  const [warnings, setWarnings] = useState<Warning[]>([]);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [libraryVersion, setLibraryVersion] = useState(0);
  const [lastSaved, setLastSaved] = useState<LibraryItem | null>(null);

  const nextId = useRef(1);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const settingsRef = useRef<Settings | null>(null);
  const appSettingsRef = useRef<AppSettings | null>(null);
  const prefQueue = useRef<Promise<unknown>>(Promise.resolve());
  const settingsWrites = useRef(new Set<Promise<unknown>>());
  settingsRef.current = settings;
  appSettingsRef.current = appSettings;

  const takeSettings = useCallback((next: Settings) => {
    settingsRef.current = next;
    setSettings(next);
  }, []);
  const takeAppSettings = useCallback((next: AppSettings) => {
    appSettingsRef.current = next;
    setAppSettings(next);
  }, []);

  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((t) => t.id !== id)), []);

  const toast = useCallback(
    (kind: ToastKind, message: string) => {
      const id = nextId.current++;
      setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), { id, kind, message }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        dismissToast(id);
      }, kind === "error" ? ERROR_TOAST_MS : TOAST_MS);
      timers.current.add(timer);
    },
    [dismissToast],
  );

  const addWarning = useCallback((message: string, onceOnly: boolean) => {
    if (onceOnly && !firstSighting(message)) return;
    setWarnings((list) => {
      if (list.some((w) => w.message === message)) return list;
      return [...list.slice(-(MAX_WARNINGS - 1)), { id: nextId.current++, message, at: new Date() }];
    });
  }, []);

  const dismissWarning = useCallback((id: number) => setWarnings((list) => list.filter((w) => w.id !== id)), []);

  const setStatus = useCallback((next: EngineStatus) => {
    setStatusValue(next);
    setStatusAt(performance.now());
  }, []);

  const attempt = useCallback(
    async <T,>(operation: () => Promise<T>): Promise<T | undefined> => {
      try {
        return await operation();
      } catch (failure) {
        toast("error", normalizeError(failure).message);
        return undefined;
      }
    },
    [toast],
  );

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

  const refreshTools = useCallback(async () => {
    const fresh = await api.refreshTools();
    setTools(fresh);
    return fresh;
  }, []);

  useEffect(() => {
    let alive = true;
    api.getSettings().then(
      (loaded) => alive && takeSettings(loaded),
      (failure) => alive && toast("error", normalizeError(failure).message),
    );
    api.getAppSettings().then(
      async (loaded) => {
        let record = loaded;
        const ui = loaded.ui;
        if (ui && typeof ui === "object") {
          const local = collectLocalPrefs(ui);
          if (Object.keys(local).length > 0) {
            try {
              record = await api.updateAppSettings({ ...loaded, ui: { ...ui, ...local } });
            } catch {
              record = loaded;
            }
          }
          mirrorPrefs(record);
          const theme = record.ui?.theme;
          if (theme) applyHighlight(theme, false);
        }
        if (alive) takeAppSettings(record);
      },
      (failure) => alive && toast("error", normalizeError(failure).message),
    );
    api.getStatus().then(
      (loaded) => alive && setStatus(loaded),
      () => {},
    );
    api.getTools().then(
      (loaded) => alive && setTools(loaded),
      (failure) => alive && toast("error", normalizeError(failure).message),
    );
    const pending = timers.current;
    return () => {
      alive = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, [setStatus, takeAppSettings, takeSettings, toast]);

  useEventListener(onEngineEvent, (event: EngineEvent) => {
    switch (event.type) {
      case "status": {
        const { type: _type, ...next } = event;
        setStatus(next);
        if (next.error) addWarning(next.error, false);
        break;
      }
      case "libraryChanged":
        setLibraryVersion((v) => v + 1);
        break;
      case "clipSaved": {
        setLastSaved(event.item);
        setLibraryVersion((v) => v + 1);
        // A new clip's automatic upload is the program's, with or without a page: its
        // progress payloads are followed below.
        toast("success", `Clip saved — ${roundHalfUp(event.item.durationSeconds ?? 0)} s`);
        break;
      }
      case "recordingSaved":
        setLastSaved(event.item);
        setLibraryVersion((v) => v + 1);
        toast("success", "Recording saved");
        break;
      case "captureStopped":
        if (event.error) addWarning(`Capture stopped: ${event.error}`, false);
        api.getStatus().then(setStatus, () => {});
        break;
      case "warning":
        addWarning(event.message, true);
        break;
      case "autoCapture":
        if (event.action === "started") toast("info", `Capture started: ${event.trigger}`);
        else if (event.action === "stopped") toast("info", `Capture stopped: ${event.trigger} closed`);
        else addWarning(`Capture did not start for ${event.trigger}: ${event.message ?? "unknown error"}`, false);
        break;
      default:
        break;
    }
  });

  useEventListener(onUploadProgress, (payload: UploadProgress) => followAutoUpload(payload, toast));

  const value = useMemo<AppState>(
    () => ({
      settings,
      appSettings,
      tools,
      status,
      statusAt,
      warnings,
      dismissWarning,
      libraryVersion,
      lastSaved,
      toasts,
      toast,
      dismissToast,
      attempt,
      saveSettings,
      storedSettings,
      saveAppSettings,
      refreshTools,
      setStatus,
      savePref,
    }),
    [settings, appSettings, tools, status, statusAt, warnings, dismissWarning, libraryVersion, lastSaved, toasts, toast, dismissToast, attempt, saveSettings, storedSettings, saveAppSettings, refreshTools, setStatus, savePref],
  );

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
