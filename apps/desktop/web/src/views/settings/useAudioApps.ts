// What app and game sound the draft captures, and the apps with sound, asked while the
// chosen-apps list is shown and again on Refresh. A system
// that cannot capture single apps' sound says so once, and the per-app choices are left out for
// good; any other failure is kept as the list's error line.
import { useCallback, useEffect, useState } from "react";
import { api, normalizeError } from "../../bridge/bridge";
import type { AudioApp, Settings } from "../../bridge/types";

export interface AudioApps {
  source: NonNullable<Settings["audioSource"]>;
  /** The choice of what sound to capture is offered. */
  perApp: boolean;
  /** Only chosen apps are captured: their list is shown. */
  appsMode: boolean;
  /** Null while they are asked. */
  apps: AudioApp[] | null;
  error: string;
  unsupported: boolean;
  load: () => () => void;
}

export function useAudioApps(draft: Settings): AudioApps {
  const [apps, setApps] = useState<AudioApp[] | null>(null);
  const [error, setError] = useState("");
  const [unsupported, setUnsupported] = useState(false);

  const hasSource = "audioSource" in draft && draft.audioSource !== undefined;
  const source = draft.audioSource ?? "system";
  const perApp = hasSource && !unsupported && draft.systemAudio;
  const appsMode = perApp && source === "apps";

  const load = useCallback(() => {
    let alive = true;
    setApps(null);
    setError("");
    api.listAudioApps().then(
      (answer) => alive && setApps(answer),
      (failure) => {
        if (!alive) return;
        const e = normalizeError(failure);
        setApps([]);
        if (e.code === "unsupported") setUnsupported(true);
        else setError(e.message);
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (appsMode) return load();
    return undefined;
  }, [appsMode, load]);

  return { source, perApp, appsMode, apps, error, unsupported, load };
}
