// The clip-server upload target: the default one, finding it in the settings, and the last upload
// of an item to a target.
import type { LibraryItem, ServerTarget, Settings, UploadRecord } from "../bridge/types";

/** The default clip-server address, a build setting. */
export const DEFAULT_SERVER_URL: string =
  (import.meta.env?.VITE_ZAVO_SERVER_URL as string | undefined) ?? "https://zavo.app";

export const defaultServerTarget: ServerTarget = {
  kind: "hushReels",
  id: "zavo",
  label: "Zavo",
  baseUrl: DEFAULT_SERVER_URL,
};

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
