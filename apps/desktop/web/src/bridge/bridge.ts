// The page's only way to the native side: `invokeCommand` and the command object `api`, the five
// event registrations, asset URLs and the application version. Every failure reaches callers as
// the page's error value {code, message}.
import { port, type Unlisten } from "./port";
import type {
  AppSettings,
  AudioApp,
  AudioDevices,
  AutoCaptureSupport,
  BufferRoom,
  BufferSnapshot,
  Display,
  EngineEvent,
  ExportProgress,
  ExportResult,
  Game,
  HotkeyAction,
  HotkeyCheck,
  HotkeyCommands,
  HotkeysNotInForce,
  InstallProgress,
  LibraryItem,
  PreviewImage,
  RunningApp,
  DeviceList,
  ServerStatus,
  Settings,
  Tools,
  EngineStatus,
  UploadMeta,
  UploadOutcome,
  UploadProgress,
  WindowInfo,
} from "./types";

export interface PageError {
  code: string;
  message: string;
}

/** Makes the page's error value from anything a call rejects with. */
export function normalizeError(failure: unknown): PageError {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const { code, message } = failure as { code?: unknown; message: unknown };
    return { code: typeof code === "string" ? code : "unknown", message: String(message) };
  }
  return { code: "unknown", message: String(failure) };
}

/** Invokes a native command; rejects with the normalised error. */
export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await port().invoke(command, args)) as T;
  } catch (failure) {
    throw normalizeError(failure);
  }
}

const MISSING_MESSAGE = /not found|not allowed|unknown command/i;

/** The code test of the missing-feature rule: the native side answered "unsupported". */
export function isUnsupportedCode(error: PageError): boolean {
  return error.code === "unsupported";
}

/** The message test of the missing-feature rule: the shell lacks or refuses the command. */
export function isMissingMessage(error: PageError): boolean {
  return MISSING_MESSAGE.test(error.message);
}

/** Both tests: a command that the native side lacks or refuses, not an ordinary failure. */
export function isMissingFeature(failure: unknown): boolean {
  const error = normalizeError(failure);
  return isUnsupportedCode(error) || isMissingMessage(error);
}

type Pair = [number, number];

