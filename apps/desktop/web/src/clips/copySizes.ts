// The named size limits a clip can be copied at, kept as the page preference "copySizes": a JSON
// list of {name, mb}. A missing or unreadable preference means the default list.

export interface CopySize {
  name: string;
  mb: number;
}

export const DEFAULT_COPY_SIZES: readonly CopySize[] = [
  { name: "Discord", mb: 10 },
  { name: "Nitro Basic", mb: 50 },
  { name: "Nitro", mb: 500 },
  { name: "WhatsApp", mb: 16 },
];

export const MAX_COPY_SIZES = 12;
export const COPY_SIZE_NAME_MAX = 40;
export const COPY_SIZE_MB_MIN = 1;
export const COPY_SIZE_MB_MAX = 100000;

/** The stored list: entries with a text name and a finite size above 0, names cut, sizes rounded and held to range. */
export function parseCopySizes(text: string | null | undefined): CopySize[] {
  if (text === null || text === undefined) return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  }
  if (!Array.isArray(parsed)) return DEFAULT_COPY_SIZES.map((s) => ({ ...s }));
  const out: CopySize[] = [];
  for (const entry of parsed) {
    if (typeof entry !== "object" || entry === null) continue;
    const { name, mb } = entry as { name?: unknown; mb?: unknown };
    if (typeof name !== "string" || typeof mb !== "number" || !Number.isFinite(mb) || mb <= 0) continue;
    out.push({
      name: name.slice(0, COPY_SIZE_NAME_MAX),
      mb: Math.min(COPY_SIZE_MB_MAX, Math.max(COPY_SIZE_MB_MIN, Math.round(mb))),
    });
    if (out.length === MAX_COPY_SIZES) break;
  }
  return out;
}
