// The automatic FFmpeg install: started once per mount, its progress followed from the native
// side's events. Where it cannot run, is cancelled or cannot be found afterwards, the phase turns
// to the manual instructions; any other failure is shown with its message.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../../app/AppProvider";
import { api, isMissingMessage, normalizeError, onFfmpegInstall } from "../../bridge/bridge";
import type { InstallProgress } from "../../bridge/types";
import { useEventListener } from "../../ui/hooks";

export type Phase = { kind: "starting" } | { kind: "running" } | { kind: "manual" } | { kind: "failed"; message: string };

export interface FfmpegInstall {
  phase: Phase;
  progress: InstallProgress | null;
  install: () => Promise<void>;
  /** Leaves the install's progress for the manual instructions. */
  showManual: () => void;
}

export function useFfmpegInstall(): FfmpegInstall {
  const { refreshTools, attempt } = useApp();
  const [phase, setPhase] = useState<Phase>({ kind: "starting" });
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const started = useRef(false);

  useEventListener(onFfmpegInstall, setProgress);

  const install = useCallback(async () => {
    setProgress(null);
    setPhase({ kind: "running" });
    try {
      await api.installFfmpeg();
    } catch (failure) {
      const error = normalizeError(failure);
      if (error.code === "unsupported" || error.code === "cancelled" || isMissingMessage(error)) setPhase({ kind: "manual" });
      else setPhase({ kind: "failed", message: error.message });
      return;
    }
    const tools = await attempt(refreshTools);
    if (!tools?.ffmpeg) setPhase({ kind: "manual" });
  }, [attempt, refreshTools]);

  // Once per mount, also when the framework runs mount effects twice.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void install();
  }, [install]);

  const showManual = useCallback(() => setPhase({ kind: "manual" }), []);
  return { phase, progress, install, showManual };
}
