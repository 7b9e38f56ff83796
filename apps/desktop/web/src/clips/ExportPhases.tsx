// What the export dialog shows in each phase: the size choices (with a warning when the size is
// too small for the clip's length, and the last failure), the copy under way, and the copy made.
import type { ExportResult, LibraryItem } from "../bridge/types";
import { formatBytes, formatDimensions } from "../lib/format";
import { ProgressBar } from "../ui/controls";
import { Icon } from "../ui/Icon";
import { NumberInput } from "../ui/NumberInput";
import { fitsAsIs, formatBitrate } from "./copySizes";
import { BLURRY_BITS_PER_SECOND, CUSTOM_MB_MAX, type ExportChoice } from "./exportChoices";
import type { ExportState } from "./useExport";

export function ExportSizeForm({ item, state, error }: { item: LibraryItem; state: ExportState; error: string | null }) {
  const { chosen, choose, customMb, target } = state;
  const duration = item.durationSeconds ?? 0;
  const bitsPerSecond = target === null ? Infinity : (target * 8) / Math.max(1, duration);

  const sideText = (c: ExportChoice) => {
    const l = state.limitOf(c);
    if (l === null) return formatBytes(item.sizeBytes);
    if (fitsAsIs(item.sizeBytes, l)) return "Already fits";
    return `≈ ${formatBitrate(0.97 * l, duration)}`;
  };

  return (
    <>
      <div className="export-choices" role="radiogroup" aria-label="Size of the copy">
        {state.choices.map((c) => {
          const on = c.id === chosen;
          return (
            <label key={c.id} className={on ? "export-choice is-on" : "export-choice"}>
              <input type="radio" name="export-size" checked={on} onChange={() => choose(c.id)} />
              <span className="export-choice-label">{c.label}</span>
              <span className="export-choice-note">{c.note}</span>
              {c.id === "custom" ? (
                <span className="export-custom" onMouseDown={() => choose("custom")} onFocus={() => choose("custom")}>
                  <NumberInput id="export-custom-mb" value={customMb} min={1} max={CUSTOM_MB_MAX} unit="MB" label="Custom size in MB" onChange={state.setCustomMb} />
                </span>
              ) : null}
              <span className="export-choice-side">{sideText(c)}</span>
            </label>
          );
        })}
      </div>
      {target !== null && bitsPerSecond < BLURRY_BITS_PER_SECOND ? (
        <p className="export-warning">
          <Icon name="warning" size={14} /> That size is very small for a {Math.round(duration)} s clip; expect a blurry result. Trim it first for better quality.
        </p>
      ) : null}
      {error ? (
        <p className="export-error" role="alert">
          {error}
        </p>
      ) : null}
    </>
  );
}

export function ExportWorking({ shrinking, fraction }: { shrinking: boolean; fraction: number }) {
  const percent = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <div className="export-working" aria-live="polite">
      {shrinking ? (
        <>
          <div className="export-working-line">
            <span>Re-encoding to fit…</span>
            <span>{`${percent}%`}</span>
          </div>
          <ProgressBar value={percent} label="Export progress" />
        </>
      ) : (
        <div className="export-working-line">
          <span>Copying…</span>
        </div>
      )}
    </div>
  );
}

export interface ExportDoneProps {
  item: LibraryItem;
  copied: boolean;
  result: ExportResult | null;
  path: string | null;
}

export function ExportDone({ item, copied, result, path }: ExportDoneProps) {
  return (
    <div className="export-done">
      <div className="export-done-title">
        <Icon name="check" size={18} />
        {copied ? "Copied to the clipboard — paste it into Discord, a chat or a folder." : "Saved"}
      </div>
      <div className="muted">
        {result ? `${formatBytes(result.sizeBytes)} · ${formatDimensions(result.width, result.height)}` : `${formatBytes(item.sizeBytes)} · original file`}
      </div>
      {!copied && path ? <div className="export-done-path">{path}</div> : null}
    </div>
  );
}
