// Whether this machine can start capture by itself, and the text that names what starts it.
import { useEffect, useState } from "react";
import { api } from "../../bridge/bridge";
import type { AutoCapture, AutoCaptureSupport } from "../../bridge/types";

/**
 * Asks `auto_capture_support` at mount and again whenever `askAgain` changes; none before the first
 * answer and after a failure (a later answer stands until the next one).
 */
export function useAutoCaptureSupport(askAgain?: unknown): AutoCaptureSupport | null {
  const [support, setSupport] = useState<AutoCaptureSupport | null>(null);
  useEffect(() => {
    let alive = true;
    api.autoCaptureSupport().then(
      (answer) => alive && setSupport(answer),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [askAgain]);
  return support;
}

export function autoCaptureSupported(support: AutoCaptureSupport | null | undefined): boolean {
  return !!support && (support.steamGames || support.chosenApps || support.fullscreenGames);
}

const programName = (exe: string) => exe.replace(/\.exe$/i, "");

/** What starts capture by itself, or null when auto-capture is off or nothing is supported. */
export function describeAutoStart(auto: AutoCapture | null | undefined, support: AutoCaptureSupport | null | undefined): string | null {
  if (!auto?.enabled || !autoCaptureSupported(support) || !support) return null;
  const parts: string[] = [];
  if (auto.steamGames && support.steamGames) parts.push("a Steam game");
  if (auto.chosenApps && support.chosenApps && auto.apps.length > 0) {
    const names = auto.apps.map(programName);
    parts.push(names.length <= 2 ? names.join(" or ") : `${names[0]}, ${names[1]} or ${names.length - 2} more`);
  }
  if (auto.fullscreenGames && support.fullscreenGames) parts.push("a full-screen game");
  if (parts.length === 0) return null;
  if (parts.length === 1) return parts[0];
  return `${parts.slice(0, -1).join(", ")} or ${parts[parts.length - 1]}`;
}
