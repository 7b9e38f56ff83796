// The view bodies that the shell mounts. Each names its view and takes the callbacks the shell
// hands it, so the shell's switching and requests can be followed before the bodies exist.
import { useApp } from "../app/AppProvider";
import { EmptyState } from "../ui/controls";

export interface SettingsAnchor {
  id: string;
  n: number;
}

export function CaptureView({
  reviewRequest,
}: {
  onOpenLibrary: () => void;
  onOpenSettings: (anchor?: string) => void;
  reviewRequest: number;
}) {
  const { status } = useApp();
  return (
    <section className="view view-capture" aria-label="Capture" data-review-request={reviewRequest}>
      <h1 className="view-title">Capture</h1>
      <p className="view-state">{status.capturing ? (status.recording ? "Recording" : "Buffer live") : "Capture is off"}</p>
    </section>
  );
}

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
