// The audio devices, asked once per mount; a failure counts as no devices.
import { useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { AudioDevices } from "../../bridge/types";

const NO_DEVICES: AudioDevices = { inputs: [], outputs: [] };

/** Null until the answer comes. */
export function useAudioDevices(): AudioDevices | null {
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  useEffect(() => {
    let alive = true;
    api.listAudioDevices().then(
      (answer) => alive && setDevices(answer),
      () => alive && setDevices(NO_DEVICES),
    );
    return () => {
      alive = false;
    };
  }, []);
  return devices;
}
