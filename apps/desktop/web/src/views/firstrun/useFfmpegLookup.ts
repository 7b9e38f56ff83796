// The manual ways to an FFmpeg: look for the tools again, or choose the executable, which is
// stored in the settings before the tools are looked for again. Busy while either runs.
import { useState } from "react";
import { useApp } from "../../app/AppProvider";
import { openDialog } from "../../bridge/shell";
import type { System } from "./manualSteps";

export interface FfmpegLookup {
  busy: boolean;
  checkAgain: () => Promise<void>;
  chooseBinary: () => Promise<void>;
}

/** `system` is the one whose instructions are shown: on Windows the picker asks for an .exe. */
export function useFfmpegLookup(system: System): FfmpegLookup {
  const { settings, saveSettings, refreshTools, attempt, toast } = useApp();
  const [busy, setBusy] = useState(false);

  const checkAgain = async () => {
    setBusy(true);
    const tools = await attempt(refreshTools);
    setBusy(false);
    if (tools && !tools.ffmpeg) toast("info", "FFmpeg still not found.");
  };

  const chooseBinary = async () => {
    const picked = await attempt(() =>
      openDialog({
        title: "Choose the FFmpeg executable",
        multiple: false,
        directory: false,
        ...(system === "windows" ? { filters: [{ name: "FFmpeg", extensions: ["exe"] }] } : {}),
      }),
    );
    if (typeof picked !== "string" || !settings) return;
    setBusy(true);
    await attempt(() => saveSettings({ ...settings, ffmpegPath: picked }));
    await attempt(refreshTools);
    setBusy(false);
  };

  return { busy, checkAgain, chooseBinary };
}
