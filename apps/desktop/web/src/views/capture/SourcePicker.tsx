// The stage's body while Vuvido is closed: the notice of a captured window, else the picker of
// the mode: the window picker, the area picker (once a display is listed), or the screen picker,
// which also shows the display list loading or empty. On a Wayland desktop, a note above the
// screen and area pickers says that they record black, or, where the desktop shares screens
// through its screen-cast portal, that its dialog asks which screen Zavo may record, or, once the
// desktop remembers the choice for every screen the capture needs, that it does not ask again.
import { SCREEN_SHARE_DIALOG, SCREEN_SHARE_REMEMBERED } from "../../app/screenShare";
import type { Display, Settings } from "../../bridge/types";
import { Icon } from "../../ui/Icon";
import { AreaPicker } from "./AreaPicker";
import { displaysUnder, shownArea, type Mode } from "./model";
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
  /** The ids of the displays that the desktop's remembered choice shares without its dialog. */
  rememberedScreens?: string[];
}

const WAYLAND_NOTE =
  'This is a Wayland desktop: Zavo cannot capture its screens or areas, so their clips would be black. Choose "Window" to capture a program\'s window.';

/** The displays the desktop is asked to share: the chosen screens, or those the area lies on. */
function screensToShare({ mode, S, settings, displays }: Pick<SourcePickerProps, "mode" | "S" | "settings" | "displays">): string[] {
  if (mode !== "area") return S;
  if (!displays || displays.length === 0) return [];
  return displaysUnder(shownArea(settings?.captureArea ?? null, displays), displays).map((d) => d.id);
}

function WaylandNote({ screenCast, remembered }: { screenCast: boolean; remembered: boolean }) {
  const text = !screenCast ? WAYLAND_NOTE : remembered ? SCREEN_SHARE_REMEMBERED : SCREEN_SHARE_DIALOG;
  return (
    <div className="inline-warning cp-wayland" role="note">
      <Icon name={screenCast ? "monitor" : "warning"} size={15} />
      <span>{text}</span>
    </div>
  );
}

export function SourcePicker({ wayland = false, screenCast = false, rememberedScreens = [], ...props }: SourcePickerProps) {
  const picker = <Picker {...props} />;
  if (!wayland || props.capturedWindow || props.mode === "window") return picker;
  const wanted = screensToShare(props);
  const remembered = wanted.length > 0 && wanted.every((id) => rememberedScreens.includes(id));
  return (
    <>
      <WaylandNote screenCast={screenCast} remembered={remembered} />
      {picker}
    </>
  );
}

function Picker({ settings, capturing, mode, capturedWindow, displays, S, set, choice, prefs, onLookAgain }: Omit<SourcePickerProps, "wayland" | "screenCast" | "rememberedScreens">) {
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
