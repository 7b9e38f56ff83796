// How to install FFmpeg by hand, per operating system, and the texts of the installer's progress.
import type { InstallProgress } from "../../bridge/types";
import { formatBytes } from "../../lib/format";

export type System = "windows" | "macos" | "linux";

export interface ManualStep {
  note: string;
  command: string;
}

export const manualFfmpegSteps: Record<System, { label: string; steps: ManualStep[] }> = {
  windows: {
    label: "Windows",
    steps: [
      { note: "In PowerShell or Windows Terminal:", command: "winget install --id Gyan.FFmpeg -e" },
      { note: "Then restart Zavo so it sees the updated PATH, or choose ffmpeg.exe below.", command: "" },
    ],
  },
  macos: {
    label: "macOS",
    steps: [
      { note: "With Homebrew:", command: "brew install ffmpeg" },
      { note: "For system audio, also install a loopback device such as BlackHole:", command: "brew install blackhole-2ch" },
    ],
  },
  linux: {
    label: "Linux",
    steps: [
      { note: "Debian / Ubuntu:", command: "sudo apt install ffmpeg" },
      { note: "Fedora (RPM Fusion):", command: "sudo dnf install ffmpeg" },
      { note: "Arch:", command: "sudo pacman -S ffmpeg" },
    ],
  },
};

export const SYSTEMS: System[] = ["windows", "macos", "linux"];

export function asSystem(word: string): System {
  return word === "windows" || word === "macos" ? word : "linux";
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The state line under the progress card's heading. */
export function installStateText(progress: InstallProgress | null): string {
  switch (progress?.phase) {
    case "verifying":
      return "Verifying download…";
    case "extracting":
      return "Unpacking…";
    case "done":
      return "Finishing…";
  }
  const total = num(progress?.totalBytes);
  if (progress?.phase === "downloading" && total > 0) return `Downloading… ${formatBytes(num(progress.receivedBytes))} / ${formatBytes(total)}`;
  return "Downloading…";
}

/** The progress bar's value from 0 to 100: empty before the first report, full once a later phase is reported. */
export function installBarValue(progress: InstallProgress | null): number {
  if (!progress) return 0;
  if (progress.phase === "downloading") {
    const total = num(progress.totalBytes);
    return total > 0 ? (num(progress.receivedBytes) / total) * 100 : 0;
  }
  return 100;
}
