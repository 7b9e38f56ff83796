// The state every view shares: both settings records, the FFmpeg tools, the engine status, the
// warnings and toasts, and the library change markers. Loaded once at mount; engine events keep
// it current; the save operations leave it equal to what the native side stored.
import { createContext, useContext, useMemo, useRef, type ReactNode } from "react";
import type { AppSettings, EngineStatus, LibraryItem, Settings, Tools } from "../bridge/types";
import { useEngineEvents } from "./useEngineEvents";
import { useEngineStatus } from "./useEngineStatus";
import { useInitialLoad } from "./useInitialLoad";
import { useAppSettingsRecord, useSettingsRecord } from "./useSettingsRecords";
import { useToasts, type Toast, type ToastKind } from "./useToasts";
import { useWarnings, type Warning } from "./useWarnings";

export { DEFAULT_STATUS } from "./useEngineStatus";
export { ERROR_TOAST_MS, MAX_TOASTS, TOAST_MS, type Toast, type ToastKind } from "./useToasts";
export { MAX_WARNINGS, SEEN_WARNINGS_KEPT, type Warning } from "./useWarnings";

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

const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("useApp outside AppProvider");
  return state;
}

export function AppProvider({ children }: { children: ReactNode }) {
  // one numbering for the toasts and the warnings
  const nextId = useRef(1);
  const { toasts, toast, dismissToast, attempt } = useToasts(nextId);
  const { warnings, addWarning, dismissWarning } = useWarnings(nextId);
  const { status, statusAt, setStatus } = useEngineStatus();
  const { settings, takeSettings, saveSettings, storedSettings, tools, setTools, refreshTools } = useSettingsRecord(toast);
  const { appSettings, takeAppSettings, saveAppSettings, savePref } = useAppSettingsRecord();

  useInitialLoad({ takeSettings, takeAppSettings, setStatus, setTools, toast });
  const { libraryVersion, lastSaved } = useEngineEvents({ setStatus, addWarning, toast });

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
