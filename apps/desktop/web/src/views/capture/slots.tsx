// Slots of the Capture view for the components that arrive with their own work: the source pickers and
// the sound panel, the last-saved card and quick auto-start, Vuvido, and the clip-saved and export
// dialogs. Each stand-in takes the props the view hands the real component, so replacing one is
// a change of this file only.
import type { AudioDevices, AutoCapture, AutoCaptureSupport, BufferSnapshot, CaptureArea, CaptureWindow, Display, LibraryItem, Settings, WindowInfo } from "../../bridge/types";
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

export { ScreenPicker } from "./ScreenPicker";

export interface WindowPickerProps {
  chosen: CaptureWindow | null;
  locked: boolean;
  onChoose: (window: WindowInfo) => void;
}

export { WindowPicker } from "./WindowPicker";

export interface AreaPickerProps {
  displays: Display[];
  area: CaptureArea | null;
  locked: boolean;
  live: boolean;
  onChange: (area: CaptureArea) => void;
}

export { AreaPicker } from "./AreaPicker";

export interface SoundPanelProps {
  settings: Settings;
  set: <K extends keyof Settings>(field: K, value: Settings[K]) => void;
  devices: AudioDevices | null;
  locked: boolean;
  auto?: AutoCapture;
  onAuto?: (patch: Partial<AutoCapture>) => void;
}

export { SoundPanel } from "./SoundPanel";

export interface AutoCapturePanelProps {
  auto: AutoCapture;
  support: AutoCaptureSupport;
  set: <K extends keyof AutoCapture>(field: K, value: AutoCapture[K]) => void;
  onOpenSettings: () => void;
}

export { AutoCapturePanel } from "./AutoCapturePanel";

export interface LastSavedCardProps {
  askName: boolean;
  onAskName: (on: boolean) => void;
  offerActions: boolean;
  onOfferActions: (on: boolean) => void;
  onOpenLibrary: () => void;
}

export { LastSavedCard } from "./LastSavedCard";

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

export { ClipSavedDialog } from "../../clips/ClipSavedDialog";

export interface ExportDialogProps {
  item: LibraryItem;
  onClose: () => void;
}

export { ExportDialog } from "../../clips/ExportDialog";
