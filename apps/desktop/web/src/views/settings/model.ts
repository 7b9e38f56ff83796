// The Settings view's rules as plain functions: what counts as an unsaved edit, the option lists
// of the selects, the program lists of the audio and auto-start sections, and the texts that
// differ by platform.
import type { AppSettings, AudioApp, AutoCapture, AutoCaptureSupport, RunningApp, Settings, Tools } from "../../bridge/types";

export const FRAME_RATES = [24, 30, 48, 60, 90, 120] as const;
export const RESOLUTION_CAPS = [2160, 1440, 1080, 900, 720, 480] as const;

/** The settings without their upload targets, which their own sections store at once. */
export function withoutTargets(settings: Settings): Omit<Settings, "targets"> {
  const { targets: _targets, ...rest } = settings;
  return rest;
}

/** The desktop draft with the stored preference map, which the page stores on its own. */
export function withStoredUi(draft: AppSettings, stored: AppSettings): AppSettings {
  return "ui" in stored ? { ...draft, ui: stored.ui } : draft;
}

/** Whether either draft differs from its stored record (JSON text; targets left out). */
export function isDirty(
  draft: Settings | null,
  stored: Settings | null,
  appDraft: AppSettings | null,
  appStored: AppSettings | null,
): boolean {
  if (draft && stored && JSON.stringify(withoutTargets(draft)) !== JSON.stringify(withoutTargets(stored))) return true;
  return !!appDraft && !!appStored && JSON.stringify(appDraft) !== JSON.stringify(appStored);
}

/** The frame rates offered: the fixed list, with an unlisted stored rate added in order. */
export function frameRates(fps: number): number[] {
  const list: number[] = [...FRAME_RATES];
  if (!list.includes(fps)) list.push(fps);
  return list.sort((a, b) => a - b);
}

/** The resolution caps offered ("Native" is null): an unlisted stored height keeps an option of its own. */
export function resolutionCaps(maxHeight: number | null): (number | null)[] {
  const list: number[] = [...RESOLUTION_CAPS];
  if (maxHeight !== null && !list.includes(maxHeight)) list.push(maxHeight);
  return [null, ...list.sort((a, b) => b - a)];
}

/** The tools' H.264 encoders. */
export function h264Encoders(tools: Tools | null): string[] {
  return (tools?.encoders ?? []).filter((e) => e.startsWith("h264_") || e.startsWith("libx264") || e.startsWith("libopenh264"));
}

/** The capture inputs worth showing. */
export function shownInputs(tools: Tools | null): string[] {
  return (tools?.inputs ?? []).filter((i) => ["grab", "avfoundation", "kmsgrab", "lavfi"].some((w) => i.includes(w)));
}

/** The encoder select's options: "auto", the H.264 encoders, then the chosen one when unlisted. */
export function encoderOptions(encoders: string[], chosen: string): string[] {
  const list = ["auto", ...encoders.filter((e) => e !== "auto")];
  if (!list.includes(chosen)) list.push(chosen);
  return list;
}

/** The typed FFmpeg path as stored: null for empty or only spaces, else the text as typed. */
export function ffmpegPathFromText(text: string): string | null {
  return text.trim() === "" ? null : text;
}

const sameProgram = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

/** Whether a program is among the chosen ones (ignoring case). */
export function isChosen(chosen: readonly string[], exe: string): boolean {
  return chosen.some((c) => sameProgram(c, exe));
}

/** The chosen list without every entry equal to the program (ignoring case). */
export function unchoose(chosen: readonly string[], exe: string): string[] {
  return chosen.filter((c) => !sameProgram(c, exe));
}

/** A program's display name from its file name: without a final ".exe". */
export function displayName(exe: string): string {
  return exe.replace(/\.exe$/i, "");
}

/** The programs playing sound, followed by each chosen program the answer lacks. */
export function mergeAudioApps(answer: readonly AudioApp[], chosen: readonly string[]): AudioApp[] {
  const missing = chosen.filter((exe, i) => !answer.some((a) => sameProgram(a.exe, exe)) && chosen.findIndex((c) => sameProgram(c, exe)) === i);
  return [...answer, ...missing.map((exe) => ({ exe, name: displayName(exe), active: false, running: false }))];
}

/** The running programs with the chosen ones it lacks, chosen programs first (order kept within each group). */
export function mergeRunningApps(answer: readonly RunningApp[], chosen: readonly string[]): RunningApp[] {
  const missing = chosen.filter((exe, i) => !answer.some((a) => sameProgram(a.exe, exe)) && chosen.findIndex((c) => sameProgram(c, exe)) === i);
  const all = [...answer, ...missing.map((exe) => ({ exe, name: displayName(exe), running: false }))];
  return [...all.filter((a) => isChosen(chosen, a.exe)), ...all.filter((a) => !isChosen(chosen, a.exe))];
}

/**
 * A typed program name as it is stored, or null when nothing is left. Windows names lose any folder
 * before the last "\" or "/" and get ".exe" unless they end with it; Linux file names have no
 * ".exe" and "\" is an ordinary character there, so only "/" ends a folder and nothing is added.
 */
export function typedProgram(text: string, platform: string): string | null {
  const trimmed = text.trim();
  const cut = platform === "linux" ? trimmed.lastIndexOf("/") : Math.max(trimmed.lastIndexOf("\\"), trimmed.lastIndexOf("/"));
  const name = trimmed.slice(cut + 1).trim();
  if (!name) return null;
  if (platform === "linux" || /\.exe$/i.test(name)) return name;
  return `${name}.exe`;
}

/** The app-list mode of the auto-start section: on, chosen apps on, and supported. */
export function appListMode(auto: AutoCapture, support: AutoCaptureSupport | null): boolean {
  return auto.enabled && auto.chosenApps && !!support?.chosenApps;
}

/** Whether auto-start is on but nothing it could start on is chosen. */
export function nothingChosen(auto: AutoCapture, support: AutoCaptureSupport | null): boolean {
  if (!auto.enabled) return false;
  if (auto.steamGames && support?.steamGames) return false;
  if (auto.fullscreenGames && support?.fullscreenGames) return false;
  if (appListMode(auto, support) && auto.apps.length > 0) return false;
  return true;
}

/** The texts of the view that name the system: Windows' own, and the same sentences elsewhere. */
export function systemTexts(platform: string) {
  const windows = platform === "windows";
  return {
    launchAtLogin: windows ? "Start with Windows" : "Start at login",
    startInTrayHint: windows
      ? "When Zavo starts with Windows, keep the window closed until you open it."
      : "When Zavo starts at login, keep the window closed until you open it.",
    steamMissing: windows ? "Steam is not installed for this Windows user." : "Steam is not installed for this user.",
    windowFallback: windows ? "If Windows will not capture the window on its own" : "If the window cannot be captured on its own",
    singleApps: windows ? "this Windows cannot record single apps" : "this system cannot record single apps",
  };
}

/** Whether the system's own output devices are listed for app and game sound (recorded as loopback or monitor). */
export function listsOutputs(platform: string): boolean {
  return platform !== "macos";
}
