// The Video section: frame rate, resolution cap, quality with what it costs, and the encoder.
import { useApp } from "../../app/AppProvider";
import type { Settings } from "../../bridge/types";
import type { CostEstimate } from "../../lib/cost";
import { formatBytes, roundHalfUp } from "../../lib/format";
import { Field, Segmented } from "../../ui/controls";
import type { SetField } from "./AudioSection";
import { encoderOptions, frameRates, h264Encoders, resolutionCaps } from "./model";

export interface VideoSectionProps {
  draft: Settings;
  set: SetField;
  locked: boolean;
  estimate: CostEstimate;
}

export function VideoSection({ draft, set, locked, estimate }: VideoSectionProps) {
  const { tools } = useApp();
  const encoders = h264Encoders(tools);
  const mbits = roundHalfUp(estimate.bitsPerSecond / 1_000_000, 1).toFixed(1);
  return (
    <section className="panel settings-section" aria-labelledby="s-video">
      <h2 id="s-video">Video</h2>
      <Field label="Frame rate" htmlFor="settings-fps">
        <select id="settings-fps" value={draft.fps} disabled={locked} onChange={(e) => set("fps", Number(e.target.value))}>
          {frameRates(draft.fps).map((n) => (
            <option key={n} value={n}>
              {n} fps
            </option>
          ))}
        </select>
      </Field>
      <Field label="Resolution cap" hint="Downscale larger displays to this height." htmlFor="settings-max-height">
        <select
          id="settings-max-height"
          value={draft.maxHeight ?? ""}
          disabled={locked}
          onChange={(e) => set("maxHeight", e.target.value === "" ? null : Number(e.target.value))}
        >
          {resolutionCaps(draft.maxHeight).map((n) => (
            <option key={n ?? "native"} value={n ?? ""}>
              {n === null ? "Native" : `${n}p`}
            </option>
          ))}
        </select>
      </Field>
      <Field
        label="Quality"
        hint={`Higher quality makes larger files. These settings: about ${mbits} Mbit/s, ${formatBytes(estimate.hourBytes)} per hour of recording. ${estimate.load}.`}
      >
        <Segmented
          label="Quality"
          value={draft.quality}
          disabled={locked}
          onChange={(v) => set("quality", v)}
          options={[
            { value: "low", label: "Low" },
            { value: "medium", label: "Medium" },
            { value: "high", label: "High" },
          ]}
        />
      </Field>
      <Field label="Encoder" hint="Auto picks a working hardware encoder, else libx264." htmlFor="settings-encoder">
        <select id="settings-encoder" value={draft.encoder} disabled={locked} onChange={(e) => set("encoder", e.target.value)}>
          {encoderOptions(encoders, draft.encoder).map((name) => (
            <option key={name} value={name}>
              {name === "auto" ? "Auto" : name}
            </option>
          ))}
        </select>
      </Field>
    </section>
  );
}
