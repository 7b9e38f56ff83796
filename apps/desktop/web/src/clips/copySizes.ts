// The named size limits a clip can be copied at ('Discord 10 MB' and so on), kept as the page
// preference "copySizes", with the rule that says whether a file fits one as it is.
import { roundHalfUp } from "../lib/format";
import { readPref, PREF } from "../lib/prefs";

export interface CopySize {
  name: string;
  mb: number;
}

export interface CopySizeChoice {
  id: string;
  label: string;
  limit: number;
}

export const DEFAULT_COPY_SIZES: CopySize[] = [
  { name: "Discord", mb: 10 },
  { name: "Nitro Basic", mb: 50 },
  { name: "Nitro", mb: 500 },
  { name: "WhatsApp", mb: 16 },
];

export const MAX_COPY_SIZES = 12;
export const COPY_SIZE_NAME_LENGTH = 40;
export const COPY_SIZE_NAME_MAX = COPY_SIZE_NAME_LENGTH;
export const COPY_SIZE_MB_MIN = 1;
export const COPY_SIZE_MB_MAX = 100_000;
export const MB = 1_000_000;
const FIT_SHARE = 0.97;

/** The valid entries of a stored list; the defaults when the text is missing, not JSON or not a list. */
export function parseCopySizes(text: string | null | undefined): CopySize[] {
  const defaults = () => DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  if (typeof text !== "string") return defaults();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return defaults();
  }
  if (!Array.isArray(parsed)) return defaults();
  const out: CopySize[] = [];
  for (const entry of parsed) {
    if (typeof entry !== "object" || entry === null) continue;
    const { name, mb } = entry as { name?: unknown; mb?: unknown };
    if (typeof name !== "string" || typeof mb !== "number" || !Number.isFinite(mb) || mb <= 0) continue;
    out.push({ name: name.slice(0, COPY_SIZE_NAME_LENGTH), mb: Math.min(COPY_SIZE_MB_MAX, Math.max(COPY_SIZE_MB_MIN, Math.round(mb))) });
    if (out.length === MAX_COPY_SIZES) break;
  }
  return out;
}

/** "{mb/1000} GB" for whole thousands of MB, else "{mb} MB". */
export function copySizeText(mb: number): string {
  return mb >= 1000 && mb % 1000 === 0 ? `${mb / 1000} GB` : `${mb} MB`;
}

/** The sizes offered for copies, from the stored list (or the one given), without blank names. */
export function copySizeChoices(sizes: CopySize[] = parseCopySizes(readPref(PREF.copySizes))): CopySizeChoice[] {
  return sizes
    .filter((s) => s.name.trim() !== "")
    .map((s, n) => ({ id: `size-${n}`, label: `${s.name.trim()} · ${copySizeText(s.mb)}`, limit: s.mb * MB }));
}

/** A file fits a limit when it takes at most 97 % of it. */
export function fitsAsIs(sizeBytes: number, limit: number): boolean {
  return sizeBytes <= FIT_SHARE * limit;
}

/** The size a copy that does not fit is re-encoded to. */
export function copyTargetBytes(limit: number): number {
  return Math.floor(FIT_SHARE * limit);
}

/** The export target for a file and a limit: none without a limit or when it fits. */
export function targetFor(sizeBytes: number, limit: number | null | undefined): number | null {
  if (limit === null || limit === undefined || fitsAsIs(sizeBytes, limit)) return null;
  return copyTargetBytes(limit);
}

// Characters that file names cannot hold on some systems the file may travel to.
const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;

/** A file name for a copy: the title made safe ("clip" when nothing is left), the note and ".mp4". */
export function exportFileName(title: string, note: string): string {
  const base = title.replace(UNSAFE, " ").replace(/\s+/g, " ").trim() || "clip";
  return `${base}${note}.mp4`;
}

/** Bits per second of a byte count over a duration: "{x.y} Mbps" or "{n} kbps". */
export function formatBitrate(bytes: number, seconds: number): string {
  const k = (bytes * 8) / Math.max(1, seconds) / 1000;
  return k >= 1000 ? `${roundHalfUp(k / 1000, 1).toFixed(1)} Mbps` : `${roundHalfUp(k)} kbps`;
}
