// Vuvido's "save, then copy" menu beside the save button. It saves the selection as one clip
// through `save` and then copies that clip: the file at a size, or the clip's Zavo link, reporting
// what it is doing through `onNote` for the panel's status line. Until the copy menu and its
// copying hooks are part of the page, it stands as a menu button that cannot be opened.
import type { LibraryItem } from "../../../bridge/types";
import { Icon } from "../../../ui/Icon";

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

export function SaveCopyMenu(_props: SaveCopyMenuProps) {
  return (
    <button type="button" className="btn btn-secondary review-copy" disabled>
      <Icon name="copy" size={15} /> Save &amp; copy
    </button>
  );
}
