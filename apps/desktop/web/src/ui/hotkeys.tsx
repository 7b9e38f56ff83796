// Hotkey fields: one key press becomes an accelerator text such as "Ctrl+Shift+F9". Keys that
// cannot be used, a missing modifier, a duplicate of another hotkey or a refusal by the system
// leave the old value and show a hint while the field keeps recording. Storing the new
// accelerator is the caller's job.
import { Fragment, useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { api, onHotkeysNotInForce } from "../bridge/bridge";
import type { HotkeyAction, Hotkeys, HotkeysNotInForce } from "../bridge/types";
import { Icon } from "./Icon";
import "./hotkeys.css";

export const hotkeyActionLabels: Record<HotkeyAction, string> = {
  saveClip: "Save clip",
  toggleRecording: "Start / stop recording",
  toggleCapture: "Start / stop capture",
  reviewBuffer: "Vuvido",
};

const HOTKEY_ACTIONS = Object.keys(hotkeyActionLabels) as HotkeyAction[];

const NAMED_CODES = new Set(
  (
    "Space Insert Home End PageUp PageDown Pause PrintScreen ScrollLock ArrowUp ArrowDown ArrowLeft ArrowRight " +
    "Minus Equal BracketLeft BracketRight Backslash Semicolon Quote Backquote Comma Period Slash " +
    "NumpadAdd NumpadSubtract NumpadMultiply NumpadDivide NumpadDecimal NumpadEnter"
  ).split(" "),
);

const MODIFIER_CODES = new Set([
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
]);

/** The accelerator's name of a physical key code, or null for a key that cannot be used. */
export function hotkeyKeyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  if (/^Numpad[0-9]$/.test(code)) return code;
  return NAMED_CODES.has(code) ? code : null;
}

export interface HotkeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type HotkeyRead =
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "wait" }
  | { kind: "hint"; hint: string }
  | { kind: "combination"; accelerator: string };

export const HINT_UNUSABLE = "That key cannot be used.";
export const HINT_MODIFIER = "Add Ctrl, Alt or Super (or use an F-key).";

/** Classifies one key press of a recording hotkey field. */
export function readHotkeyKey(event: HotkeyPress): HotkeyRead {
  if (event.key === "Escape") return { kind: "cancel" };
  if ((event.key === "Backspace" || event.key === "Delete") && !event.ctrlKey && !event.altKey && !event.shiftKey)
    return { kind: "clear" };
  if (MODIFIER_CODES.has(event.code)) return { kind: "wait" };
  const name = hotkeyKeyName(event.code);
  if (name === null) return { kind: "hint", hint: HINT_UNUSABLE };
  const held = [
    event.ctrlKey ? "Ctrl" : null,
    event.altKey ? "Alt" : null,
    event.shiftKey ? "Shift" : null,
    event.metaKey ? "Super" : null,
  ].filter((m): m is string => m !== null);
  // Shift alone does not make a key a hotkey (the system refuses Shift+A as it refuses A); F-keys
  // stand alone.
  const anchored = event.ctrlKey || event.altKey || event.metaKey;
  if (!anchored && !/^F\d+$/.test(name)) return { kind: "hint", hint: HINT_MODIFIER };
  return { kind: "combination", accelerator: [...held, name].join("+") };
}

/** The text two accelerators share when they are the same combination. */
export function normalizeAccelerator(text: string): string {
  return text
    .split("+")
    .map((part) => part.trim().toLowerCase())
    .sort()
    .join("+");
}

export type HotkeyValidate = (accelerator: string) => Promise<string | null | undefined>;

/** The validation of the field of `action`: another hotkey's combination, then the system's answer. */
export function hotkeyValidator(action: HotkeyAction, hotkeys: Hotkeys): HotkeyValidate {
  return async (accelerator) => {
    const wanted = normalizeAccelerator(accelerator);
    for (const other of HOTKEY_ACTIONS) {
      if (other === action) continue;
      const set = hotkeys[other];
      if (set && normalizeAccelerator(set) === wanted) return `already used for "${hotkeyActionLabels[other]}".`;
    }
    const check = await api.checkHotkey(accelerator, action);
    if (check.ok) return null;
    return check.reason || "this combination cannot be used.";
  };
}

export interface HotkeyRecorderOptions {
  value: string;
  onChange: (accelerator: string) => void;
  validate?: HotkeyValidate;
}

export interface HotkeyRecorder {
  recording: boolean;
  hint: string | null;
  start: () => void;
  stop: () => void;
  onKeyDown: (event: ReactKeyboardEvent) => void;
}

export function useHotkeyRecorder({ value, onChange, validate }: HotkeyRecorderOptions): HotkeyRecorder {
  const [recording, setRecording] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const request = useRef(0);
  const recordingRef = useRef(false);
  const latest = useRef({ value, onChange, validate });
  latest.current = { value, onChange, validate };

  const start = useCallback(() => {
    recordingRef.current = true;
    setRecording(true);
  }, []);

  const stop = useCallback(() => {
    request.current += 1;
    recordingRef.current = false;
    setRecording(false);
    setHint(null);
  }, []);

  const onKeyDown = useCallback(
    (event: ReactKeyboardEvent) => {
      if (!recordingRef.current) return;
      event.preventDefault();
      event.stopPropagation();
      const read = readHotkeyKey(event);
      const { value: current, onChange: hand, validate: check } = latest.current;
      switch (read.kind) {
        case "wait":
          return;
        case "hint":
          setHint(read.hint);
          return;
        case "cancel":
          stop();
          return;
        case "clear":
          if (current) hand("");
          stop();
          return;
        case "combination":
          break;
      }
      const accelerator = read.accelerator;
      if (current && normalizeAccelerator(current) === normalizeAccelerator(accelerator)) {
        stop();
        return;
      }
      if (!check) {
        hand(accelerator);
        stop();
        return;
      }
      request.current += 1;
      const mine = request.current;
      void (async () => {
        let answer: string | null | undefined = null;
        try {
          answer = await check(accelerator);
        } catch {
          answer = null;
        }
        if (request.current !== mine) return;
        if (typeof answer === "string" && answer) {
          setHint(`${accelerator}: ${answer}`);
          return;
        }
        latest.current.onChange(accelerator);
        stop();
      })();
    },
    [stop],
  );

  return { recording, hint, start, stop, onKeyDown };
}

