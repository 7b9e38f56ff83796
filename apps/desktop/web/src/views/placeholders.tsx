// The view bodies that the shell mounts. Each names its view and takes the callbacks the shell
// hands it, so the shell's switching and requests can be followed before the bodies exist.

export interface SettingsAnchor {
  id: string;
  n: number;
}

/** The Capture view's body. */
export { CapturePage as CaptureView } from "./capture/CapturePage";

/** The Library view's body. */
export { LibraryView } from "./library/LibraryView";

/** The Settings view's body. */
export { SettingsView } from "./settings/SettingsView";

/** Shown instead of the Capture view while no FFmpeg is found. */
export { FirstRunScreen } from "./firstrun/FirstRunScreen";
