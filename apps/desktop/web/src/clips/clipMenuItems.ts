// The items of a clip's context menu (for `openContextMenu`).
import type { LibraryItem } from "../bridge/types";
import { formatBytes } from "../lib/format";
import type { MenuItem } from "../ui/ContextMenu";
import { copySizeChoices, fitsAsIs } from "./copySizes";

export interface ClipMenuServerEntry {
  label: string;
  busy: boolean;
  run: () => void;
  /** Present when the entry offers an upload without copying. */
  upload?: (() => void) | null;
}

export interface ClipMenuActions {
  onOpen: () => void;
  onRename: () => void;
  onCopy: (limit: number | null) => void;
  onExport: () => void;
  onReveal: () => void;
  onDelete?: (() => void) | null;
  zavo?: ClipMenuServerEntry | null;
}

export function clipMenuItems(item: LibraryItem, actions: ClipMenuActions): MenuItem[] {
  const { onOpen, onRename, onCopy, onExport, onReveal, onDelete, zavo } = actions;
  const items: MenuItem[] = [
    { label: "Open", icon: "play", action: onOpen },
    { label: "Rename", icon: "edit", note: "F2", action: onRename },
    "separator",
    { label: "Copy", icon: "copy", note: item.sizeBytes > 0 ? formatBytes(item.sizeBytes) : undefined, action: () => onCopy(null) },
  ];
  const sizes = copySizeChoices();
  if (sizes.length > 0) {
    items.push("Copy sized for");
    for (const size of sizes)
      items.push({ label: size.label, note: fitsAsIs(item.sizeBytes, size.limit) ? "fits as is" : "shrink", action: () => onCopy(size.limit) });
  }
  if (zavo) {
    items.push("separator", { label: zavo.busy ? "Uploading to Zavo…" : zavo.label, icon: "link", disabled: zavo.busy, action: zavo.run });
    if (zavo.upload && !zavo.busy) items.push({ label: "Upload to Zavo", icon: "upload", action: zavo.upload });
  }
  items.push("separator", { label: "Export…", icon: "save", action: onExport }, { label: "Open folder location", icon: "folder", action: onReveal });
  if (onDelete) items.push("separator", { label: "Delete", icon: "trash", note: "Del", danger: true, action: onDelete });
  return items;
}
