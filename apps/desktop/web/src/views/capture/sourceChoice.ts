// What the Capture view records, as settings writes: the mode (screens, a window or an area; an
// area starts from the middle of a display) and the screens, which change only while idle. A
// screen's box adds or removes it, keeping the order of the display list.
import type { Display, Settings } from "../../bridge/types";
import { defaultArea, type CaptureFigures, type Mode } from "./model";

export interface SourceChoice {
  chooseMode: (next: Mode) => void;
  selectScreens: (ids: string[]) => void;
  toggleScreen: (id: string) => void;
}

export function sourceChoice(
  settings: Settings | null,
  capturing: boolean,
  displays: Display[] | null,
  { D0, mode, S }: Pick<CaptureFigures, "D0" | "mode" | "S">,
  write: (patch: Partial<Settings>) => void,
): SourceChoice {
  const chooseMode = (next: Mode) => {
    if (!settings || capturing || next === mode) return;
    const patch: Partial<Settings> = { captureSource: next };
    if (next === "area" && !settings.captureArea && displays && displays.length > 0) {
      const start = displays.find((d) => d.id === D0) ?? displays.find((d) => d.primary) ?? displays[0];
      patch.captureArea = defaultArea(start);
    }
    write(patch);
  };

  const selectScreens = (ids: string[]) => {
    if (!settings || capturing || ids.length === 0) return;
    const patch: Partial<Settings> = { displayId: ids[0] };
    if (Array.isArray(settings.displayIds)) {
      patch.displayIds = ids;
      patch.multiDisplayOutput = "combined";
    }
    write(patch);
  };

  const toggleScreen = (id: string) => {
    const on = S.includes(id) ? S.filter((s) => s !== id) : [...S, id];
    const order = (displays ?? []).map((d) => d.id);
    selectScreens(order.filter((d) => on.includes(d)));
  };

  return { chooseMode, selectScreens, toggleScreen };
}
