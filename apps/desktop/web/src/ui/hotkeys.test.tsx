import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { MockIpc } from "../bridge/mock";
import { setPort } from "../bridge/port";
import type { Hotkeys } from "../bridge/types";
import { HotkeyBadge, HotkeyField, hotkeyValidator, normalizeAccelerator, readHotkeyKey, type HotkeyPress, type HotkeyValidate } from "./hotkeys";

function press(code: string, mods: Partial<HotkeyPress> = {}, key?: string): HotkeyPress {
  const guess = key ?? (code.startsWith("Key") ? code.slice(3).toLowerCase() : code);
  return { key: guess, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods };
}

const none: Hotkeys = { saveClip: "", toggleRecording: "", toggleCapture: "", reviewBuffer: "" };

describe("readHotkeyKey", () => {
  it.each<[string, HotkeyPress, unknown]>([
    ["Shift alone waits", press("ShiftLeft", { shiftKey: true }, "Shift"), { kind: "wait" }],
    ["Right Ctrl alone waits", press("ControlRight", { ctrlKey: true }, "Control"), { kind: "wait" }],
    ["Super alone waits", press("MetaLeft", { metaKey: true }, "Meta"), { kind: "wait" }],
    ["Shift+F5", press("F5", { shiftKey: true }), { kind: "combination", accelerator: "Shift+F5" }],
    ["F9 alone", press("F9"), { kind: "combination", accelerator: "F9" }],
    ["F24 alone", press("F24"), { kind: "combination", accelerator: "F24" }],
    ["A alone", press("KeyA"), { kind: "hint", hint: "Add Ctrl, Alt or Super (or use an F-key)." }],
    ["Numpad5 alone", press("Numpad5"), { kind: "hint", hint: "Add Ctrl, Alt or Super (or use an F-key)." }],
    ["Shift+A: Shift alone is no modifier", press("KeyA", { shiftKey: true }), { kind: "hint", hint: "Add Ctrl, Alt or Super (or use an F-key)." }],
    ["Shift+Digit1", press("Digit1", { shiftKey: true }, "!"), { kind: "hint", hint: "Add Ctrl, Alt or Super (or use an F-key)." }],
    ["Shift+PrintScreen", press("PrintScreen", { shiftKey: true }), { kind: "hint", hint: "Add Ctrl, Alt or Super (or use an F-key)." }],
    ["Super+A", press("KeyA", { metaKey: true }), { kind: "combination", accelerator: "Super+A" }],
    ["Alt+Shift+A", press("KeyA", { altKey: true, shiftKey: true }), { kind: "combination", accelerator: "Alt+Shift+A" }],
    ["Ctrl+Tab", press("Tab", { ctrlKey: true }, "Tab"), { kind: "hint", hint: "That key cannot be used." }],
    ["F25", press("F25", { ctrlKey: true }), { kind: "hint", hint: "That key cannot be used." }],
    ["Ctrl+Alt+S", press("KeyS", { ctrlKey: true, altKey: true }), { kind: "combination", accelerator: "Ctrl+Alt+S" }],
    ["Ctrl+Alt+Super+S", press("KeyS", { ctrlKey: true, altKey: true, metaKey: true }), { kind: "combination", accelerator: "Ctrl+Alt+Super+S" }],
    ["Shift+Alt+Ctrl+Digit7 in order", press("Digit7", { shiftKey: true, altKey: true, ctrlKey: true }), { kind: "combination", accelerator: "Ctrl+Alt+Shift+7" }],
    ["Super+PageUp", press("PageUp", { metaKey: true }), { kind: "combination", accelerator: "Super+PageUp" }],
    ["Ctrl+NumpadEnter", press("NumpadEnter", { ctrlKey: true }, "Enter"), { kind: "combination", accelerator: "Ctrl+NumpadEnter" }],
    ["Alt+Backquote", press("Backquote", { altKey: true }, "`"), { kind: "combination", accelerator: "Alt+Backquote" }],
    ["Escape cancels", press("Escape", { ctrlKey: true }, "Escape"), { kind: "cancel" }],
    ["Backspace clears", press("Backspace", {}, "Backspace"), { kind: "clear" }],
    ["Delete clears", press("Delete", {}, "Delete"), { kind: "clear" }],
    ["Super+Backspace clears", press("Backspace", { metaKey: true }, "Backspace"), { kind: "clear" }],
    ["Ctrl+Backspace cannot be used", press("Backspace", { ctrlKey: true }, "Backspace"), { kind: "hint", hint: "That key cannot be used." }],
    ["Shift+Delete cannot be used", press("Delete", { shiftKey: true }, "Delete"), { kind: "hint", hint: "That key cannot be used." }],
  ])("%s", (_name, event, want) => {
    expect(readHotkeyKey(event)).toEqual(want);
  });

  it("normalises accelerators regardless of order, case and spaces", () => {
    expect(normalizeAccelerator("Shift+Ctrl+F9")).toBe(normalizeAccelerator(" ctrl + SHIFT+f9"));
    expect(normalizeAccelerator("Ctrl+F9")).not.toBe(normalizeAccelerator("Ctrl+Shift+F9"));
  });
});

