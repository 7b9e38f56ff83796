// The view bodies that the shell mounts. Each names its view and takes the callbacks the shell
// hands it, so the shell's switching and requests can be followed before the bodies exist.
import { EmptyState } from "../ui/controls";

export interface SettingsAnchor {
  id: string;
  n: number;
}

/** The Capture view's body. */
export { CapturePage as CaptureView } from "./capture/CapturePage";

export function LibraryView() {
  return (
    <section className="view view-library" aria-label="Library">
      <h1 className="view-title">Library</h1>
    </section>
  );
}

export function SettingsView({ anchor }: { anchor: SettingsAnchor | null }) {
  return (
    <section className="view view-settings" aria-label="Settings" data-anchor={anchor?.id}>
      <h1 className="view-title">Settings</h1>
    </section>
  );
}

export function FirstRunScreen({ onBrowseLibrary, onOpenSettings }: { onBrowseLibrary: () => void; onOpenSettings: () => void }) {
  return (
    <section className="view view-first-run" aria-label="FFmpeg">
      <EmptyState icon="warning" title="Zavo needs FFmpeg">
        <div className="first-run-actions">
          <button type="button" className="btn btn-secondary" onClick={onBrowseLibrary}>
            Browse library
          </button>
          <button type="button" className="btn btn-secondary" onClick={onOpenSettings}>
            Settings
          </button>
        </div>
      </EmptyState>
    </section>
  );
}
