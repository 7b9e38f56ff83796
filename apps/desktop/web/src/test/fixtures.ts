// Records and a scripted host shared by the page's tests.
import { MockIpc } from "../bridge/mock";
import { setPort } from "../bridge/port";
import type { AppSettings, BufferSnapshot, EngineStatus, LibraryItem, Settings, Tools } from "../bridge/types";

export function sampleSettings(over: Partial<Settings> = {}): Settings {
  return {
    ffmpegPath: null,
    libraryDir: "/home/player/Videos/Zavo",
    fps: 60,
    maxHeight: 1080,
    quality: "medium",
    encoder: "auto",
    bufferSeconds: 120,
    clipSeconds: 30,
    bufferStorage: "auto",
    recordingPartMinutes: 30,
    displayId: null,
    displayIds: [],
    multiDisplayOutput: "combined",
    captureSource: "screens",
    captureArea: null,
    captureWindow: null,
    systemAudio: true,
    systemAudioDevice: null,
    microphone: null,
    audioSource: "system",
    audioApps: [],
    audioAppTracks: false,
    autoCapture: {
      enabled: false,
      steamGames: true,
      chosenApps: false,
      fullscreenGames: false,
      apps: [],
      capture: "window",
      stopWhenClosed: true,
      stopDelaySeconds: 30,
      reviewWhenClosed: false,
      sound: "sameAsCapture",
      microphone: "sameAsCapture",
    },
    targets: [],
    ...over,
  };
}

export function sampleAppSettings(over: Partial<AppSettings> = {}): AppSettings {
  return {
    hotkeys: { saveClip: "Alt+F10", toggleRecording: "Alt+F9", toggleCapture: "", reviewBuffer: "" },
    startCaptureOnLaunch: false,
    launchAtLogin: false,
    startInTray: false,
    closeToTray: true,
    minimizeToTray: false,
    ui: {},
    ...over,
  };
}

export const sampleTools: Tools = {
  ffmpeg: "/usr/bin/ffmpeg",
  ffprobe: "/usr/bin/ffprobe",
  version: "5.1.6",
  encoders: ["libx264"],
  inputs: ["x11grab", "lavfi"],
};

export function sampleStatus(over: Partial<EngineStatus> = {}): EngineStatus {
  return {
    capturing: false,
    recording: false,
    bufferedSeconds: 0,
    bufferBytes: 0,
    recordingSeconds: 0,
    displayId: null,
    displays: [],
    canChooseDisplays: false,
    encoder: null,
    audioTracks: [],
    bufferStorage: null,
    autoCaptureTrigger: null,
    captureTarget: null,
    captureSource: null,
    error: null,
    ...over,
  };
}

export function sampleItem(over: Partial<LibraryItem> = {}): LibraryItem {
  return {
    id: "01J0000000000000000000CLIP",
    kind: "clip",
    title: "Clip",
    path: "/home/player/Videos/Zavo/clips/01J0000000000000000000CLIP.mp4",
    createdAt: "2026-03-05T14:05:00+01:00",
    durationSeconds: 30,
    sizeBytes: 1_000_000,
    width: 1920,
    height: 1080,
    hasAudio: true,
    thumbnail: null,
    uploads: [],
    ...over,
  };
}

/** A Vuvido snapshot of 40 s without sound tracks, filmstrip or per-display views. */
export function sampleSnapshot(over: Partial<BufferSnapshot> = {}): BufferSnapshot {
  return {
    id: "01J00000000000000000000SNP",
    path: "/review/a.mp4",
    durationSeconds: 40,
    createdAt: "",
    filmstrip: [],
    displays: [],
    previews: [],
    audio: [],
    ...over,
  };
}

/** A scripted host answering the four start-up requests, installed as the page's port. */
export function mockHost(
  records: { settings?: Settings; appSettings?: AppSettings; tools?: Tools; status?: EngineStatus } = {},
): MockIpc {
  const host = new MockIpc();
  host
    .reply("get_settings", records.settings ?? sampleSettings())
    .reply("get_app_settings", records.appSettings ?? sampleAppSettings())
    .reply("get_tools", records.tools ?? sampleTools)
    .reply("get_status", records.status ?? sampleStatus())
    .reply("take_pending_ui_action", null)
    .reply("update_app_settings", ({ settings }) => settings)
    .reply("update_settings", ({ settings }) => settings);
  setPort(host);
  return host;
}