describe("hotkeyValidator", () => {
  it("names the action that already holds the combination", async () => {
    const host = new MockIpc().reply("check_hotkey", { ok: true, reason: null });
    setPort(host);
    const validate = hotkeyValidator("toggleCapture", { ...none, saveClip: "Shift+Ctrl+F9" });
    expect(await validate("Ctrl+Shift+F9")).toBe('already used for "Save clip".');
    expect(host.callsOf("check_hotkey")).toEqual([]);
  });

  it("its own current combination is no duplicate; then check_hotkey decides", async () => {
    const host = new MockIpc().reply("check_hotkey", ({ accelerator }) =>
      accelerator === "Alt+F1" ? { ok: false, reason: "it is already in use by another application" } : accelerator === "Alt+F2" ? { ok: false, reason: null } : { ok: true, reason: null },
    );
    setPort(host);
    const validate = hotkeyValidator("saveClip", { ...none, saveClip: "Alt+F10" });
    expect(await validate("Alt+F10")).toBeNull();
    expect(await validate("Alt+F1")).toBe("it is already in use by another application");
    expect(await validate("Alt+F2")).toBe("this combination cannot be used.");
    expect(host.callsOf("check_hotkey")).toEqual([
      { accelerator: "Alt+F10", action: "saveClip" },
      { accelerator: "Alt+F1", action: "saveClip" },
      { accelerator: "Alt+F2", action: "saveClip" },
    ]);
  });
});

function Badge({ initial, validate, onChange }: { initial: string; validate?: HotkeyValidate; onChange: (a: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <HotkeyBadge
      label="Save clip hotkey"
      value={value}
      validate={validate}
      onChange={(a) => {
        onChange(a);
        setValue(a);
      }}
    />
  );
}

const badge = () => document.querySelector<HTMLButtonElement>(".hotkey-badge")!;

describe("HotkeyBadge", () => {
  it("reads its value, records on click and hands on a combination", async () => {
    const change = vi.fn();
    render(<Badge initial="Alt+F10" onChange={change} />);
    expect(badge().textContent).toBe("Alt+F10");
    expect(badge().title).toBe("Save clip hotkey: click to change");
    expect(badge().getAttribute("aria-label")).toBe("Save clip hotkey: Alt+F10. Activate to change.");
    fireEvent.click(badge());
    expect(badge().className).toBe("hotkey-badge is-recording");
    expect(badge().textContent).toBe("Press keys…");
    expect(badge().title).toBe("Press the new combination. Backspace clears, Esc cancels.");
    expect(badge().getAttribute("aria-label")).toBe("Save clip hotkey: Alt+F10. Press keys for the new combination, Escape to cancel.");
    fireEvent.keyDown(badge(), { key: "Shift", code: "ShiftLeft", shiftKey: true });
    expect(change).not.toHaveBeenCalled();
    fireEvent.keyDown(badge(), { key: "F5", code: "F5", shiftKey: true });
    expect(change).toHaveBeenCalledWith("Shift+F5");
    expect(badge().textContent).toBe("Shift+F5");
  });

  it("an empty value reads Set hotkey; a hint keeps recording; Escape cancels; keys do not reach the page", () => {
    const page = vi.fn();
    window.addEventListener("keydown", page);
    const change = vi.fn();
    render(<Badge initial="" onChange={change} />);
    expect(badge().textContent).toBe("Set hotkey");
    expect(badge().className).toBe("hotkey-badge is-empty");
    expect(badge().getAttribute("aria-label")).toBe("Save clip hotkey: not set. Activate to set hotkey.");
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "a", code: "KeyA" });
    expect(screen.getByRole("alert").textContent).toBe("Add Ctrl, Alt or Super (or use an F-key).");
    expect(badge().className).toContain("is-recording");
    fireEvent.keyDown(badge(), { key: "Escape", code: "Escape" });
    expect(badge().className).toBe("hotkey-badge is-empty");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(change).not.toHaveBeenCalled();
    expect(page).not.toHaveBeenCalled();
    window.removeEventListener("keydown", page);
  });

  it("Backspace clears a set hotkey; the current combination again ends without a change", () => {
    const change = vi.fn();
    render(<Badge initial="Alt+F10" onChange={change} />);
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "F10", code: "F10", altKey: true });
    expect(change).not.toHaveBeenCalled();
    expect(badge().className).not.toContain("is-recording");
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "Backspace", code: "Backspace" });
    expect(change).toHaveBeenCalledWith("");
  });

  it("keys while not recording do nothing", () => {
    const change = vi.fn();
    render(<Badge initial="" onChange={change} />);
    fireEvent.keyDown(badge(), { key: "F9", code: "F9" });
    expect(change).not.toHaveBeenCalled();
  });

  it("a refused combination shows the hint with the combination and keeps the old value", async () => {
    const change = vi.fn();
    const validate = vi.fn(async () => 'already used for "Save clip".');
    render(<Badge initial="Alt+F9" validate={validate} onChange={change} />);
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "F9", code: "F9", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe('Ctrl+Shift+F9: already used for "Save clip".'));
    expect(change).not.toHaveBeenCalled();
    expect(badge().className).toContain("is-recording");
  });

  it("a failing validation lets the combination through", async () => {
    const change = vi.fn();
    render(<Badge initial="" validate={() => Promise.reject(new Error("gone"))} onChange={change} />);
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "F7", code: "F7" });
    await waitFor(() => expect(change).toHaveBeenCalledWith("F7"));
  });

  it("only the answer for the latest press counts; leaving the field drops a pending answer", async () => {
    const change = vi.fn();
    const pending: ((answer: string | null) => void)[] = [];
    const validate = () => new Promise<string | null>((done) => pending.push(done));
    render(<Badge initial="" validate={validate} onChange={change} />);
    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "F1", code: "F1" });
    fireEvent.keyDown(badge(), { key: "F2", code: "F2" });
    await act(async () => pending[0](null));
    expect(change).not.toHaveBeenCalled();
    await act(async () => pending[1](null));
    expect(change).toHaveBeenCalledWith("F2");

    fireEvent.click(badge());
    fireEvent.keyDown(badge(), { key: "F3", code: "F3" });
    fireEvent.blur(badge());
    await act(async () => pending[2](null));
    expect(change).toHaveBeenCalledTimes(1);
  });
});

