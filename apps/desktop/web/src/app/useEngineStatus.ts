// The engine's status and when it was last taken, for clocks that run on from it.
import { useCallback, useState } from "react";
import type { EngineStatus } from "../bridge/types";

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

export interface EngineStatusState {
  status: EngineStatus;
  statusAt: number;
  setStatus: (status: EngineStatus) => void;
}

export function useEngineStatus(): EngineStatusState {
  const [status, setStatusValue] = useState<EngineStatus>(DEFAULT_STATUS);
  const [statusAt, setStatusAt] = useState(() => performance.now());
  const setStatus = useCallback((next: EngineStatus) => {
    setStatusValue(next);
    setStatusAt(performance.now());
  }, []);
  return { status, statusAt, setStatus };
}
