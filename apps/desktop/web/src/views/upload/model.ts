// What the upload dialog works out from its form and its targets, apart from the view.
import type { LibraryItem, TargetConfig, UploadMeta, UploadProgress } from "../../bridge/types";
import { formatBytes } from "../../lib/format";

export interface UploadForm {
  title: string;
  description: string;
  gameSlug: string;
  tags: string;
  visibility: "public" | "unlisted";
}

export type Phase = { kind: "form" } | { kind: "uploading" } | { kind: "done"; url: string } | { kind: "error"; message: string };

export const isServer = (target: TargetConfig | undefined) => target?.kind === "hushReels";

/** The target a dialog opens on: the first clip-server target, else the first target, else none. */
export function defaultUploadTarget(targets: TargetConfig[]): string {
  return (targets.find((t) => t.kind === "hushReels") ?? targets[0])?.id ?? "";
}

/** The details sent with an upload, from what the form holds. */
export function uploadMeta(form: UploadForm, item: LibraryItem, server: boolean): UploadMeta {
  const title = form.title.trim();
  const description = form.description.trim();
  return {
    title: title || item.title,
    description: description || null,
    gameSlug: server && form.gameSlug ? form.gameSlug : null,
    tags: form.tags
      .split(",")
      .map((t) => t.trim())
      .filter((t) => t.length > 0),
    visibility: form.visibility,
  };
}

/** The line under the progress bar. */
export function progressText(event: UploadProgress | null, server: boolean): string {
  if (!event) return "Starting…";
  const percent = event.totalBytes > 0 ? (event.uploadedBytes / event.totalBytes) * 100 : 0;
  if (percent >= 100) return server ? "Processing on the server…" : "Finishing…";
  return `${formatBytes(event.uploadedBytes)} of ${formatBytes(event.totalBytes)} · ${Math.floor(percent)}%`;
}
