// The Capture view's figures, derived afresh on every render from the settings, the engine status
// and the display list: lengths, the display in use, what is recorded, the selected screens and
// the choices a save offers.
import type { AutoCapture, CaptureArea, CaptureWindow, Display, EngineStatus, Settings, WindowInfo } from "../../bridge/types";

export const RESOLUTION_CHOICES = [2160, 1440, 1080, 720, 480];
export const FRAME_RATES = [24, 30, 48, 60, 90, 120];
export const CLIP_CHIPS = [15, 30, 60, 120];
export const BUFFER_CHIPS = [30, 60, 120, 300, 600];
/** The H.264 encoders the engine chooses among, in its order; the settings take no other. */
export const H264_ENCODERS = ["h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"];
export const ROOMY_QUERY = "(min-width: 1500px) and (min-height: 940px)";
export const STATUS_CLOCK_MS = 500;
export const VUVIDO_MINIMUM = 2;
export const DEFAULT_BUFFER = 60;
export const DEFAULT_CLIP = 30;

/** "{n} s", or "{n/60} min" for a whole number of minutes from one minute on. */
export function formatLength(n: number): string {
  return n < 60 || n % 60 !== 0 ? `${n} s` : `${n / 60} min`;
}

/** The CSS inset() of one display inside the picture that tiles the selected displays. */
export function screenInset(id: string, selected: string[], displays: Display[]): string | null {
  const display = displays.find((d) => d.id === id);
  const chosen = selected.map((s) => displays.find((d) => d.id === s));
  if (!display || chosen.some((d) => !d)) return null;
  const list = chosen as Display[];
  if (list.length === 0) return null;
  const L = Math.min(...list.map((d) => d.x));
  const T = Math.min(...list.map((d) => d.y));
  const W = Math.max(...list.map((d) => d.x + d.width)) - L;
  const H = Math.max(...list.map((d) => d.y + d.height)) - T;
  if (!(W > 0) || !(H > 0)) return null;
  const side = (fraction: number) => `${Math.max(0, fraction * 100).toFixed(3)}%`;
  const { x, y, width: w, height: h } = display;
  return `inset(${side((y - T) / H)} ${side((L + W - x - w) / W)} ${side((T + H - y - h) / H)} ${side((x - L) / W)})`;
}

