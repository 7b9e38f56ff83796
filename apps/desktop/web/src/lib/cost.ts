// What the chosen capture settings cost: a fixed model of the H.264 bitrate gives the buffer's
// size, the memory and processor the capture takes and the size of an hour of recording; with the
// machine's free memory and disk space it decides where an "auto" buffer is kept and when to warn.
import type { BufferRoom, Display, Settings } from "../bridge/types";
import { formatBytes, roundHalfUp } from "./format";

export const BASE_RATE = { low: 4.7, medium: 8.4, high: 13.5 } as const;
export const REFERENCE_PIXELS = 2073600;
export const SOUND_TRACK_BITS = 160000;
export const DEFAULT_CORES = 8;
export const MEGAPIXEL_THRESHOLD = 2.07;
export const DEFAULT_AUTO_LIMIT = 536870912;
export const FREE_MEMORY_SHARE = 0.6;

export interface CostEstimate {
  bitsPerSecond: number;
  bufferBytes: number;
  bufferBytesLow: number;
  bufferBytesHigh: number;
  hourBytes: number;
  memoryBytes: number;
  hardware: boolean;
  load: string;
}

export type CostSettings = Pick<Settings, "quality" | "fps" | "maxHeight" | "systemAudio" | "microphone" | "encoder" | "bufferSeconds">;

function reportedCores(): number {
  const n = typeof navigator === "undefined" ? 0 : navigator.hardwareConcurrency;
  return typeof n === "number" && n > 0 ? n : DEFAULT_CORES;
}

/** Software encoders run on the processor; every other name, and none, on the graphics card. */
export function isSoftwareEncoder(name: string): boolean {
  return name.startsWith("lib") || name === "mpeg4";
}

export function estimateCost(
  settings: CostSettings,
  display: Pick<Display, "width" | "height"> | null | undefined,
  encoderInUse: string | null | undefined,
  cores: number = reportedCores(),
): CostEstimate {
  const H0 = display?.height || 1080;
  const W0 = display?.width || 1920;
  const h = settings.maxHeight ? Math.min(settings.maxHeight, H0) : H0;
  const w = roundHalfUp((W0 * h) / H0);
  const s = (w * h) / REFERENCE_PIXELS;
  const fpsRatio = settings.fps / 60;
  const tracks = (settings.systemAudio ? 1 : 0) + (settings.microphone ? 1 : 0);
  const base = BASE_RATE[settings.quality] ?? BASE_RATE.medium;
  const bitsPerSecond = base * 1_000_000 * s ** 0.75 * fpsRatio ** 0.6 + SOUND_TRACK_BITS * tracks;
  const r = bitsPerSecond / 8;
  const bufferBytes = r * settings.bufferSeconds;

  const name = encoderInUse || (settings.encoder && settings.encoder !== "auto" ? settings.encoder : null);
  const hardware = !name || !isSoftwareEncoder(name);
  const m = Math.max(0, (w * h) / 1_000_000 - MEGAPIXEL_THRESHOLD);
  const percent = (x: number) => Math.min(100, (x / cores) * 100);

  let memoryBytes: number;
  let load: string;
  if (hardware) {
    memoryBytes = (190 + 15 * m) * 1_000_000;
    const L = 0.27 + 0.03 * m;
    const low = Math.max(1, roundHalfUp(percent(L)));
    const high = Math.max(2, roundHalfUp(percent(1.7 * L)));
    load = `Encoded on the graphics card${name ? "" : " when available"} · about ${low}–${high}% CPU`;
  } else {
    memoryBytes = (480 + 130 * m) * 1_000_000;
    const G = 1.4 * s * fpsRatio ** 0.9;
    const p = Math.max(3, roundHalfUp(percent(G)));
    load = `Software encoding · about ${p}% CPU (${roundHalfUp(G, 1).toFixed(1)} cores) in a game`;
  }

  return {
    bitsPerSecond,
    bufferBytes,
    bufferBytesLow: 0.3 * bufferBytes,
    bufferBytesHigh: 2.2 * bufferBytes,
    hourBytes: r * 3600,
    memoryBytes,
    hardware,
    load,
  };
}

export interface BufferAdvice {
  where: "memory" | "disk";
  warning: string | null;
}

export function adviseBufferRoom(
  storage: string | null | undefined,
  typicalBytes: number,
  highBytes: number,
  room: BufferRoom | null | undefined,
): BufferAdvice {
  let where: "memory" | "disk";
  if (storage === "memory") where = "memory";
  else if (storage === "auto") where = highBytes <= (room?.autoMemoryBytes ?? DEFAULT_AUTO_LIMIT) ? "memory" : "disk";
  else where = "disk";

  if (!room) return { where, warning: null };
  if (where === "memory") {
    if (highBytes > room.memoryCap)
      return {
        where,
        warning: `In memory this buffer can need ${formatBytes(highBytes)}, more than the ${formatBytes(room.memoryCap)} Zavo lets it use (half of this PC's memory). Past that it holds less time than set. Keep long buffers on disk.`,
      };
    if (room.memoryAvailable !== null && typicalBytes > FREE_MEMORY_SHARE * room.memoryAvailable)
      return {
        where,
        warning: `In memory this buffer takes about ${formatBytes(typicalBytes)} and only ${formatBytes(room.memoryAvailable)} of memory is free right now. The system would start swapping to disk; shorten it or keep it on disk.`,
      };
    return { where, warning: null };
  }
  if (room.diskFree !== null && highBytes > room.diskFree)
    return {
      where,
      warning: `On disk this buffer can grow to ${formatBytes(highBytes)} and only ${formatBytes(room.diskFree)} is free on its drive. If the disk fills up, capture stops.`,
    };
  return { where, warning: null };
}
