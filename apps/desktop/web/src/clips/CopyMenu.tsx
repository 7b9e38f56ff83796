// The copy buttons of a clip with their menu: the file as it is, shrunk to one of the copy sizes,
// or as a link on the clip server. Variants: "card" (an icon button), "save" (the save deck's
// "Save & copy") and "detail" (a "Copy" button).
import { Spinner } from "../ui/controls";
import { Icon } from "../ui/Icon";
import { CopyMenuList, type CopyMenuServerEntry } from "./CopyMenuList";
import { useCopyMenuPopup } from "./useCopyMenuPopup";
import "./clips.css";

export type { CopyMenuServerEntry } from "./CopyMenuList";
export { MENU_GAP, MENU_MARGIN, MENU_WIDTH, UNMEASURED_HEIGHT, placeCopyMenu, type AnchorBox } from "./copyMenuPlace";

export interface CopyMenuProps {
  sizeBytes?: number | null;
  title?: string;
  variant?: "card" | "save" | "detail";
  disabled?: boolean;
  onCopy: (limit: number | null) => void;
  zavo?: CopyMenuServerEntry | null;
}

/** The more button's tooltip: the upload's state while one runs, else what the menu offers. */
function moreTitleOf(save: boolean, zavo: CopyMenuServerEntry | null | undefined): string {
  if (zavo?.busy && zavo.progress) return zavo.progress;
  if (zavo) return save ? "Save and copy at a smaller size or as a Zavo link" : "Copy at a smaller size or as a Zavo link";
  return save ? "Save and copy at a smaller size" : "Copy at a smaller size";
}

export function CopyMenu({ sizeBytes, title = "", variant = "detail", disabled, onCopy, zavo }: CopyMenuProps) {
  const popup = useCopyMenuPopup();
  const { open, close } = popup;
  const save = variant === "save";

  const pick = (limit: number | null) => {
    close();
    onCopy(limit);
  };

  const moreLabel = variant === "card" ? `Copy ${title} at a smaller size` : save ? "Save and copy at a smaller size" : "Copy at a smaller size";

  return (
    <div ref={popup.anchor} className={`copy-menu-anchor is-${variant}`}>
      {variant === "card" ? (
        <button
          type="button"
          className="btn btn-secondary btn-small copy-main"
          title="Copy to clipboard"
          aria-label={`Copy ${title} to clipboard`}
          disabled={disabled}
          onClick={() => onCopy(null)}
        >
          <Icon name="copy" size={15} />
        </button>
      ) : (
        <button
          type="button"
          className={save ? "btn btn-secondary copy-main" : "btn btn-secondary btn-small copy-main"}
          title={save ? "Save the clip and copy the file to the clipboard" : "Copy the file to the clipboard"}
          disabled={disabled}
          onClick={() => onCopy(null)}
        >
          <Icon name="copy" size={14} />
          {save ? " Save & copy" : " Copy"}
        </button>
      )}
      <button
        type="button"
        className="btn btn-secondary btn-small copy-more"
        aria-label={moreLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        title={moreTitleOf(save, zavo)}
        disabled={disabled}
        onClick={popup.toggle}
      >
        {zavo?.busy ? <Spinner label="Uploading to Zavo" /> : <Icon name="chevron" size={13} className="copy-chevron" />}
      </button>
      {open ? <CopyMenuList popup={popup} label={moreLabel} save={save} sizeBytes={sizeBytes} zavo={zavo} onPick={pick} /> : null}
    </div>
  );
}