export const api = {
  getSettings: () => invokeCommand<Settings>("get_settings"),
  updateSettings: (settings: Settings) => invokeCommand<Settings>("update_settings", { settings }),
  getAppSettings: () => invokeCommand<AppSettings>("get_app_settings"),
  updateAppSettings: (settings: AppSettings) =>
    invokeCommand<AppSettings>("update_app_settings", { settings }),
  takePendingUiAction: () => invokeCommand<string | null>("take_pending_ui_action"),
  checkHotkey: (accelerator: string, action: HotkeyAction) =>
    invokeCommand<HotkeyCheck>("check_hotkey", { accelerator, action }),
  hotkeyCommands: () => invokeCommand<HotkeyCommands>("hotkey_commands"),
  hotkeysNotInForce: () => invokeCommand<HotkeysNotInForce>("hotkeys_not_in_force"),
  libraryExport: (id: string, targetBytes: number | null, dest: string | null) =>
    invokeCommand<ExportResult>("library_export", { id, targetBytes, dest }),
  bufferSnapshot: () => invokeCommand<BufferSnapshot>("buffer_snapshot"),
  bufferSaveRange: (
    id: string,
    start: number,
    end: number,
    precise = false,
    displays: string[] | null = null,
    audio: number[] | null = null,
    mixFrom: number[] | null = null,
    denoise: Pair[] | null = null,
    gain: Pair[] | null = null,
  ) =>
    invokeCommand<LibraryItem>("buffer_save_range", {
      id,
      start,
      end,
      precise,
      displays,
      audio,
      mixFrom,
      denoise,
      gain,
    }),
  bufferDenoiseTrack: (id: string, track: number, level: number) =>
    invokeCommand<string>("buffer_denoise_track", { id, track, level }),
  bufferKept: () => invokeCommand<BufferSnapshot | null>("buffer_kept"),
  bufferDiscard: (id: string) => invokeCommand<null>("buffer_discard", { id }),
  bufferRoom: () => invokeCommand<BufferRoom>("buffer_room"),
  clipboardCopyFile: (path: string) => invokeCommand<null>("clipboard_copy_file", { path }),
  installFfmpeg: () => invokeCommand<Tools>("install_ffmpeg"),
  cancelFfmpegInstall: () => invokeCommand<null>("cancel_ffmpeg_install"),
  getTools: () => invokeCommand<Tools>("get_tools"),
  refreshTools: () => invokeCommand<Tools>("refresh_tools"),
  listDisplays: () => invokeCommand<Display[]>("list_displays"),
  listAudioDevices: () => invokeCommand<AudioDevices>("list_audio_devices"),
  capturePreview: (displayId: string, maxWidth: number) =>
    invokeCommand<PreviewImage>("capture_preview", { displayId, maxWidth }),
  listAudioApps: () => invokeCommand<AudioApp[]>("list_audio_apps"),
  autoCaptureSupport: () => invokeCommand<AutoCaptureSupport>("auto_capture_support"),
  listRunningApps: () => invokeCommand<RunningApp[]>("list_running_apps"),
  listWindows: () => invokeCommand<WindowInfo[]>("list_windows"),
  windowPreview: (id: string, maxWidth: number) =>
    invokeCommand<PreviewImage>("window_preview", { id, maxWidth }),
  getStatus: () => invokeCommand<EngineStatus>("get_status"),
  startCapture: () => invokeCommand<EngineStatus>("start_capture"),
  stopCapture: () => invokeCommand<EngineStatus>("stop_capture"),
  saveClip: (seconds: number | null = null, displays: string[] | null = null) =>
    invokeCommand<LibraryItem>("save_clip", { seconds, displays }),
  startRecording: () => invokeCommand<EngineStatus>("start_recording"),
  stopRecording: () => invokeCommand<LibraryItem>("stop_recording"),
  libraryList: () => invokeCommand<LibraryItem[]>("library_list"),
  /** The items with these ids, in the list's order; an id no item has any more is left out. */
  libraryItems: (ids: string[]) => invokeCommand<LibraryItem[]>("library_items", { ids }),
  libraryRename: (id: string, title: string) =>
    invokeCommand<LibraryItem>("library_rename", { id, title }),
  libraryDelete: (id: string) => invokeCommand<null>("library_delete", { id }),
  libraryImport: (path: string) => invokeCommand<LibraryItem>("library_import", { path }),
  libraryTrim: (id: string, start: number, end: number, precise: boolean) =>
    invokeCommand<LibraryItem>("library_trim", { id, start, end, precise }),
  libraryThumbnail: (id: string) => invokeCommand<LibraryItem>("library_thumbnail", { id }),
  libraryReveal: (id: string) => invokeCommand<null>("library_reveal", { id }),
  targetSetSecret: (targetId: string, secret: string) =>
    invokeCommand<null>("target_set_secret", { targetId, secret }),
  targetHasSecret: (targetId: string) => invokeCommand<boolean>("target_has_secret", { targetId }),
  targetClearSecret: (targetId: string) => invokeCommand<null>("target_clear_secret", { targetId }),
  hushreelsRegister: (baseUrl: string, username: string, email: string) =>
    invokeCommand<string>("hushreels_register", { baseUrl, username, email }),
  hushreelsGames: (baseUrl: string) => invokeCommand<Game[]>("hushreels_games", { baseUrl }),
  upload: (id: string, targetId: string, meta: UploadMeta) =>
    invokeCommand<UploadOutcome>("upload", { id, targetId, meta }),
  zavoWaitReady: (id: string, targetId: string, remoteId: string, url: string) =>
    invokeCommand<string>("zavo_wait_ready", { id, targetId, remoteId, url }),
  openLink: (url: string) => invokeCommand<null>("open_link", { url }),
  zavoNewId: (targetId: string) => invokeCommand<string>("zavo_new_id", { targetId }),
  zavoUnlinkDiscord: (targetId: string) => invokeCommand<null>("zavo_unlink_discord", { targetId }),
  zavoSetDiscordVisibility: (targetId: string, visibility: string) =>
    invokeCommand<string>("zavo_set_discord_visibility", { targetId, visibility }),
  zavoStatus: (targetId: string) => invokeCommand<ServerStatus>("zavo_status", { targetId }),
  zavoSetTheme: (targetId: string, theme: string) =>
    invokeCommand<string>("zavo_set_theme", { targetId, theme }),
  zavoClipViews: (targetId: string) =>
    invokeCommand<Record<string, number>>("zavo_clip_views", { targetId }),
  zavoDeviceSignIn: (baseUrl: string, zavoId: string) =>
    invokeCommand<string>("zavo_device_sign_in", { baseUrl, zavoId }),
  zavoCopyKey: (targetId: string) => invokeCommand<null>("zavo_copy_key", { targetId }),
  zavoDevices: (targetId: string) => invokeCommand<DeviceList>("zavo_devices", { targetId }),
  zavoRemoveDevice: (targetId: string, deviceId: string) =>
    invokeCommand<null>("zavo_remove_device", { targetId, deviceId }),
  zavoRemoveUpload: (id: string, url: string) =>
    invokeCommand<LibraryItem>("zavo_remove_upload", { id, url }),
};

export type Api = typeof api;

/** A registration for one native event: resolves to the function that removes the handler. */
export type Registration<P> = (handler: (payload: P) => void) => Promise<Unlisten>;

function registration<P>(event: string): Registration<P> {
  return (handler) => port().listen(event, (payload) => handler(payload as P));
}

export const onUiAction: Registration<string> = registration("clips://ui-action");
export const onEngineEvent: Registration<EngineEvent> = registration("clips://event");
export const onUploadProgress: Registration<UploadProgress> = registration("clips://upload-progress");
export const onFfmpegInstall: Registration<InstallProgress> = registration("clips://ffmpeg-install");
export const onExportProgress: Registration<ExportProgress> = registration("clips://export-progress");
export const onHotkeysNotInForce: Registration<HotkeysNotInForce> = registration("clips://hotkeys");

/** The URL under which the page may show a local file (video, thumbnail, still, waveform). */
export function assetUrl(path: string): string {
  return port().convertFileSrc(path);
}

/** The application's version text. */
export function appVersion(): Promise<string> {
  return invokeCommand<string>("plugin:app|version");
}
