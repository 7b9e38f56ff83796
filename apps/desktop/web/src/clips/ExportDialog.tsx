// "Export a copy": the clip as it is or shrunk to fit a size, saved to a file the user picks or
// copied to the clipboard. The dialog holds itself open while the copy is made.
import { useState } from "react";
import { api, normalizeError, onExportProgress } from "../bridge/bridge";
import type { ExportProgress, ExportResult, LibraryItem } from "../bridge/types";
import { saveDialog } from "../bridge/shell";
import { formatBytes, formatClock, formatDimensions } from "../lib/format";
import { Dialog } from "../ui/Dialog";
import { ProgressBar } from "../ui/controls";
import { useEventListener } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { NumberInput } from "../ui/NumberInput";
import { copySizeChoices, exportFileName, fitsAsIs, formatBitrate, MB, targetFor } from "./copySizes";
import "./clips.css";

export interface ExportDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export interface ExportChoice {
  id: string;
  label: string;
  note: string;
  limit: number | null;
}

export const CUSTOM_MB_MAX = 4000;
const BLURRY_BITS_PER_SECOND = 150_000;

/** "Original", each copy size as label and note, and "Custom size". */
export function exportChoices(): ExportChoice[] {
  const sizes = copySizeChoices().map((size) => {
    const cut = size.label.lastIndexOf(" · ");
    return { id: size.id, label: cut >= 0 ? size.label.slice(0, cut) : size.label, note: cut >= 0 ? size.label.slice(cut + 3) : "", limit: size.limit };
  });
  return [{ id: "original", label: "Original", note: "No re-encode", limit: null }, ...sizes, { id: "custom", label: "Custom size", note: "Fit under", limit: null }];
}

/** The choice a dialog opens on: the smallest copy size the file does not fit, else "Original". */
export function preselectedChoice(choices: ExportChoice[], sizeBytes: number): string {
  const sized = choices.filter((c) => c.id.startsWith("size-") && c.limit !== null);
  if (sized.length === 0) return "original";
  const smallest = sized.reduce((a, b) => ((b.limit as number) < (a.limit as number) ? b : a));
  return fitsAsIs(sizeBytes, smallest.limit as number) ? "original" : smallest.id;
}

/** The custom size a dialog opens with: half the file in whole MB, within 1..25. */
export function startingCustomMb(sizeBytes: number): number {
  return Math.min(25, Math.max(1, Math.floor(sizeBytes / MB / 2)));
}

type Phase = { kind: "form"; error: string | null } | { kind: "working"; shrinking: boolean } | { kind: "done"; copied: boolean; result: ExportResult | null; path: string | null };

export function ExportDialog({ item, onClose }: ExportDialogProps) {
  const [choices] = useState(exportChoices);
  const [chosen, setChosen] = useState(() => preselectedChoice(choices, item.sizeBytes));
  const [customMb, setCustomMb] = useState(() => startingCustomMb(item.sizeBytes));
  const [phase, setPhase] = useState<Phase>({ kind: "form", error: null });
  const [fraction, setFraction] = useState(0);
  const duration = item.durationSeconds ?? 0;

  useEventListener(onExportProgress, ({ id, fraction: f }: ExportProgress) => {
    if (id === item.id) setFraction(f);
  });

  const choice = choices.find((c) => c.id === chosen) ?? choices[0];
  const limitOf = (c: ExportChoice) => (c.id === "custom" ? customMb * MB : c.limit);
  const limit = limitOf(choice);
  const target = targetFor(item.sizeBytes, limit);
  const working = phase.kind === "working";

  const sideText = (c: ExportChoice) => {
    const l = limitOf(c);
    if (l === null) return formatBytes(item.sizeBytes);
    if (fitsAsIs(item.sizeBytes, l)) return "Already fits";
    return `≈ ${formatBitrate(0.97 * l, duration)}`;
  };

  const run = async (copy: boolean) => {
    let path: string | null = null;
    if (!copy) {
      const note = target === null ? "" : choice.id === "custom" ? ` (${customMb} MB)` : ` (${choice.label.toLowerCase()})`;
      try {
        path = await saveDialog({ title: "Save a copy", defaultPath: exportFileName(item.title, note), filters: [{ name: "MP4 video", extensions: ["mp4"] }] });
      } catch (failure) {
        setPhase({ kind: "form", error: normalizeError(failure).message });
        return;
      }
      if (!path) return;
    }
    setFraction(0);
    setPhase({ kind: "working", shrinking: target !== null });
    try {
      let result: ExportResult | null = null;
      if (copy && target === null) await api.clipboardCopyFile(item.path);
      else {
        result = await api.libraryExport(item.id, target, path);
        if (copy) await api.clipboardCopyFile(result.path);
      }
      setPhase({ kind: "done", copied: copy, result, path: result?.path ?? path });
    } catch (failure) {
      setPhase({ kind: "form", error: normalizeError(failure).message });
    }
  };

  const bitsPerSecond = target === null ? Infinity : (target * 8) / Math.max(1, duration);

  let body;
  let footer;
  if (phase.kind === "done") {
    const { copied, result, path } = phase;
    body = (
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
    footer = (
      <button type="button" className="btn btn-primary" data-autofocus onClick={onClose}>
        Done
      </button>
    );
  } else if (working) {
    const percent = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
    body = (
      <div className="export-working" aria-live="polite">
        {phase.shrinking ? (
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
  } else {
    body = (
      <>
        <div className="export-choices" role="radiogroup" aria-label="Size of the copy">
          {choices.map((c) => {
            const on = c.id === chosen;
            return (
              <label key={c.id} className={on ? "export-choice is-on" : "export-choice"}>
                <input type="radio" name="export-size" checked={on} onChange={() => setChosen(c.id)} />
                <span className="export-choice-label">{c.label}</span>
                <span className="export-choice-note">{c.note}</span>
                {c.id === "custom" ? (
                  <span className="export-custom" onMouseDown={() => setChosen("custom")} onFocus={() => setChosen("custom")}>
                    <NumberInput id="export-custom-mb" value={customMb} min={1} max={CUSTOM_MB_MAX} unit="MB" label="Custom size in MB" onChange={setCustomMb} />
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
        {phase.error ? (
          <p className="export-error" role="alert">
            {phase.error}
          </p>
        ) : null}
      </>
    );
    footer = (
      <>
        <button type="button" className="btn btn-secondary" onClick={() => void run(false)}>
          <Icon name="save" size={14} /> Save as…
        </button>
        <button type="button" className="btn btn-primary" onClick={() => void run(true)}>
          <Icon name="copy" size={14} /> Copy to clipboard
        </button>
      </>
    );
  }

  return (
    <Dialog title="Export a copy" onClose={onClose} locked={working} footer={footer}>
      <div className="clip-head">
        <div className="clip-head-text">
          <span className="clip-head-title">{item.title}</span>
          <span className="muted">{`${formatClock(duration)} · ${formatBytes(item.sizeBytes)}`}</span>
        </div>
      </div>
      {body}
    </Dialog>
  );
}
