// The open apps to choose from for auto-start, asked while their list is shown and again on
// Refresh. A failure leaves the list empty with its message as the error line.
import { useCallback, useEffect, useState } from "react";
import { api, normalizeError } from "../../bridge/bridge";
import type { RunningApp } from "../../bridge/types";

export interface RunningApps {
  /** Null while they are asked. */
  running: RunningApp[] | null;
  error: string;
  load: () => () => void;
}

export function useRunningApps(listMode: boolean): RunningApps {
  const [running, setRunning] = useState<RunningApp[] | null>(null);
  const [error, setError] = useState("");

  const load = useCallback(() => {
    let alive = true;
    setRunning(null);
    setError("");
    api.listRunningApps().then(
      (answer) => alive && setRunning(answer),
      (failure) => {
        if (!alive) return;
        setRunning([]);
        setError(normalizeError(failure).message);
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (listMode) return load();
    return undefined;
  }, [listMode, load]);

  return { running, error, load };
}
