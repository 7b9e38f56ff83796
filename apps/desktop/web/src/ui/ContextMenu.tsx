// The page's own context menu. The web view's menu is suppressed everywhere; text fields get
// Cut, Copy, Paste and Select all; components open their own items with `openContextMenu`.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { Icon } from "./Icon";

export interface MenuEntry {
  label: string;
  icon?: string;
  note?: string;
  danger?: boolean;
  disabled?: boolean;
  action: () => void;
}

export type MenuItem = "separator" | string | MenuEntry;

interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

let menu: MenuState | null = null;
const listeners = new Set<(m: MenuState | null) => void>();

function setMenu(next: MenuState | null): void {
  menu = next;
  for (const listener of [...listeners]) listener(menu);
}

export function closeContextMenu(): void {
  if (menu) setMenu(null);
}

type PointerLike = Pick<MouseEvent, "clientX" | "clientY" | "preventDefault" | "stopPropagation">;

/** Opens the page's context menu at the pointer with the given items. */
export function openContextMenu(event: PointerLike | ReactMouseEvent, items: MenuItem[]): void {
  event.preventDefault();
  event.stopPropagation();
  setMenu({ x: event.clientX, y: event.clientY, items });
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

const TEXT_TYPES = new Set(["text", "search", "url", "email", "number", "password"]);

export function isTextField(target: EventTarget | null): target is TextField {
  if (target instanceof HTMLTextAreaElement) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  const type = target.getAttribute("type");
  return type === null || type === "" || TEXT_TYPES.has(type.toLowerCase());
}

function selectionOf(field: TextField): [number, number] {
  try {
    return [field.selectionStart ?? 0, field.selectionEnd ?? 0];
  } catch {
    // number inputs have no selection range
    const text = window.getSelection()?.toString() ?? "";
    return text ? [0, text.length] : [0, 0];
  }
}

function insertText(field: TextField, text: string): void {
  field.focus();
  if (typeof document.execCommand === "function" && document.execCommand("insertText", false, text)) return;
  const [start, end] = selectionOf(field);
  field.setRangeText(text, start, end, "end");
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

/** The items of a text field's menu. */
export function textFieldMenuItems(field: TextField): MenuItem[] {
  const [start, end] = selectionOf(field);
  const hasSelection = end > start;
  const editable = !field.readOnly && !field.disabled;
  const run = (command: string) => {
    field.focus();
    if (typeof document.execCommand === "function") document.execCommand(command);
  };
  return [
    { label: "Cut", disabled: !(hasSelection && editable), action: () => run("cut") },
    { label: "Copy", icon: "copy", disabled: !hasSelection, action: () => run("copy") },
    {
      label: "Paste",
      disabled: !editable,
      action: () => {
        const read = navigator.clipboard?.readText?.();
        if (!read) return run("paste");
        read.then(
          (text) => insertText(field, text),
          () => run("paste"),
        );
      },
    },
    "separator",
    {
      label: "Select all",
      disabled: field.value === "",
      action: () => {
        field.focus();
        field.select();
      },
    },
  ];
}

const MARGIN = 8;

export function ContextMenu() {
  const [state, setState] = useState<MenuState | null>(menu);
  const [placed, setPlaced] = useState<{ left: number; top: number } | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    listeners.add(setState);
    return () => {
      listeners.delete(setState);
    };
  }, []);

  // Suppress the web view's own menu everywhere; text fields get theirs.
  useEffect(() => {
    const onContextMenu = (event: MouseEvent) => {
      if (event.defaultPrevented) return;
      event.preventDefault();
      const target = event.target as Node | null;
      if (root.current && target && root.current.contains(target)) return;
      if (isTextField(event.target)) setMenu({ x: event.clientX, y: event.clientY, items: textFieldMenuItems(event.target) });
      else closeContextMenu();
    };
    document.addEventListener("contextmenu", onContextMenu);
    return () => document.removeEventListener("contextmenu", onContextMenu);
  }, []);

  useLayoutEffect(() => {
    setPlaced(null);
  }, [state]);

  useLayoutEffect(() => {
    if (!state || placed || !root.current) return;
    const { width, height } = root.current.getBoundingClientRect();
    const left = Math.max(MARGIN, Math.min(state.x, window.innerWidth - width - MARGIN));
    const below = state.y + height > window.innerHeight - MARGIN;
    const top = Math.max(MARGIN, below ? state.y - height : state.y);
    setPlaced({ left, top });
  }, [state, placed]);

  useEffect(() => {
    if (!state || !placed) return;
    root.current?.querySelector<HTMLButtonElement>(".menu-item:not(:disabled)")?.focus({ preventScroll: true });
  }, [state, placed]);

  useEffect(() => {
    if (!state) return;
    const onDown = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) closeContextMenu();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        closeContextMenu();
      }
    };
    const close = () => closeContextMenu();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
    };
  }, [state]);

  if (!state) return null;

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const entries = [...(root.current?.querySelectorAll<HTMLButtonElement>(".menu-item:not(:disabled)") ?? [])];
    if (entries.length === 0) return;
    const at = entries.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    entries[(at + step + entries.length) % entries.length].focus();
  };

  return (
    <div
      ref={root}
      className="context-menu"
      role="menu"
      style={placed ? { left: placed.left, top: placed.top } : { left: 0, top: 0, visibility: "hidden" }}
      onMouseDown={(event) => event.preventDefault()}
      onKeyDown={onKeyDown}
    >
      {state.items.map((item, i) => {
        if (item === "separator") return <div key={i} className="menu-separator" role="separator" />;
        if (typeof item === "string")
          return (
            <div key={i} className="menu-label">
              {item}
            </div>
          );
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={item.danger ? "menu-item is-danger" : "menu-item"}
            disabled={item.disabled}
            onClick={() => {
              closeContextMenu();
              item.action();
            }}
          >
            {item.icon ? <Icon name={item.icon} size={14} /> : <span className="menu-icon-space" />}
            <span className="menu-text">{item.label}</span>
            {item.note ? <span className="menu-note">{item.note}</span> : null}
          </button>
        );
      })}
    </div>
  );
}
