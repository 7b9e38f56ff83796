// The JSON records the native side answers with and the page sends back. Keys are camelCase as
// the command layer writes them; records the page sends back are always sent whole.

export interface CaptureArea {
  desktop: boolean;
  displayId: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CaptureWindow {
  id: string;
  exe: string;
  title: string;
  name: string;
}

export interface AutoCapture {
  enabled: boolean;
  steamGames: boolean;
  chosenApps: boolean;
  fullscreenGames: boolean;
  apps: string[];
  capture: "window" | "screens";
  stopWhenClosed: boolean;
  stopDelaySeconds: number;
  reviewWhenClosed: boolean;
  sound: "app" | "everything" | "off" | "sameAsCapture";
  microphone: "sameAsCapture" | "on" | "off";
}

export interface S3Target {
  kind: "s3";
  id: string;
  label: string;
  endpoint: string;
  region: string;
  bucket: string;
  accessKey: string;
  publicBaseUrl: string;
  prefix: string;
  pathStyle: boolean;
}

export interface ServerTarget {
  kind: "hushReels";
  id: string;
  label: string;
  baseUrl: string;
}

export type TargetConfig = S3Target | ServerTarget;

export interface Settings {
  ffmpegPath: string | null;
  libraryDir: string;
  fps: number;
  maxHeight: number | null;
  quality: "low" | "medium" | "high";
  encoder: string;
  bufferSeconds: number;
  clipSeconds: number;
  bufferStorage: "auto" | "memory" | "disk";
  recordingPartMinutes: number;
  displayId: string | null;
  displayIds: string[];
  multiDisplayOutput: "combined" | "separate";
  captureSource: "screens" | "window" | "area";
  captureArea: CaptureArea | null;
  captureWindow: CaptureWindow | null;
  systemAudio: boolean;
  systemAudioDevice: string | null;
  microphone: string | null;
  audioSource: "system" | "apps" | "window";
  audioApps: string[];
  audioAppTracks: boolean;
  autoCapture: AutoCapture;
  targets: TargetConfig[];
}

export interface Hotkeys {
  saveClip: string;
  toggleRecording: string;
  toggleCapture: string;
  reviewBuffer: string;
}

export type HotkeyAction = keyof Hotkeys;

export interface AppSettings {
  hotkeys: Hotkeys;
  startCaptureOnLaunch: boolean;
  launchAtLogin: boolean;
  startInTray: boolean;
  closeToTray: boolean;
  minimizeToTray: boolean;
  ui?: Record<string, string>;
}

export interface EngineStatus {
  capturing: boolean;
  recording: boolean;
  bufferedSeconds: number;
  bufferBytes?: number;
  recordingSeconds: number;
  displayId: string | null;
  displays?: string[];
  canChooseDisplays?: boolean;
  encoder: string | null;
  audioTracks: string[];
  bufferStorage?: string | null;
  autoCaptureTrigger?: string | null;
  captureTarget?: string | null;
  captureSource?: string | null;
  error: string | null;
  /** Not capturing yet: a start waits for the desktop to share the screens (its dialog may be up). */
  starting?: boolean;
}

export interface Tools {
  ffmpeg: string | null;
  ffprobe: string | null;
  version: string | null;
  encoders: string[];
  inputs: string[];
}

export interface UploadRecord {
  target: string;
  url: string;
  uploadedAt: string;
  remoteId?: string;
}

export interface LibraryItem {
  id: string;
  kind: "clip" | "recording" | "import";
  title: string;
  path: string;
  createdAt: string;
  durationSeconds: number | null;
  sizeBytes: number;
  width: number;
  height: number;
  hasAudio: boolean;
  thumbnail: string | null;
  uploads: UploadRecord[];
}

export interface SnapshotAudio {
  label: string;
  path: string;
  waveform: string | null;
  kind: "app" | "mix" | "microphone";
  silent: boolean;
}

export interface BufferSnapshot {
  id: string;
  path: string;
  durationSeconds: number;
  createdAt: string;
  filmstrip: string[];
  bufferedSeconds?: number;
  limitSeconds?: number;
  displays: string[];
  previews: { display: string; name: string; path: string }[];
  audio: SnapshotAudio[];
}

export interface Display {
  id: string;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  primary: boolean;
}

export interface WindowInfo {
  id: string;
  title: string;
  exe: string;
  name: string;
  width: number;
  height: number;
  minimised: boolean;
}

export interface AudioDevices {
  inputs: string[];
  outputs: string[];
}

export interface AudioApp {
  exe: string;
  name: string;
  active: boolean;
  running: boolean;
}

export interface RunningApp {
  exe: string;
  name: string;
  running: boolean;
}

export interface PreviewImage {
  dataUrl: string;
  width: number;
  height: number;
}

export interface HotkeyCheck {
  ok: boolean;
  reason: string | null;
}

export interface BufferRoom {
  diskFree: number | null;
  memoryAvailable: number | null;
  memoryTotal: number | null;
  memoryCap: number;
  autoMemoryBytes: number;
}

export interface AutoCaptureSupport {
  steamGames: boolean;
  chosenApps: boolean;
  fullscreenGames: boolean;
  steamInstalled: boolean;
  /** A Wayland session: its screens and areas capture black, only a program's window can be captured. */
  waylandSession: boolean;
  /** The Wayland desktop shares screens and areas through its screen-cast portal (its dialog asks which). */
  screenCast: boolean;
  /** The desktop portal offers global shortcuts, through which the hotkeys reach Zavo from anywhere. */
  globalShortcuts: boolean;
  /** The ids of the displays that the desktop's remembered choice shares without its dialog. */
  rememberedScreens?: string[];
}

/** A hotkey that is set but not in force: its accelerator as set, and why. */
export interface IdleHotkey {
  accelerator: string;
  reason: string;
}

/** The hotkeys set but not in force, by action; the others are left out. */
export interface HotkeysNotInForce {
  saveClip?: IdleHotkey;
  toggleRecording?: IdleHotkey;
  toggleCapture?: IdleHotkey;
  reviewBuffer?: IdleHotkey;
}

/** The command line a desktop's own keyboard shortcut runs for each hotkey's action. */
export interface HotkeyCommands {
  saveClip: string;
  toggleRecording: string;
  toggleCapture: string;
  reviewBuffer: string;
}

export interface ExportResult {
  path: string;
  sizeBytes: number;
  width: number;
  height: number;
  durationSeconds: number;
}

export interface ExportProgress {
  id: string;
  fraction: number;
}

export interface UploadProgress {
  id: string;
  targetId: string;
  uploadedBytes: number;
  totalBytes: number;
}

export interface UploadMeta {
  title: string;
  description: string | null;
  gameSlug: string | null;
  tags: string[];
  visibility: "public" | "unlisted";
}

export interface UploadOutcome {
  url: string;
  remoteId?: string | null;
  processing: boolean;
}

export interface Game {
  slug: string;
  title: string;
}

export interface DiscordAccount {
  id: string;
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
}

/** The clip server's account status as `zavo_status` answers it. */
export interface ServerStatus {
  online: boolean;
  hasKey: boolean;
  keyRejected: boolean;
  username: string | null;
  clipCount: number | null;
  storageBytes?: number | null;
  theme?: string | null;
  deviceProblem?: string | null;
  zavoId?: string | null;
  discord?: DiscordAccount | null;
  discordVisibility?: "any" | "member_servers" | "private";
}

/** One device of the account as `zavo_devices` lists it. */
export interface DeviceInfo {
  id: string;
  publicKey: string;
  createdAt: string | null;
  lastSeenAt: string | null;
  lastIp: string | null;
  current: boolean;
}

/** This installation's public key and the account's devices (none when the server gave no list). */
export interface DeviceList {
  thisDevice: string;
  devices: DeviceInfo[] | null;
}

/** The installer's progress event ("clips://ffmpeg-install"). */
export interface InstallProgress {
  phase: string;
  [key: string]: unknown;
}

export type EngineEvent =
  | ({ type: "status" } & EngineStatus)
  /**
   * Without `changed`: anything may have changed, the list is read again whole. Else the ids of
   * the items that changed or came (read again with `libraryItems`) and of those that went.
   */
  | { type: "libraryChanged"; changed?: string[]; removed?: string[] }
  /** A first load adopting the videos it found unlisted in the library folder: `added` of `found`. */
  | { type: "libraryLoading"; found: number; added: number }
  | { type: "clipSaved"; item: LibraryItem; behindSeconds?: number; picturesLeftOut?: boolean }
  | { type: "recordingSaved"; item: LibraryItem }
  | { type: "captureStopped"; error: string | null }
  | { type: "warning"; message: string }
  | { type: "autoCapture"; action: string; trigger: string; message: string | null }
  | { type: "bufferKept"; snapshot: BufferSnapshot; trigger: string }
  | { type: "saveNotice"; message: string };
