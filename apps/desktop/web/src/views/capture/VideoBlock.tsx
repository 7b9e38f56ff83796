// The rail's video settings: resolution, frame rate, quality, encoder and where the buffer is
// kept. The choices offered follow the display in use, the encoders the machine has and the
// current values, each offered once.
import type { Display, Settings } from "../../bridge/types";
import type { BufferAdvice } from "../../lib/cost";
import { FRAME_RATES, H264_ENCODERS, RESOLUTION_CHOICES } from "./model";
import type { SetField } from "./useSettingsWrites";

export interface VideoBlockProps {
  settings: Settings | null;
  /** The display in use, whose height names "Native" and caps the resolutions offered. */
  display: Display | null;
  /** The encoder the engine uses now, which names "Auto". */
  encoderInUse: string | null;
  /** The encoders FFmpeg has. */
  encoders: string[];
  capturing: boolean;
  advice: BufferAdvice | null;
  set: SetField;
}

export function VideoBlock({ settings, display, encoderInUse, encoders, capturing, advice, set }: VideoBlockProps) {
  // the video settings wait for the settings and are locked while capturing
  const lockVideo = capturing || settings === null;
  const maxHeight = settings?.maxHeight ?? null;
  const height = display?.height ?? null;
  const heights = RESOLUTION_CHOICES.filter((h) => height === null || h < height || h === maxHeight);
  if (maxHeight !== null && !heights.includes(maxHeight)) heights.push(maxHeight);
  heights.sort((a, b) => b - a);
  const fps = settings?.fps ?? 60;
  const rates = FRAME_RATES.includes(fps) ? FRAME_RATES : [...FRAME_RATES, fps].sort((a, b) => a - b);
  const encoder = settings?.encoder ?? "auto";
  const offered = H264_ENCODERS.filter((e) => encoders.includes(e));
  if (encoder !== "auto") offered.push(encoder);
  const encoderList = [...new Set(offered)];
  const where = advice?.where === "memory" ? "in memory" : "on disk";

  return (
    <div className="cp-block cp-video">
      <h2 className="cp-block-title">Video</h2>
      <label className="cp-select">
        <span>Resolution</span>
        <select
          value={maxHeight === null ? "native" : String(maxHeight)}
          disabled={lockVideo}
          onChange={(e) => set("maxHeight", e.target.value === "native" ? null : Number(e.target.value))}
        >
          <option value="native">Native{height ? ` (${height}p)` : ""}</option>
          {heights.map((h) => (
            <option key={h} value={String(h)}>
              Up to {h}p
            </option>
          ))}
        </select>
      </label>
      <label className="cp-select">
        <span>Frame rate</span>
        <select value={String(fps)} disabled={lockVideo} onChange={(e) => set("fps", Number(e.target.value))}>
          {rates.map((n) => (
            <option key={n} value={String(n)}>
              {n} fps
            </option>
          ))}
        </select>
      </label>
      <label className="cp-select">
        <span>Quality</span>
        <select value={settings?.quality ?? "medium"} disabled={lockVideo} onChange={(e) => set("quality", e.target.value as Settings["quality"])}>
          <option value="low">Low · smaller files</option>
          <option value="medium">Medium</option>
          <option value="high">High · larger files</option>
        </select>
      </label>
      <label className="cp-select">
        <span>Encoder</span>
        <select value={encoder} disabled={lockVideo} onChange={(e) => set("encoder", e.target.value)}>
          <option value="auto">Auto{encoderInUse ? ` (${encoderInUse})` : ""}</option>
          {encoderList.map((e) => (
            <option key={e} value={e}>
              {e}
            </option>
          ))}
        </select>
      </label>
      {settings && "bufferStorage" in settings ? (
        <label className="cp-select" title="In memory: nothing is written to the drive until you save. On disk: memory stays flat.">
          <span>Buffer kept</span>
          <select value={settings.bufferStorage} disabled={capturing} onChange={(e) => set("bufferStorage", e.target.value as Settings["bufferStorage"])}>
            <option value="auto">Auto ({where})</option>
            <option value="memory">In memory</option>
            <option value="disk">On disk</option>
          </select>
        </label>
      ) : null}
    </div>
  );
}
