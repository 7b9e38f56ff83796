// The sizes the export dialog offers, the one it opens on, and the phases it goes through.
import type { ExportResult } from "../bridge/types";
import { copySizeChoices, fitsAsIs, MB } from "./copySizes";

export interface ExportChoice {
  id: string;
  label: string;
  note: string;
  limit: number | null;
}

export const CUSTOM_MB_MAX = 4000;
/** Below this a shrunk copy comes out blurry. */
export const BLURRY_BITS_PER_SECOND = 150_000;

/** "Original", each copy size as label and note, and "Custom size". */
export function exportChoices(): ExportChoice[] {
  const sizes = copySizeChoices().map((size) => {
    const cut = size.label.lastIndexOf(" · ");
    return { id: size.id, label: cut >= 0 ? size.label.slice(0, cut) : size.label, note: cut >= 0 ? size.label.slice(cut + 3) : "", limit: size.limit };
  });
  return [{ id: "original", label: "Original", note: "No re-encode", limit: null }, ...sizes, { id: "custom", label: "Custom size", note: "Fit under", limit: null }];
}

/** The choice a dialog opens on: the smallest copy size the file does not fit, else "Original". */
export function preselectedChoice(choices: ExportChoice[], sizeBytes: number): string {
  const sized = choices.filter((c) => c.id.startsWith("size-") && c.limit !== null);
  if (sized.length === 0) return "original";
  const smallest = sized.reduce((a, b) => ((b.limit as number) < (a.limit as number) ? b : a));
  return fitsAsIs(sizeBytes, smallest.limit as number) ? "original" : smallest.id;
}

/** The custom size a dialog opens with: half the file in whole MB, within 1..25. */
export function startingCustomMb(sizeBytes: number): number {
  return Math.min(25, Math.max(1, Math.floor(sizeBytes / MB / 2)));
}

export type ExportPhase = { kind: "form"; error: string | null } | { kind: "working"; shrinking: boolean } | { kind: "done"; copied: boolean; result: ExportResult | null; path: string | null };
