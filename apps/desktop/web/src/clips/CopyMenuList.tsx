// The copy menu's items: the original file, the Zavo link when the clip server is set up, and the
// copy sizes, each noting whether the file fits as it is.
import { createPortal } from "react-dom";
import { formatBytes } from "../lib/format";
import { Spinner } from "../ui/controls";
import { Icon } from "../ui/Icon";
import { MENU_WIDTH } from "./copyMenuPlace";
import { copySizeChoices, fitsAsIs } from "./copySizes";
import type { CopyMenuPopup } from "./useCopyMenuPopup";

export interface CopyMenuServerEntry {
  label: string;
  busy: boolean;
  /** The upload's state while it runs ("Uploading to Zavo… 40%"). */
  progress?: string | null;
  onCopyLink: () => void;
  /** Pressable while busy: the press waits for the running upload and copies its link. */
  waitsForUpload?: boolean;
}

export interface CopyMenuListProps {
  popup: CopyMenuPopup;
  label: string;
  save: boolean;
  sizeBytes?: number | null;
  zavo?: CopyMenuServerEntry | null;
  onPick: (limit: number | null) => void;
}

export function CopyMenuList({ popup, label, save, sizeBytes, zavo, onPick }: CopyMenuListProps) {
  const { place, close } = popup;
  const known = typeof sizeBytes === "number" && sizeBytes > 0;
  const sizes = copySizeChoices();
  return createPortal(
    <div
      ref={popup.menu}
      className="menu copy-menu"
      role="menu"
      aria-label={label}
      style={place ? { top: place.top, left: place.left, width: MENU_WIDTH } : { top: 0, left: 0, width: MENU_WIDTH, visibility: "hidden" }}
      onKeyDown={popup.onMenuKey}
    >
      <button type="button" role="menuitem" className="menu-item" onClick={() => onPick(null)}>
        <Icon name="copy" size={14} />
        <span className="menu-text">{save ? "Save and copy original" : "Copy original"}</span>
        {known ? <span className="menu-note">{formatBytes(sizeBytes)}</span> : null}
      </button>
      {zavo ? (
        <button
          type="button"
          role="menuitem"
          className="menu-item copy-menu-zavo"
          disabled={zavo.busy && !zavo.waitsForUpload}
          onClick={() => {
            close();
            zavo.onCopyLink();
          }}
        >
          {zavo.busy ? <Spinner label="Uploading to Zavo" /> : <Icon name="link" size={14} />}
          <span className="menu-text">{zavo.busy ? zavo.progress || "Uploading…" : zavo.label}</span>
        </button>
      ) : null}
      {sizes.length > 0 ? (
        <>
          <div className="menu-label">{save ? "Save and copy sized for" : "Copy sized for"}</div>
          {sizes.map((size) => (
            <button key={size.id} type="button" role="menuitem" className="menu-item" onClick={() => onPick(size.limit)}>
              <span className="menu-icon-space" />
              <span className="menu-text">{size.label}</span>
              {known ? <span className="menu-note">{fitsAsIs(sizeBytes, size.limit) ? "fits as is" : "shrink"}</span> : null}
            </button>
          ))}
        </>
      ) : null}
    </div>,
    document.body,
  );
}
