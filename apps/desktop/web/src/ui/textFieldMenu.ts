// The context menu of a text field: Cut, Copy, Paste and Select all, each enabled as the field
// and its selection allow.
import type { MenuItem } from "./contextMenuStore";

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
