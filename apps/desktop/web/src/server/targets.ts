// The clip-server upload target: the default one, finding it in the settings, and the last upload
// of an item to a target.
import type { LibraryItem, ServerTarget, Settings, UploadRecord } from "../bridge/types";

/** The address as it is stored: trimmed, without trailing "/". */
export function normalizeAddress(text: string): string {
  return text.trim().replace(/\/+$/, "");
}

/**
 * The default clip-server address, set when the page is built (the desktop build's
 * ZAVO_DEFAULT_SERVER_URL); empty when the build names none. Without one the page adds no server
 * target by itself and so asks no server anything until the user sets one up.
 */
export function defaultServerUrl(): string {
  const built: unknown = import.meta.env.VITE_ZAVO_SERVER_URL;
  return typeof built === "string" ? normalizeAddress(built) : "";
}

/** The clip-server target the page adds, at the given address. */
export function serverTargetAt(baseUrl: string): ServerTarget {
  return { kind: "hushReels", id: "zavo", label: "Zavo", baseUrl };
}

/** The default clip-server target, or none when the build has no default address. */
export function defaultServerTarget(): ServerTarget | undefined {
  const address = defaultServerUrl();
  return address ? serverTargetAt(address) : undefined;
}

/** The first clip-server target of the settings, or none. */
export function serverTargetOf(settings: Settings | null | undefined): ServerTarget | undefined {
  return settings?.targets.find((t): t is ServerTarget => t.kind === "hushReels");
}

/** The item's last upload record for the target, or none. */
export function lastUploadTo(item: LibraryItem, targetId: string): UploadRecord | undefined {
  const uploads = item.uploads ?? [];
  for (let i = uploads.length - 1; i >= 0; i -= 1) if (uploads[i].target === targetId) return uploads[i];
  return undefined;
}
