// The stage's body while Vuvido is closed: the notice of a captured window, else the picker of
// the mode: the window picker, the area picker (once a display is listed), or the screen picker,
// which also shows the display list loading or empty. On a Wayland desktop, a note above the
// screen and area pickers says that they record black, or, where the desktop shares screens
// through its screen-cast portal, that its dialog asks which screen Zavo may record.
import type { Display, Settings } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { AreaPicker } from "./AreaPicker";
import type { Mode } from "./model";
import { ScreenPicker } from "./ScreenPicker";
import type { SourceChoice } from "./sourceChoice";
import type { CapturePrefs } from "./useCapturePrefs";
import type { SetField } from "./useSettingsWrites";
import { WindowPicker } from "./WindowPicker";

export interface SourcePickerProps {
  settings: Settings | null;
  capturing: boolean;
  mode: Mode;
  capturedWindow: string | null;
  displays: Display[] | null;
  /** The selected screens. */
  S: string[];
  set: SetField;
  choice: SourceChoice;
  prefs: Pick<CapturePrefs, "preview" | "setPreview">;
  onLookAgain: () => void;
  /** Whether the session is a Wayland one. */
  wayland?: boolean;
  /** Whether the Wayland desktop shares screens through its screen-cast portal. */
  screenCast?: boolean;
}

const WAYLAND_NOTE =
  'This is a Wayland desktop: Zavo cannot capture its screens or areas, so their clips would be black. Choose "Window" to capture a program\'s window.';

const SCREEN_CAST_NOTE = "Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice.";

function WaylandNote({ screenCast }: { screenCast: boolean }) {
  return (
    <div className="inline-warning cp-wayland" role="note">
      <Icon name={screenCast ? "monitor" : "warning"} size={15} />
      <span>{screenCast ? SCREEN_CAST_NOTE : WAYLAND_NOTE}</span>
    </div>
  );
}

export function SourcePicker({ wayland = false, screenCast = false, ...props }: SourcePickerProps) {
  const picker = <Picker {...props} />;
  if (!wayland || props.capturedWindow || props.mode === "window") return picker;
  return (
    <>
      <WaylandNote screenCast={screenCast} />
      {picker}
    </>
  );
}

function Picker({ settings, capturing, mode, capturedWindow, displays, S, set, choice, prefs, onLookAgain }: Omit<SourcePickerProps, "wayland" | "screenCast">) {
  if (capturedWindow)
    return (
      <div className="screens-empty cp-window" title="Only this window is recorded, wherever it is and whatever covers it">
        <Icon name="capture" size={22} />
        <span>
          Capturing the <b>{capturedWindow}</b> window, not the screens
        </span>
      </div>
    );
  if (mode === "window")
    return <WindowPicker chosen={settings?.captureWindow ?? null} locked={capturing} onChoose={(w) => set("captureWindow", { id: w.id, exe: w.exe, title: w.title, name: w.name })} />;
  if (mode === "area" && displays && displays.length > 0)
    return <AreaPicker displays={displays} area={settings?.captureArea ?? null} locked={capturing} live={capturing} onChange={(area) => set("captureArea", area)} />;
  return (
    <ScreenPicker
      displays={displays}
      selected={S}
      multi={!!settings && Array.isArray(settings.displayIds)}
      locked={capturing}
      live={capturing}
      preview={prefs.preview !== "0"}
      smooth={prefs.preview === "2"}
      onPreview={(on) => prefs.setPreview(on ? "1" : "0")}
      onPick={(id) => choice.selectScreens([id])}
      onToggle={choice.toggleScreen}
      onRefresh={onLookAgain}
    />
  );
}
