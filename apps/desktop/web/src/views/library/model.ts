// The rules of the Library view that need no component: the kind filter and the search, the files
// an import takes, the grid's arrow keys, the trim points and the removal of a shared link.
import type { LibraryItem, Settings, UploadRecord } from "../../bridge/types";

export type KindFilter = "all" | "clip" | "recording" | "import";

export const KIND_FILTERS: readonly KindFilter[] = ["all", "clip", "recording", "import"];

export const KIND_LABEL: Record<LibraryItem["kind"], string> = { clip: "Clip", recording: "Recording", import: "Import" };

/** The stored filter as the view uses it: any unknown word is "all". */
export function readFilter(stored: string | null | undefined): KindFilter {
  return (KIND_FILTERS as readonly string[]).includes(stored ?? "") ? (stored as KindFilter) : "all";
}

/** The items that pass the kind filter and contain the search text in their title, in list order. */
export function shownItems(items: LibraryItem[], filter: KindFilter, search: string): LibraryItem[] {
  const needle = search.trim().toLowerCase();
  // nothing to narrow: the list itself (no copy of a long one)
  if (filter === "all" && needle === "") return items;
  return items.filter((item) => (filter === "all" || item.kind === filter) && (needle === "" || item.title.toLowerCase().includes(needle)));
}

export interface Counts {
  all: number;
  clip: number;
  recording: number;
  import: number;
  bytes: number;
}

export function countItems(items: LibraryItem[]): Counts {
  const counts: Counts = { all: items.length, clip: 0, recording: 0, import: 0, bytes: 0 };
  for (const item of items) {
    counts[item.kind] += 1;
    counts.bytes += item.sizeBytes;
  }
  return counts;
}

export const IMPORT_EXTENSIONS = ["mp4", "mov", "mkv", "webm", "m4v", "avi", "ts"];

/** The text after the last "." of a path, lower-cased; none without a dot. */
export function extensionOf(path: string): string | null {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? null : path.slice(dot + 1).toLowerCase();
}

export function importable(paths: string[]): string[] {
  return paths.filter((path) => IMPORT_EXTENSIONS.includes(extensionOf(path) ?? ""));
}

/** The card an arrow key moves to from `index` in a grid of `columns`, or null for other keys. */
export function gridTarget(key: string, index: number, count: number, columns: number): number | null {
  const across = Number.isFinite(columns) && columns >= 1 ? Math.floor(columns) : 1;
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: across, ArrowUp: -across }[key];
  if (step === undefined) return null;
  return Math.min(count - 1, Math.max(0, index + step));
}

/** The shortest range a trim keeps. */
export const MIN_TRIM = 0.2;

const round = (t: number) => Math.round(t * 1e6) / 1e6;

/** "Set in": the start moves to the playhead, at least the shortest range before the end. */
export function setIn(playhead: number, end: number): number {
  return round(Math.min(playhead, end - MIN_TRIM));
}

/** "Set out": the end moves to the playhead, at least the shortest range after the start. */
export function setOut(playhead: number, start: number): number {
  return round(Math.max(playhead, start + MIN_TRIM));
}

/** The trim end once the player knows the file's duration: kept only when it lies within it. */
export function endForDuration(end: number, duration: number): number {
  return end > 0 && end <= duration ? end : duration;
}

/** Title rule of a rename: the trimmed draft, or none when empty or unchanged. */
export function renameTo(draft: string, title: string): string | null {
  const wanted = draft.trim();
  return wanted === "" || wanted === title ? null : wanted;
}

export interface Removal {
  /** The button's title and label; none when the link cannot be removed here. */
  button: "Remove from Zavo" | "Forget this link";
  heading: string;
  text: string;
  confirm: string;
  done: string;
}

/**
 * What removing a shared link does. Only a record with a server id whose target is a clip-server
 * target of these settings is deleted on the server; every other record is only dropped from the
 * list, and the dialog says so. S3 links cannot be removed here.
 */
export function removalOf(record: UploadRecord, settings: Settings | null | undefined): Removal | null {
  const target = settings?.targets.find((t) => t.id === record.target);
  if (target?.kind === "s3") return null;
  if (record.remoteId && target?.kind === "hushReels")
    return {
      button: "Remove from Zavo",
      heading: "Remove from Zavo?",
      text: "The clip is deleted from the server and the link stops working. The file on this PC stays.",
      confirm: " Remove",
      done: "Removed from Zavo",
    };
  return {
    button: "Forget this link",
    heading: "Forget this link?",
    text: record.remoteId
      ? "Its upload target is no longer set up here, so the clip stays online; the link is removed from this list."
      : "The server did not give this clip's id, so it stays online; the link is removed from this list.",
    confirm: " Forget",
    done: "Link forgotten",
  };
}

/** The label of a record's target: the settings' label, else the target id. */
export function targetLabel(record: UploadRecord, settings: Settings | null | undefined): string {
  return settings?.targets.find((t) => t.id === record.target)?.label ?? record.target;
}

/** The newest item that is not an import, by its creation text; the first in list order on a tie. */
export function newestSaved(items: LibraryItem[]): LibraryItem | null {
  let best: LibraryItem | null = null;
  for (const item of items) if (item.kind !== "import" && (!best || item.createdAt > best.createdAt)) best = item;
  return best;
}

export type CloseMode = "review" | "stop" | "keep";

export function closeModeOf(auto: { stopWhenClosed: boolean; reviewWhenClosed?: boolean }): CloseMode {
  if (auto.stopWhenClosed && auto.reviewWhenClosed) return "review";
  return auto.stopWhenClosed ? "stop" : "keep";
}

/** The fields a close mode writes: `reviewWhenClosed` only when the settings have it. */
export function closeModeFields(mode: CloseMode, hasReview: boolean): { stopWhenClosed: boolean; reviewWhenClosed?: boolean } {
  return hasReview ? { stopWhenClosed: mode !== "keep", reviewWhenClosed: mode === "review" } : { stopWhenClosed: mode !== "keep" };
}
