// The copy buttons of a clip with their menu: the file as it is, shrunk to one of the copy sizes,
// or as a link on the clip server. Variants: "card" (an icon button), "save" (the save deck's
// "Save & copy") and "detail" (a "Copy" button).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { formatBytes } from "../lib/format";
import { Spinner } from "../ui/controls";
import { Icon } from "../ui/Icon";
import { copySizeChoices, fitsAsIs } from "./copySizes";
import "./clips.css";

export const MENU_WIDTH = 232;
export const MENU_GAP = 4;
export const MENU_MARGIN = 8;
export const UNMEASURED_HEIGHT = 150;

export interface CopyMenuServerEntry {
  label: string;
  busy: boolean;
  /** The upload's state while it runs ("Uploading to Zavo… 40%"). */
  progress?: string | null;
  onCopyLink: () => void;
}

export interface CopyMenuProps {
  sizeBytes?: number | null;
  title?: string;
  variant?: "card" | "save" | "detail";
  disabled?: boolean;
  onCopy: (limit: number | null) => void;
  zavo?: CopyMenuServerEntry | null;
}

export interface AnchorBox {
  top: number;
  bottom: number;
  right: number;
}

/** Where the menu goes: below the anchor, or above when it would pass the bottom; right-aligned. */
export function placeCopyMenu(anchor: AnchorBox, height: number, viewport: { width: number; height: number }) {
  const below = anchor.bottom + MENU_GAP;
  const top = below + height > viewport.height ? anchor.top - MENU_GAP - height : below;
  const left = Math.max(MENU_MARGIN, Math.min(anchor.right - MENU_WIDTH, viewport.width - MENU_WIDTH - MENU_MARGIN));
  return { top, left };
}

export function CopyMenu({ sizeBytes, title = "", variant = "detail", disabled, onCopy, zavo }: CopyMenuProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const save = variant === "save";
  const known = typeof sizeBytes === "number" && sizeBytes > 0;

  const close = useCallback(() => {
    setOpen(false);
    setPlace(null);
  }, []);

  // placed once drawn (hidden until then), with its measured height when the layout gives one
  useLayoutEffect(() => {
    if (!open || !anchor.current) return;
    const height = menu.current?.offsetHeight || UNMEASURED_HEIGHT;
    setPlace(placeCopyMenu(anchor.current.getBoundingClientRect(), height, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);

  const placed = place !== null;
  useEffect(() => {
    if (placed) menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [placed]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (menu.current?.contains(target) || anchor.current?.contains(target)) return;
      close();
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      close();
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [open, close]);

  const onMenuKey = (event: KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const buttons = [...(menu.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    buttons[(at + step + buttons.length) % buttons.length].focus();
  };

  const pick = (limit: number | null) => {
    close();
    onCopy(limit);
  };

  const sizes = open ? copySizeChoices() : [];
  const moreLabel = variant === "card" ? `Copy ${title} at a smaller size` : save ? "Save and copy at a smaller size" : "Copy at a smaller size";
  const moreTitle =
    zavo?.busy && zavo.progress
      ? zavo.progress
      : zavo
        ? save
          ? "Save and copy at a smaller size or as a Zavo link"
          : "Copy at a smaller size or as a Zavo link"
        : save
          ? "Save and copy at a smaller size"
          : "Copy at a smaller size";

  return (
    <div ref={anchor} className={`copy-menu-anchor is-${variant}`}>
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
        title={moreTitle}
        disabled={disabled}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {zavo?.busy ? <Spinner label="Uploading to Zavo" /> : <Icon name="chevron" size={13} className="copy-chevron" />}
      </button>
      {open
        ? createPortal(
            <div
              ref={menu}
              className="menu copy-menu"
              role="menu"
              aria-label={moreLabel}
              style={place ? { top: place.top, left: place.left, width: MENU_WIDTH } : { top: 0, left: 0, width: MENU_WIDTH, visibility: "hidden" }}
              onKeyDown={onMenuKey}
            >
              <button type="button" role="menuitem" className="menu-item" onClick={() => pick(null)}>
                <Icon name="copy" size={14} />
                <span className="menu-text">{save ? "Save and copy original" : "Copy original"}</span>
                {known ? <span className="menu-note">{formatBytes(sizeBytes)}</span> : null}
              </button>
              {zavo ? (
                <button
                  type="button"
                  role="menuitem"
                  className="menu-item copy-menu-zavo"
                  disabled={zavo.busy}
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
                    <button key={size.id} type="button" role="menuitem" className="menu-item" onClick={() => pick(size.limit)}>
                      <span className="menu-icon-space" />
                      <span className="menu-text">{size.label}</span>
                      {known ? <span className="menu-note">{fitsAsIs(sizeBytes, size.limit) ? "fits as is" : "shrink"}</span> : null}
                    </button>
                  ))}
                </>
              ) : null}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
