// Whole-number fields: `NumberInput` keeps its own text while the user types and commits on blur
// or Enter, clamped to its range; `DurationInput` is three of them for hours, minutes and seconds.
import { useEffect, useState, type KeyboardEvent } from "react";

export interface NumberInputProps {
  id: string;
  value: number;
  min: number;
  max: number;
  unit?: string;
  sync?: unknown;
  onChange: (n: number) => void;
  disabled?: boolean;
  label?: string;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The committed value of a typed text: rounded and clamped, or null when it is not a number. */
export function commitNumber(text: string, min: number, max: number): number | null {
  const n = Math.round(Number(text));
  return Number.isFinite(n) ? clamp(n, min, max) : null;
}

export function NumberInput({ id, value, min, max, unit, sync, onChange, disabled, label }: NumberInputProps) {
  const [text, setText] = useState(String(value));

  useEffect(() => {
    setText(String(value));
  }, [value, sync]);

  const commit = () => {
    const n = commitNumber(text, min, max);
    if (n === null) {
      setText(String(value));
      return;
    }
    setText(String(n));
    if (n !== value) onChange(n);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      commit();
      return;
    }
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    const step = (event.shiftKey ? 10 : 1) * (event.key === "ArrowUp" ? 1 : -1);
    const n = clamp(value + step, min, max);
    setText(String(n));
    if (n !== value) onChange(n);
  };

  const unitId = `${id}-unit`;
  return (
    <span className="number-input">
      <input
        id={id}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        spellCheck={false}
        value={text}
        disabled={disabled}
        aria-label={label}
        aria-describedby={unit ? unitId : undefined}
        onChange={(event) => setText(event.target.value.replace(/\D+/g, ""))}
        onBlur={commit}
        onKeyDown={onKeyDown}
      />
      {unit ? (
        <span id={unitId} className="number-unit muted">
          {unit}
        </span>
      ) : null}
    </span>
  );
}

export const DURATION_PART_MAX = 99999999;
export const DURATION_MAX = 4294967295;

export interface DurationInputProps {
  id: string;
  value: number;
  min: number;
  onChange: (seconds: number) => void;
  disabled?: boolean;
}

/** Hours, minutes and seconds of a whole number of seconds. */
export function durationParts(value: number): [number, number, number] {
  return [Math.floor(value / 3600), Math.floor((value % 3600) / 60), value % 60];
}

/** The total of three parts, kept within min and the largest duration. */
export function durationTotal(h: number, m: number, s: number, min: number): number {
  return Math.min(DURATION_MAX, Math.max(min, h * 3600 + m * 60 + s));
}

export function DurationInput({ id, value, min, onChange, disabled }: DurationInputProps) {
  const [h, m, s] = durationParts(value);
  const [sync, setSync] = useState(0);

  const change = (part: 0 | 1 | 2) => (n: number) => {
    const parts: [number, number, number] = [h, m, s];
    parts[part] = n;
    const total = durationTotal(parts[0], parts[1], parts[2], min);
    if (total === value) setSync((k) => k + 1);
    else onChange(total);
  };

  return (
    <span className="duration-input" role="group" aria-label="Hours, minutes, seconds">
      <NumberInput id={`${id}-h`} value={h} min={0} max={DURATION_PART_MAX} unit="h" sync={`${value}/${sync}`} onChange={change(0)} disabled={disabled} label="Hours" />
      <NumberInput id={`${id}-m`} value={m} min={0} max={DURATION_PART_MAX} unit="m" sync={`${value}/${sync}`} onChange={change(1)} disabled={disabled} label="Minutes" />
      <NumberInput id={id} value={s} min={0} max={DURATION_PART_MAX} unit="s" sync={`${value}/${sync}`} onChange={change(2)} disabled={disabled} label="Seconds" />
    </span>
  );
}
