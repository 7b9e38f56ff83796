// What the Capture view can capture from: the display list (null while it loads; a failure is an
// error toast and leaves it empty), asked on mount and again from the pickers, and the audio
// devices (a failure counts as none).
import { useCallback, useEffect, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api } from "../../bridge/bridge";
import type { AudioDevices, Display } from "../../bridge/types";

export interface CaptureDevices {
  displays: Display[] | null;
  devices: AudioDevices | null;
  /** Asks the display list again, showing it as loading until it answers. */
  loadDisplays: () => void;
}

export function useCaptureDevices(): CaptureDevices {
  const { attempt } = useApp();
  const [displays, setDisplays] = useState<Display[] | null>(null);
  const [devices, setDevices] = useState<AudioDevices | null>(null);

  const loadDisplays = useCallback(() => {
    setDisplays(null);
    void attempt(() => api.listDisplays()).then((list) => setDisplays(list ?? []));
  }, [attempt]);

  useEffect(() => {
    loadDisplays();
    api.listAudioDevices().then(setDevices, () => setDevices({ inputs: [], outputs: [] }));
  }, [loadDisplays]);

  return { displays, devices, loadDisplays };
}