export interface HotkeyFieldProps {
  label: string;
  value: string;
  onChange: (accelerator: string) => void;
  validate?: HotkeyValidate;
  /** Why the hotkey is set but not in force (the system refused it, the keyboard gives it no key). */
  notInForce?: string | null;
}

/**
 * The hotkeys set but not in force, asked when `stored` (the stored hotkeys) changes and kept
 * up to date by the native side's event; none known before the answer or after a failure.
 */
export function useHotkeysNotInForce(stored: Hotkeys | null | undefined): HotkeysNotInForce {
  const [idle, setIdle] = useState<HotkeysNotInForce>({});
  const key = stored ? JSON.stringify(stored) : "";
  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    onHotkeysNotInForce((payload) => alive && setIdle(payload)).then(
      (remove) => (alive ? (unlisten = remove) : remove()),
      () => {},
    );
    api.hotkeysNotInForce().then(
      (answer) => alive && setIdle(answer),
      () => {},
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [key]);
  return idle;
}

/** Why `value`, the accelerator shown for `action`, is not in force; none while it is (or for another value). */
export function notInForceReason(idle: HotkeysNotInForce, action: HotkeyAction, value: string): string | null {
  const entry = idle[action];
  return entry && value && normalizeAccelerator(entry.accelerator) === normalizeAccelerator(value) ? entry.reason : null;
}

const RECORDING_TITLE = "Press the new combination. Backspace clears, Esc cancels.";

// The spoken name holds the words the field shows ("Press keys…", "Set hotkey", the combination),
// so that it can be found and operated by what it says on screen.
function accessibleLabel(label: string, value: string, recording: boolean, idle: string, notInForce?: string | null): string {
  const state = notInForce && !recording ? ` Not in force: ${notInForce}` : "";
  return `${label}: ${value || "not set"}.${state} ${recording ? "Press keys for the new combination, Escape to cancel." : idle}`;
}

/** The compact field under each button of the Capture view's deck. */
export function HotkeyBadge({ label, value, onChange, validate, notInForce }: HotkeyFieldProps) {
  const rec = useHotkeyRecorder({ value, onChange, validate });
  const off = !!notInForce && !!value && !rec.recording;
  const classes = ["hotkey-badge", rec.recording ? "is-recording" : "", value ? "" : "is-empty", off ? "is-off" : ""].filter(Boolean).join(" ");
  return (
    <span className="hotkey-badge-wrap">
      <button
        type="button"
        className={classes}
        title={rec.recording ? RECORDING_TITLE : off ? `Not in force: ${notInForce}` : `${label}: click to change`}
        aria-label={accessibleLabel(label, value, rec.recording, value ? "Activate to change." : "Activate to set hotkey.", off ? notInForce : null)}
        onClick={rec.start}
        onBlur={rec.stop}
        onKeyDown={rec.onKeyDown}
      >
        {off ? <Icon name="warning" size={11} /> : null}
        {rec.recording ? "Press keys…" : value || "Set hotkey"}
      </button>
      {rec.recording && rec.hint ? (
        <span className="hotkey-badge-hint" role="alert">
          {rec.hint}
        </span>
      ) : null}
    </span>
  );
}

/** The full field of the Settings view, with key caps and a clear button. */
export function HotkeyField({ label, value, onChange, validate, notInForce }: HotkeyFieldProps) {
  const rec = useHotkeyRecorder({ value, onChange, validate });
  const off = !!notInForce && !!value && !rec.recording;
  return (
    <div className="hotkey">
      <div className="hotkey-row">
        <button
          type="button"
          className={rec.recording ? "hotkey-input is-recording" : off ? "hotkey-input is-off" : "hotkey-input"}
          title={rec.recording ? RECORDING_TITLE : undefined}
          aria-label={accessibleLabel(label, value, rec.recording, "Press Enter to change.", off ? notInForce : null)}
          onClick={rec.start}
          onBlur={rec.stop}
          onKeyDown={rec.onKeyDown}
        >
          {rec.recording ? (
            <span className="muted">Press keys…</span>
          ) : value ? (
            value.split("+").map((part, i) => (
              <Fragment key={i}>
                {i > 0 ? " " : null}
                <kbd className="keycap">{part}</kbd>
              </Fragment>
            ))
          ) : (
            <span className="muted">Not set</span>
          )}
        </button>
        {value && !rec.recording ? (
          <button type="button" className="hotkey-clear" aria-label={`Clear ${label}`} title={`Clear ${label}`} onClick={() => onChange("")}>
            <Icon name="close" size={12} />
          </button>
        ) : null}
      </div>
      {rec.hint ? (
        <div className="field-hint hotkey-hint" role="alert">
          {rec.hint}
        </div>
      ) : off ? (
        <div className="field-hint hotkey-hint hotkey-off" role="note">
          Not in force: {notInForce}
        </div>
      ) : null}
    </div>
  );
}