export interface InsetSides {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

/** The four sides of a `screenInset` text as fractions of the picture, or null when it is none. */
export function insetSides(view: string | null | undefined): InsetSides | null {
  const m = /^inset\(\s*([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s+([\d.]+)%\s*\)$/.exec(view ?? "");
  if (!m) return null;
  const [top, right, bottom, left] = m.slice(1, 5).map((v) => Number(v) / 100);
  if (![top, right, bottom, left].every(Number.isFinite) || left + right >= 1 || top + bottom >= 1) return null;
  return { top, right, bottom, left };
}

/** Halves down to an even number, never below zero. */
export function evenDown(v: number): number {
  return Math.max(0, Math.floor(v / 2) * 2);
}

/** The area a new "area" capture starts from: the middle quarter of a display. */
export function defaultArea(display: Display): CaptureArea {
  const width = evenDown(display.width / 2);
  const height = evenDown(display.height / 2);
  return {
    desktop: true,
    displayId: "",
    x: display.x + evenDown((display.width - width) / 2),
    y: display.y + evenDown((display.height - height) / 2),
    width,
    height,
  };
}

export type Mode = "screens" | "window" | "area";
export type Phase = "recording" | "buffering" | "starting" | "idle";

export interface SaveChoice {
  id: string;
  name: string;
  view: string | null;
}

export interface CaptureFigures {
  B: number;
  C: number;
  b: number;
  D0: string | null;
  current: Display | null;
  mode: Mode;
  capturedWindow: string | null;
  S: string[];
  saveChoices: SaveChoice[] | null;
  phase: Phase;
}

export function displayName(id: string, displays: Display[] | null): string {
  const found = displays?.find((d) => d.id === id);
  return found?.name || `Display ${id}`;
}

export function deriveCapture(
  settings: Settings | null,
  status: EngineStatus,
  displays: Display[] | null,
  override: number | null,
): CaptureFigures {
  const listed = displays ?? [];
  const B = settings?.bufferSeconds ?? DEFAULT_BUFFER;
  const C = Math.min(override ?? settings?.clipSeconds ?? DEFAULT_CLIP, B);
  const b = Math.min(B, status.bufferedSeconds);
  const settingsDisplay = settings?.displayId ?? null;
  const D0 =
    settingsDisplay && listed.some((d) => d.id === settingsDisplay)
      ? settingsDisplay
      : listed.find((d) => d.primary)?.id ?? settingsDisplay ?? null;
  const current = status.displayId !== null ? listed.find((d) => d.id === status.displayId) ?? null : listed.find((d) => d.id === D0) ?? null;
  const capturing = status.capturing;
  let mode: Mode;
  if (capturing) mode = status.captureTarget ? "window" : status.captureSource === "area" ? "area" : "screens";
  else mode = settings?.captureSource ?? "screens";
  const capturedWindow = capturing ? status.captureTarget ?? null : null;

  let S: string[];
  if (capturedWindow || (!capturing && mode !== "screens")) S = [];
  else if (capturing && status.displays && status.displays.length > 0) S = status.displays;
  else {
    const fromSettings = settings && Array.isArray(settings.displayIds) ? settings.displayIds.filter((id) => listed.some((d) => d.id === id)) : [];
    S = fromSettings.length > 0 ? fromSettings : D0 ? [D0] : [];
  }

  const saveChoices =
    capturing && status.canChooseDisplays === true && S.length > 1
      ? S.map((id) => ({ id, name: displayName(id, displays), view: screenInset(id, S, listed) }))
      : null;
  const phase: Phase = status.recording ? "recording" : capturing ? "buffering" : status.starting ? "starting" : "idle";
  return { B, C, b, D0, current, mode, capturedWindow, S, saveChoices, phase };
}

/** The name of a group of screens in the save menu: "Both screens" or "All {k} screens". */
export function screensWord(n: number): string {
  return n === 2 ? "Both screens" : `All ${n} screens`;
}

// Review requests the view has handled. The view is mounted afresh each time it is shown, so the
// memory lives here: a request is handled once, and coming back to the view does not repeat it.
// A counter below the memory comes from a new shell and starts the memory again.
let handledReview = 0;

export function takeReviewRequest(n: number): boolean {
  if (n < handledReview) handledReview = 0;
  if (n === handledReview) return false;
  handledReview = n;
  return true;
}

export function forgetReviewRequests(): void {
  handledReview = 0;
}

export interface Bounds {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The smallest rectangle holding every display, in desktop pixels. */
export function desktopBounds(displays: Display[]): Bounds {
  if (displays.length === 0) return { left: 0, top: 0, width: 0, height: 0 };
  const left = Math.min(...displays.map((d) => d.x));
  const top = Math.min(...displays.map((d) => d.y));
  return {
    left,
    top,
    width: Math.max(...displays.map((d) => d.x + d.width)) - left,
    height: Math.max(...displays.map((d) => d.y + d.height)) - top,
  };
}

/** An area in desktop pixels; one stored relative to a display is moved by that display's corner. */
export function toDesktopArea(area: CaptureArea, displays: Display[]): CaptureArea {
  if (area.desktop) return area;
  const display = displays.find((d) => d.id === area.displayId) ?? displays.find((d) => d.primary) ?? displays[0];
  const dx = display?.x ?? 0;
  const dy = display?.y ?? 0;
  return { desktop: true, displayId: "", x: area.x + dx, y: area.y + dy, width: area.width, height: area.height };
}

export const SMALLEST_AREA = 64;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** The area kept on the desktop: at least 64 × 64, even sides, no larger than the desktop. */
export function fitArea(area: CaptureArea, displays: Display[]): CaptureArea {
  const B = desktopBounds(displays);
  const width = evenDown(clamp(area.width, SMALLEST_AREA, B.width));
  const height = evenDown(clamp(area.height, SMALLEST_AREA, B.height));
  return {
    desktop: true,
    displayId: "",
    x: clamp(Math.round(area.x), B.left, B.left + B.width - width),
    y: clamp(Math.round(area.y), B.top, B.top + B.height - height),
    width,
    height,
  };
}

/** The area the area picker shows: the stored one, else one in the middle of the primary (else first) display. */
export function shownArea(area: CaptureArea | null, displays: Display[]): CaptureArea {
  const start = displays.find((d) => d.primary) ?? displays[0];
  return fitArea(area ? toDesktopArea(area, displays) : defaultArea(start), displays);
}

/** The displays that an area in desktop pixels lies on, in list order. */
export function displaysUnder(area: CaptureArea, displays: Display[]): Display[] {
  return displays.filter((d) => area.x < d.x + d.width && area.x + area.width > d.x && area.y < d.y + d.height && area.y + area.height > d.y);
}

/** Whether a listed window is the chosen one: the same id, or the same program (any case) and title. */
/** The id of the window list's entry for a window of a Wayland program, which the desktop's dialog chooses. */
export const WAYLAND_WINDOW_ID = "wayland";
/** The note under that entry. */
export const WAYLAND_WINDOW_NOTE = "The desktop asks once, then finds it again by its program and title";

export function sameWindow(chosen: CaptureWindow | null | undefined, window: WindowInfo): boolean {
  if (!chosen) return false;
  if (chosen.id === window.id) return true;
  return chosen.exe.toLowerCase() === window.exe.toLowerCase() && chosen.title === window.title;
}

const withoutExe = (exe: string) => exe.replace(/\.exe$/i, "");

/** What auto-started capture records, as the words after "Records: ". */
export function describeAutoSound(
  settings: Pick<Settings, "systemAudio" | "audioSource" | "audioApps" | "microphone">,
  auto: Partial<Pick<AutoCapture, "sound" | "microphone" | "capture">>,
): string {
  let app: string | null = null;
  let note: string | null = null;
  const sound = auto.sound ?? "app";
  if (sound === "app") {
    app = "the game's or app's sound";
    note = "Everything you hear if its program is not found.";
  } else if (sound === "everything") app = "everything you hear";
  else if (sound === "sameAsCapture" && settings.systemAudio) {
    const source = settings.audioSource ?? "system";
    if (source === "apps") {
      const programs = (settings.audioApps ?? []).map(withoutExe);
      app = programs.length > 0 ? `sound from ${programs.join(", ")}` : null;
    } else if (source === "window" && auto.capture === "window") {
      app = "the game's or app's sound";
      note = "Everything you hear if its window is not captured.";
    } else app = "everything you hear";
  }

  const mic = auto.microphone ?? "sameAsCapture";
  let device: string | null = null;
  if (mic === "on") device = settings.microphone ?? "default";
  else if (mic === "sameAsCapture") device = settings.microphone;
  const microphone = device === null ? null : `microphone (${device === "default" ? "Default input" : device})`;

  let text: string;
  if (app && microphone) text = `${app} + ${microphone}`;
  else if (app) text = `${app}, no microphone`;
  else if (microphone) text = `${microphone} only, no app sound`;
  else text = "no sound";
  return note ? `${text}. ${note}` : text;
}
