// The clip and buffer lengths: chips and a field each. A clip chip longer than the buffer is
// disabled; the buffer's chips wait for the settings.
import type { ReactNode } from "react";
import { DurationInput, NumberInput } from "../../ui/NumberInput";
import { BUFFER_CHIPS, CLIP_CHIPS, formatLength } from "./model";
import type { ClipLength } from "./useClipLength";

export interface LengthRowsProps {
  /** Buffer length and clip length. */
  B: number;
  C: number;
  hasSettings: boolean;
  lengths: Pick<ClipLength, "chooseClip" | "chooseBuffer">;
}

interface LengthRowProps {
  /** The field's id, which the label names. */
  id: string;
  label: string;
  /** The chips' group name. */
  group: string;
  chips: number[];
  value: number;
  chipDisabled: (seconds: number) => boolean;
  onChoose: (seconds: number) => void;
  /** The field. */
  children: ReactNode;
}

function LengthRow({ id, label, group, chips, value, chipDisabled, onChoose, children }: LengthRowProps) {
  return (
    <div className="cp-length">
      <label className="cp-length-label" htmlFor={id}>
        {label}
      </label>
      <div className="chips" role="group" aria-label={group}>
        {chips.map((n) => (
          <button key={n} type="button" className="chip" aria-pressed={n === value} disabled={chipDisabled(n)} onClick={() => onChoose(n)}>
            {formatLength(n)}
          </button>
        ))}
      </div>
      {children}
    </div>
  );
}

export function LengthRows({ B, C, hasSettings, lengths }: LengthRowsProps) {
  const { chooseClip, chooseBuffer } = lengths;
  return (
    <div className="cp-lengths">
      <LengthRow id="capture-clip-seconds" label="Clip" group="Clip length" chips={CLIP_CHIPS} value={C} chipDisabled={(n) => n > B} onChoose={chooseClip}>
        <NumberInput id="capture-clip-seconds" value={C} min={1} max={B} unit="s" onChange={chooseClip} />
      </LengthRow>
      <LengthRow id="capture-buffer-seconds" label="Buffer" group="Buffer length" chips={BUFFER_CHIPS} value={B} chipDisabled={() => !hasSettings} onChoose={chooseBuffer}>
        <DurationInput id="capture-buffer-seconds" value={B} min={15} onChange={chooseBuffer} />
      </LengthRow>
    </div>
  );
}
