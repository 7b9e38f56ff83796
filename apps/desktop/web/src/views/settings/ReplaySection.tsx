// The replay buffer and recording section: the buffer's length and where it is kept, with what it
// takes and a warning when the machine has too little room for it, the default clip length and
// the recording part length.
import type { BufferRoom, Settings } from "../../bridge/types";
import { adviseBufferRoom, type CostEstimate } from "../../lib/cost";
import { formatBytes } from "../../lib/format";
import { Field, Segmented } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import { DurationInput, NumberInput } from "../../ui/NumberInput";
import type { SetField } from "./AudioSection";

export interface ReplaySectionProps {
  draft: Settings;
  set: SetField;
  locked: boolean;
  estimate: CostEstimate;
  room: BufferRoom | null;
}

export function ReplaySection({ draft, set, locked, estimate, room }: ReplaySectionProps) {
  const advice = adviseBufferRoom(draft.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room);
  return (
    <section className="panel settings-section" aria-labelledby="s-replay">
      <h2 id="s-replay">Replay buffer &amp; recording</h2>
      <Field
        label="Buffer length"
        hint={`How far back a clip can reach, as long as you like. About ${formatBytes(estimate.bufferBytes)} at these settings (up to ${formatBytes(estimate.bufferBytesHigh)} in a fast game), kept ${advice.where === "memory" ? "in memory" : "on disk"}.`}
      >
        <DurationInput id="settings-buffer" value={draft.bufferSeconds} min={15} onChange={(n) => set("bufferSeconds", n)} />
      </Field>
      {"bufferStorage" in draft ? (
        <Field
          label="Keep the buffer"
          hint="In memory nothing is written to the drive until you save a clip, but the buffer's size is added to Zavo's memory use. On disk memory stays flat and the drive is written to the whole time capture is on. Auto uses memory while the buffer is small."
        >
          <Segmented
            label="Keep the buffer"
            value={draft.bufferStorage}
            disabled={locked}
            onChange={(v) => set("bufferStorage", v)}
            options={[
              { value: "auto", label: "Auto" },
              { value: "memory", label: "In memory" },
              { value: "disk", label: "On disk" },
            ]}
          />
        </Field>
      ) : null}
      {advice.warning ? (
        <div className="inline-warning" role="alert">
          <Icon name="warning" size={14} /> {advice.warning}
        </div>
      ) : null}
      <Field label="Default clip length" hint="Used by the hotkey and tray (up to the buffer length)." htmlFor="settings-clip">
        <NumberInput
          id="settings-clip"
          value={draft.clipSeconds}
          min={1}
          max={Math.max(1, draft.bufferSeconds)}
          unit="s"
          onChange={(n) => set("clipSeconds", n)}
        />
      </Field>
      <Field label="Recording part length" hint="Long recordings are flushed to disk in parts of this size." htmlFor="settings-part">
        <NumberInput
          id="settings-part"
          value={draft.recordingPartMinutes}
          min={1}
          max={1440}
          unit="min"
          onChange={(n) => set("recordingPartMinutes", n)}
        />
      </Field>
    </section>
  );
}
