// The FFmpeg section: the executable's path (empty looks for one) and what was found with it, its
// version, ffprobe, H.264 encoders and capture inputs, with Detect again.
import { useState } from "react";
import { useApp } from "../../app/AppProvider";
import type { Settings, Tools } from "../../bridge/types";
import { Field, Spinner } from "../../ui/controls";
import { Icon } from "../../ui/Icon";
import type { SetField } from "./AudioSection";
import { ffmpegPathFromText, h264Encoders, shownInputs } from "./model";
import { usePathChoice } from "./usePathChoice";

export interface FfmpegSectionProps {
  draft: Settings;
  set: SetField;
  locked: boolean;
  platform: string;
}

export function FfmpegSection({ draft, set, locked, platform }: FfmpegSectionProps) {
  const { tools, attempt, refreshTools } = useApp();
  const [detecting, setDetecting] = useState(false);
  const choose = usePathChoice(set);

  const detect = async () => {
    setDetecting(true);
    await attempt(refreshTools);
    setDetecting(false);
  };

  const chooseFfmpeg = () =>
    choose(
      {
        title: "Choose the FFmpeg executable",
        directory: false,
        ...(platform === "windows" ? { filters: [{ name: "FFmpeg", extensions: ["exe"] }] } : {}),
      },
      "ffmpegPath",
    );

  return (
    <section className="panel settings-section" aria-labelledby="s-ffmpeg">
      <h2 id="s-ffmpeg">FFmpeg</h2>
      <Field label="FFmpeg executable" hint="Leave empty to use ffmpeg next to the app or on PATH." htmlFor="settings-ffmpeg">
        <input
          id="settings-ffmpeg"
          type="text"
          className="path-input"
          placeholder="Auto-detect"
          spellCheck={false}
          value={draft.ffmpegPath ?? ""}
          disabled={locked}
          onChange={(e) => set("ffmpegPath", ffmpegPathFromText(e.target.value))}
        />
        <button type="button" className="btn btn-secondary" disabled={locked} onClick={chooseFfmpeg}>
          Browse…
        </button>
      </Field>
      <div className="tool-report">
        <div className="tool-report-head">
          <span className={tools?.ffmpeg ? "status-pill is-ok" : "status-pill is-bad"}>
            <span className="status-pill-dot" />
            {tools === null ? "Detecting…" : tools.ffmpeg ? "FFmpeg found" : "FFmpeg not found"}
          </span>
          <button type="button" className="btn btn-secondary btn-small" disabled={detecting} onClick={detect}>
            {detecting ? <Spinner label="Detecting" /> : <Icon name="refresh" size={14} />} Detect again
          </button>
        </div>
        {tools?.ffmpeg ? <ToolReport tools={tools} /> : null}
      </div>
    </section>
  );
}

function ToolReport({ tools }: { tools: Tools }) {
  const encoders = h264Encoders(tools);
  const inputs = shownInputs(tools);
  return (
    <dl className="kv">
      <dt>Version</dt>
      <dd>{tools.version || "unknown"}</dd>
      <dt>ffmpeg</dt>
      <dd className="path">{tools.ffmpeg}</dd>
      <dt>ffprobe</dt>
      <dd className={tools.ffprobe ? "path" : undefined}>{tools.ffprobe || "not found — library probing and trim need it"}</dd>
      <dt>H.264 encoders</dt>
      <dd>{encoders.length > 0 ? encoders.map((e) => <span key={e} className="tag">{e}</span>) : "none"}</dd>
      <dt>Capture inputs</dt>
      <dd>{tools.inputs.length === 0 ? "none" : inputs.map((i) => <span key={i} className="tag">{i}</span>)}</dd>
    </dl>
  );
}
