// Slots of the Capture view for the components that arrive with their own work: the source pickers and
// the sound panel, the last-saved card and quick auto-start, Vuvido, and the clip-saved and export
// dialogs. Each stand-in takes the props the view hands the real component, so replacing one is
// a change of this file only. The screen picker stand-in lists the displays so the view is usable.
import type { AudioDevices, AutoCapture, AutoCaptureSupport, BufferSnapshot, CaptureArea, CaptureWindow, Display, LibraryItem, Settings, WindowInfo } from "../../bridge/types";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { Spinner } from "../../ui/controls";
import { formatDimensions } from "../../lib/format";
import type { SaveChoice } from "./model";

export interface ScreenPickerProps {
  displays: Display[] | null;
  selected: string[];
  multi: boolean;
  locked: boolean;
  live: boolean;
  preview: boolean;
  smooth: boolean;
  onPreview: (on: boolean) => void;
  onPick: (id: string) => void;
  onToggle: (id: string) => void;
  onRefresh: () => void;
}

export function ScreenPicker({ displays, selected, multi, locked, live, onPick, onToggle, onRefresh }: ScreenPickerProps) {
  if (displays === null)
    return (
      <div className="screens-empty">
        <Spinner label="Finding displays" /> Finding displays…
      </div>
    );
  if (displays.length === 0)
    return (
      <div className="screens-empty">
        <Icon name="monitor" size={22} /> No displays found.
        <button type="button" className="btn btn-secondary btn-small" onClick={onRefresh}>
          <Icon name="refresh" size={14} /> Look again
        </button>
      </div>
    );
  return (
    <div className="screen-list">
      {displays.map((d) => {
        const on = selected.includes(d.id);
        const name = d.name || `Display ${d.id}`;
        const disabled = locked || (on && selected.length === 1);
        return (
          <div key={d.id} className={["screen", on ? "is-on" : "", on && live ? "is-live" : ""].filter(Boolean).join(" ")}>
            <button
              type="button"
              className="screen-pick"
              aria-pressed={on}
              disabled={disabled}
              title={locked ? "Stop capture to change the screen" : on ? name : `Capture ${name}`}
              onClick={() => onPick(d.id)}
            >
              <Icon name="monitor" size={28} />
            </button>
            <div className="screen-meta">
              <span className="screen-name">{name}</span>
              <span className="muted">
                {formatDimensions(d.width, d.height)}
                {d.primary ? " · primary" : ""}
              </span>
              {on ? <span className="screen-state">{live ? "Capturing" : "Selected"}</span> : null}
            </div>
            {multi && displays.length > 1 ? (
              <input
                type="checkbox"
                checked={on}
                disabled={disabled}
                aria-label={`Capture ${name}`}
                title={on ? "Stop capturing this screen too" : "Capture this screen as well"}
                onChange={() => onToggle(d.id)}
              />
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

export interface WindowPickerProps {
  chosen: CaptureWindow | null;
  locked: boolean;
  onChoose: (window: WindowInfo) => void;
}

export function WindowPicker({ chosen }: WindowPickerProps) {
  return (
    <div className="screens-empty" data-slot="window-picker">
      <Icon name="capture" size={22} /> {chosen ? `The ${chosen.name || chosen.title} window` : "Choose a window to capture."}
    </div>
  );
}

export interface AreaPickerProps {
  displays: Display[];
  area: CaptureArea | null;
  locked: boolean;
  live: boolean;
  onChange: (area: CaptureArea) => void;
}

export function AreaPicker({ area }: AreaPickerProps) {
  return (
    <div className="screens-empty" data-slot="area-picker">
      <Icon name="monitor" size={22} /> {area ? `${area.width} × ${area.height}` : "An area of the screen"}
    </div>
  );
}

export interface SoundPanelProps {
  settings: Settings;
  set: <K extends keyof Settings>(field: K, value: Settings[K]) => void;
  devices: AudioDevices | null;
  locked: boolean;
  auto?: AutoCapture;
  onAuto?: (patch: Partial<AutoCapture>) => void;
}

export function SoundPanel(_props: SoundPanelProps) {
  return <div className="sound-panel" data-slot="sound-panel" />;
}

export interface AutoCapturePanelProps {
  auto: AutoCapture;
  support: AutoCaptureSupport;
  set: <K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => void;
  onOpenSettings: () => void;
}

export function AutoCapturePanel(_props: AutoCapturePanelProps) {
  return <div className="quick-auto" data-slot="auto-capture-panel" />;
}

export interface LastSavedCardProps {
  askName: boolean;
  onAskName: (on: boolean) => void;
  offerActions: boolean;
  onOfferActions: (on: boolean) => void;
  onOpenLibrary: () => void;
}

export function LastSavedCard(_props: LastSavedCardProps) {
  return null;
}

export interface ScrollPanelProps {
  defaultSeconds: number;
  kept: BufferSnapshot | null;
  screens: SaveChoice[] | null;
  onRefresh: () => void;
  onClose: () => void;
  onOpenLibrary: () => void;
}

export { ScrollPanel } from "./scroll/ScrollPanel";

export interface ClipSavedDialogProps {
  item: LibraryItem;
  askName: boolean;
  offerActions: boolean;
  onClose: () => void;
  onExport: (item: LibraryItem) => void;
}

export function ClipSavedDialog({ item, onClose }: ClipSavedDialogProps) {
  return (
    <Dialog
      title="Clip saved"
      width={460}
      onClose={onClose}
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Done
        </button>
      }
    >
      <p>{item.title}</p>
    </Dialog>
  );
}

export interface ExportDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export function ExportDialog({ item, onClose }: ExportDialogProps) {
  return (
    <Dialog title="Export" onClose={onClose}>
      <p>{item.title}</p>
    </Dialog>
  );
}
