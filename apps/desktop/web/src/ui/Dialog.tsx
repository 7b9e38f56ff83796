// The modal dialog of every dialog in the page: drawn over the page, it takes the focus when it
// opens, keeps Tab inside itself, closes on Escape, the close button or a press on the backdrop
// (none of them while locked), and gives the focus back when it goes away. Only the dialog on top
// of others answers keys; its keys never reach the page.
import { useId, useLayoutEffect, useRef, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./Icon";
import "./dialog.css";

export interface DialogProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  width?: number;
  locked?: boolean;
}

const FOCUSABLE = [
  "button:not(:disabled)",
  "a[href]",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[tabindex]",
].join(",");

/** The elements of a dialog that take the focus, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>("*")].filter((el) => {
    if (!el.matches(FOCUSABLE) || el.getAttribute("tabindex") === "-1") return false;
    if ((el as HTMLButtonElement).disabled) return false;
    return true;
  });
}

// The open dialogs, innermost last: only the last one handles keys.
const stack: symbol[] = [];

export function Dialog({ title, onClose, children, footer, width = 480, locked = false }: DialogProps) {
  const headingId = useId();
  const box = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, locked });
  latest.current = { onClose, locked };

  useLayoutEffect(() => {
    const me = Symbol("dialog");
    stack.push(me);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = box.current;
    if (root) {
      const marked = root.querySelector<HTMLElement>("[data-autofocus]");
      const all = focusableIn(root);
      (marked ?? all[1] ?? all[0])?.focus();
    }

    const onKeyDown = (event: KeyboardEvent) => {
      if (stack[stack.length - 1] !== me) return;
      const dialog = box.current;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        if (!latest.current.locked) latest.current.onClose();
        return;
      }
      if (event.key !== "Tab" || !dialog) return;
      const all = focusableIn(dialog);
      if (all.length === 0) {
        event.preventDefault();
        return;
      }
      const first = all[0];
      const last = all[all.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && dialog.contains(active);
      if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      const at = stack.indexOf(me);
      if (at >= 0) stack.splice(at, 1);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const close = () => {
    if (!latest.current.locked) latest.current.onClose();
  };

  const onBackdropDown = (event: ReactMouseEvent) => {
    if (event.target === event.currentTarget) close();
  };

  return createPortal(
    <div className="modal-backdrop" onMouseDown={onBackdropDown}>
      <div
        ref={box}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        style={{ width }}
        onContextMenu={(event) => {
          event.preventDefault();
          event.stopPropagation();
        }}
      >
        <div className="modal-header">
          <h2 id={headingId}>{title}</h2>
          <button type="button" className="modal-close" aria-label="Close dialog" disabled={locked} onClick={close}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer ? <div className="modal-footer">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