describe("HotkeyField", () => {
  it("refuses Shift+letter with the hint and keeps recording; Shift+F9 then goes through", async () => {
    const change = vi.fn();
    const validate = vi.fn(async () => null);
    render(<HotkeyField label="Save clip" value="Alt+F10" validate={validate} onChange={change} />);
    const input = document.querySelector<HTMLButtonElement>(".hotkey-input")!;
    fireEvent.click(input);
    fireEvent.keyDown(input, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    fireEvent.keyDown(input, { key: "A", code: "KeyA", shiftKey: true });
    expect(screen.getByRole("alert").textContent).toBe("Add Ctrl, Alt or Super (or use an F-key).");
    expect(input.className).toBe("hotkey-input is-recording");
    expect(validate).not.toHaveBeenCalled();
    expect(change).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "F9", code: "F9", shiftKey: true });
    await waitFor(() => expect(change).toHaveBeenCalledWith("Shift+F9"));
  });

  it("shows key caps, a clear button and the hint under it", () => {
    const change = vi.fn();
    render(<HotkeyField label="Save clip" value="Ctrl+Shift+F9" onChange={change} />);
    const input = document.querySelector<HTMLButtonElement>(".hotkey-input")!;
    expect([...input.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl", "Shift", "F9"]);
    expect(input.getAttribute("aria-label")).toBe("Save clip: Ctrl+Shift+F9. Press Enter to change.");
    fireEvent.click(screen.getByRole("button", { name: "Clear Save clip" }));
    expect(change).toHaveBeenCalledWith("");
    fireEvent.click(input);
    expect(input.className).toBe("hotkey-input is-recording");
    expect(screen.queryByRole("button", { name: "Clear Save clip" })).toBeNull();
    fireEvent.keyDown(input, { key: "Tab", code: "Tab", ctrlKey: true });
    expect(document.querySelector(".field-hint.hotkey-hint")!.textContent).toBe("That key cannot be used.");
  });

  it("reads Not set without a value", () => {
    render(<HotkeyField label="Vuvido" value="" onChange={() => {}} />);
    expect(document.querySelector(".hotkey-input")!.textContent).toBe("Not set");
  });
});
