// Vuvido's "save, then copy" menu beside the save button. It saves the selection as one clip
// through `save` and then copies that clip: the file at a size, or the clip's Zavo link, reporting
// what it is doing through `onNote` for the panel's status line.
import { useEffect } from "react";
import type { LibraryItem } from "../../../bridge/types";
import { CopyMenu, uploadProgressText, useClipCopy, useServerLink } from "../../../clips";

// Stands in for "no clip yet" so the link hook can always be called.
const NONE: LibraryItem = {
  id: "",
  kind: "clip",
  title: "",
  path: "",
  createdAt: "",
  durationSeconds: null,
  sizeBytes: 0,
  width: 0,
  height: 0,
  hasAudio: false,
  thumbnail: null,
  uploads: [],
};

export interface SaveCopyMenuProps {
  /** Saving is not possible now, or "a video each" is chosen. */
  disabled: boolean;
  /** The title the clip will carry. */
  title: string;
  /**
   * Saves the selection as one clip and then runs `after` on it while the panel still shows it
   * saving (the copy at a size is awaited there; the link copy is started there and not awaited).
   * Resolves to the saved item, or null when nothing was saved; failures show in the panel's status.
   */
  save: (after?: (item: LibraryItem) => Promise<void> | void) => Promise<LibraryItem | null>;
  /** The newest clip saved in this panel, whose upload the status line follows. */
  newest: LibraryItem | null;
  /** The panel's status line while a copy or an upload runs (null when none runs). */
  onNote: (text: string | null) => void;
}

export function SaveCopyMenu({ disabled, title, save, newest, onNote }: SaveCopyMenuProps) {
  const { copying, copyFile } = useClipCopy();
  const server = useServerLink(newest ?? NONE);
  const upload = newest ? server.upload : undefined;
  const note = copying
    ? ` Saved — shrinking a copy for the clipboard… ${Math.round(copying.fraction * 100)}%`
    : upload
      ? uploadProgressText(upload)
      : null;
  useEffect(() => onNote(note), [note, onNote]);
  return (
    <CopyMenu
      variant="save"
      title={title}
      disabled={disabled}
      onCopy={(limit) => void save((item) => copyFile(item, limit))}
      zavo={
        server.available
          ? {
              label: "Save & copy Zavo link",
              busy: server.busy,
              progress: upload ? uploadProgressText(upload) : null,
              onCopyLink: () =>
                void save((item) => {
                  void server.copyLink(item);
                }),
            }
          : null
      }
    />
  );
}
