// The state every view shares: both settings records, the FFmpeg tools, the engine status, the
// warnings and toasts, and the library change markers. Loaded once at mount; engine events keep
// it current; the save operations leave it equal to what the native side stored.
//
// The engine status comes about once a second while capture runs, also while the window is hidden
// to the tray, so it has a context of its own: a status event renders only the views that show the
// status (through `useStatus`), not every user of `useApp` (the library's cards among them).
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
  /** The latest status when read (in a handler, say); a view that shows it renders from `useStatus`. */
  readonly status: EngineStatus;
  /** When the latest status came, on `performance.now()`'s clock; see `status`. */
  readonly statusAt: number;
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

export interface StatusState {
  status: EngineStatus;
  statusAt: number;
}

const AppContext = createContext<AppState | null>(null);
const StatusContext = createContext<StatusState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("useApp outside AppProvider");
  return state;
}

/** The engine status and when it came; renders again at each status event. */
export function useStatus(): StatusState {
  const state = useContext(StatusContext);
  if (!state) throw new Error("useStatus outside AppProvider");
  return state;
}

export function AppProvider({ children }: { children: ReactNode }) {
  // one numbering for the toasts and the warnings
  const nextId = useRef(1);
  const { toasts, toast, dismissToast, attempt } = useToasts(nextId);
  const { warnings, addWarning, dismissWarning, withdrawWarning } = useWarnings(nextId);
  const { status, statusAt, setStatus } = useEngineStatus();
  const { settings, takeSettings, saveSettings, storedSettings, tools, setTools, refreshTools } = useSettingsRecord(toast);
  const { appSettings, takeAppSettings, saveAppSettings, savePref } = useAppSettingsRecord();

  useInitialLoad({ takeSettings, takeAppSettings, setStatus, setTools, toast });
  const { libraryVersion, lastSaved } = useEngineEvents({ setStatus, addWarning, withdrawWarning, toast });

  const latestStatus = useRef<StatusState>({ status, statusAt });
  latestStatus.current = { status, statusAt };
  const statusValue = useMemo<StatusState>(() => ({ status, statusAt }), [status, statusAt]);

  const value = useMemo<AppState>(
    () => ({
      settings,
      appSettings,
      tools,
      get status() {
        return latestStatus.current.status;
      },
      get statusAt() {
        return latestStatus.current.statusAt;
      },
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
    [settings, appSettings, tools, warnings, dismissWarning, libraryVersion, lastSaved, toasts, toast, dismissToast, attempt, saveSettings, storedSettings, saveAppSettings, refreshTools, setStatus, savePref],
  );

  return (
    <AppContext.Provider value={value}>
      <StatusContext.Provider value={statusValue}>{children}</StatusContext.Provider>
    </AppContext.Provider>
  );
}
