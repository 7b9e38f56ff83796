// The load at mount: both settings records, the engine status and the tools. The desktop record
// first takes in the page preferences kept only in this web view, then they are mirrored back and
// its highlight is applied. A failure is an error toast, except the status's, which stays default.
import { useEffect, type Dispatch, type SetStateAction } from "react";
import { api, normalizeError } from "../bridge/bridge";
import type { AppSettings, EngineStatus, Settings, Tools } from "../bridge/types";
import { applyHighlight, collectLocalPrefs, mirrorPrefs } from "../lib/prefs";
import type { ToastKind } from "./useToasts";

export interface InitialLoadTargets {
  takeSettings: (next: Settings) => void;
  takeAppSettings: (next: AppSettings) => void;
  setStatus: (status: EngineStatus) => void;
  setTools: Dispatch<SetStateAction<Tools | null>>;
  toast: (kind: ToastKind, message: string) => void;
}

export function useInitialLoad({ takeSettings, takeAppSettings, setStatus, setTools, toast }: InitialLoadTargets) {
  useEffect(() => {
    let alive = true;
    api.getSettings().then(
      (loaded) => alive && takeSettings(loaded),
      (failure) => alive && toast("error", normalizeError(failure).message),
    );
    api.getAppSettings().then(
      async (loaded) => {
        const record = await withLocalPrefs(loaded);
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
    return () => {
      alive = false;
    };
  }, [setStatus, setTools, takeAppSettings, takeSettings, toast]);
}

/** The loaded desktop record with the local preferences stored into it (as loaded when that fails), mirrored and its highlight applied. */
async function withLocalPrefs(loaded: AppSettings): Promise<AppSettings> {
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
  return record;
}
