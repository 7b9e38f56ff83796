import { describe, expect, it } from "vitest";
import { api, appVersion, assetUrl, invokeCommand, isMissingFeature, isMissingMessage, isUnsupportedCode, normalizeError, onEngineEvent, onExportProgress, onFfmpegInstall, onHotkeysNotInForce, onUiAction, onUploadProgress } from "./bridge";
import { MockIpc } from "./mock";
import { setPort } from "./port";
import type { AppSettings, Settings, UploadMeta } from "./types";

function host(): MockIpc {
  const mock = new MockIpc();
  setPort(mock);
  return mock;
}

const settings = { fps: 60 } as unknown as Settings;
const appSettings = { ui: {} } as unknown as AppSettings;
const meta: UploadMeta = { title: "t", description: null, gameSlug: null, tags: [], visibility: "unlisted" };

// Every key of `api`: how it is called, the command it sends and the argument object it sends.
const TABLE: [keyof typeof api, unknown[], string, Record<string, unknown>][] = [
  ["getSettings", [], "get_settings", {}],
  ["updateSettings", [settings], "update_settings", { settings }],
  ["getAppSettings", [], "get_app_settings", {}],
  ["updateAppSettings", [appSettings], "update_app_settings", { settings: appSettings }],
  ["takePendingUiAction", [], "take_pending_ui_action", {}],
  ["checkHotkey", ["Alt+F10", "saveClip"], "check_hotkey", { accelerator: "Alt+F10", action: "saveClip" }],
  ["hotkeyCommands", [], "hotkey_commands", {}],
  ["hotkeysNotInForce", [], "hotkeys_not_in_force", {}],
  ["libraryExport", ["A", 8_000_000, null], "library_export", { id: "A", targetBytes: 8_000_000, dest: null }],
  ["bufferSnapshot", [], "buffer_snapshot", {}],
  [
    "bufferSaveRange",
    ["S", 1, 9.5, true, ["x11:DP-1"], [0, 2], [1], [[0, 2]], [[1, 0.5]]],
    "buffer_save_range",
    { id: "S", start: 1, end: 9.5, precise: true, displays: ["x11:DP-1"], audio: [0, 2], mixFrom: [1], denoise: [[0, 2]], gain: [[1, 0.5]] },
  ],
  ["bufferDenoiseTrack", ["S", 1, 2], "buffer_denoise_track", { id: "S", track: 1, level: 2 }],
  ["bufferKept", [], "buffer_kept", {}],
  ["bufferDiscard", ["S"], "buffer_discard", { id: "S" }],
  ["bufferRoom", [], "buffer_room", {}],
  ["clipboardCopyFile", ["/v/a.mp4"], "clipboard_copy_file", { path: "/v/a.mp4" }],
  ["installFfmpeg", [], "install_ffmpeg", {}],
  ["cancelFfmpegInstall", [], "cancel_ffmpeg_install", {}],
  ["getTools", [], "get_tools", {}],
  ["refreshTools", [], "refresh_tools", {}],
  ["listDisplays", [], "list_displays", {}],
  ["listAudioDevices", [], "list_audio_devices", {}],
  ["capturePreview", ["x11:DP-1", 320], "capture_preview", { displayId: "x11:DP-1", maxWidth: 320 }],
  ["listAudioApps", [], "list_audio_apps", {}],
  ["autoCaptureSupport", [], "auto_capture_support", {}],
  ["listRunningApps", [], "list_running_apps", {}],
  ["listWindows", [], "list_windows", {}],
  ["windowPreview", ["0x3a00007", 320], "window_preview", { id: "0x3a00007", maxWidth: 320 }],
  ["getStatus", [], "get_status", {}],
  ["startCapture", [], "start_capture", {}],
  ["stopCapture", [], "stop_capture", {}],
  ["saveClip", [45, ["x11:DP-1"]], "save_clip", { seconds: 45, displays: ["x11:DP-1"] }],
  ["startRecording", [], "start_recording", {}],
  ["stopRecording", [], "stop_recording", {}],
  ["libraryList", [], "library_list", {}],
  ["libraryItems", [["A", "B"]], "library_items", { ids: ["A", "B"] }],
  ["libraryRename", ["A", "Ace"], "library_rename", { id: "A", title: "Ace" }],
  ["libraryDelete", ["A"], "library_delete", { id: "A" }],
  ["libraryImport", ["/v/b.mkv"], "library_import", { path: "/v/b.mkv" }],
  ["libraryTrim", ["A", 2, 8, false], "library_trim", { id: "A", start: 2, end: 8, precise: false }],
  ["libraryThumbnail", ["A"], "library_thumbnail", { id: "A" }],
  ["libraryReveal", ["A"], "library_reveal", { id: "A" }],
  ["targetSetSecret", ["t1", "s3cret"], "target_set_secret", { targetId: "t1", secret: "s3cret" }],
  ["targetHasSecret", ["t1"], "target_has_secret", { targetId: "t1" }],
  ["targetClearSecret", ["t1"], "target_clear_secret", { targetId: "t1" }],
  ["hushreelsRegister", ["https://z", "ana", "a@b.c"], "hushreels_register", { baseUrl: "https://z", username: "ana", email: "a@b.c" }],
  ["hushreelsGames", ["https://z"], "hushreels_games", { baseUrl: "https://z" }],
  ["upload", ["A", "zavo", meta], "upload", { id: "A", targetId: "zavo", meta }],
  ["zavoWaitReady", ["A", "zavo", "r1", "https://z/c/r1"], "zavo_wait_ready", { id: "A", targetId: "zavo", remoteId: "r1", url: "https://z/c/r1" }],
  ["openLink", ["https://z"], "open_link", { url: "https://z" }],
  ["zavoNewId", ["zavo"], "zavo_new_id", { targetId: "zavo" }],
  ["zavoUnlinkDiscord", ["zavo"], "zavo_unlink_discord", { targetId: "zavo" }],
  ["zavoSetDiscordVisibility", ["zavo", "private"], "zavo_set_discord_visibility", { targetId: "zavo", visibility: "private" }],
  ["zavoStatus", ["zavo"], "zavo_status", { targetId: "zavo" }],
  ["zavoSetTheme", ["zavo", "sky"], "zavo_set_theme", { targetId: "zavo", theme: "sky" }],
  ["zavoClipViews", ["zavo"], "zavo_clip_views", { targetId: "zavo" }],
  ["zavoDeviceSignIn", ["https://z", "ZV-1"], "zavo_device_sign_in", { baseUrl: "https://z", zavoId: "ZV-1" }],
  ["zavoCopyKey", ["zavo"], "zavo_copy_key", { targetId: "zavo" }],
  ["zavoDevices", ["zavo"], "zavo_devices", { targetId: "zavo" }],
  ["zavoRemoveDevice", ["zavo", "d2"], "zavo_remove_device", { targetId: "zavo", deviceId: "d2" }],
  ["zavoRemoveUpload", ["A", "https://z/c/r1"], "zavo_remove_upload", { id: "A", url: "https://z/c/r1" }],
];

const camel = (command: string) => command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

describe("api", () => {
  it("has exactly the 61 commands, each keyed by its name in camel case", () => {
    expect(TABLE).toHaveLength(61);
    expect(Object.keys(api).sort()).toEqual(TABLE.map(([key]) => key).sort());
    for (const [key, , command] of TABLE) expect(key).toBe(camel(command));
  });

  it.each(TABLE)("%s sends its command with the exact arguments", async (key, params, command, args) => {
    const mock = host().reply(command, "reply");
    const call = api[key] as (...a: unknown[]) => Promise<unknown>;
    await expect(call(...params)).resolves.toBe("reply");
    expect(mock.calls).toEqual([{ cmd: command, args }]);
    // what crosses to the host is JSON: no key may be dropped as undefined
    expect(JSON.parse(JSON.stringify(mock.calls[0].args))).toEqual(args);
  });

  it("saveClip without a length sends seconds and displays as null, not absent", async () => {
    const mock = host().reply("save_clip", null);
    await api.saveClip();
    expect(mock.calls[0].args).toStrictEqual({ seconds: null, displays: null });
  });

  it("bufferSaveRange with only id, start and end sends precise false and the other keys null", async () => {
    const mock = host().reply("buffer_save_range", null);
    await api.bufferSaveRange("S", 0, 3);
    expect(mock.calls[0].args).toStrictEqual({
      id: "S", start: 0, end: 3, precise: false, displays: null, audio: null, mixFrom: null, denoise: null, gain: null,
    });
  });
});

describe("invokeCommand", () => {
  it("sends an empty object when there are no arguments and resolves with the reply", async () => {
    const mock = host().reply("get_status", { capturing: true });
    await expect(invokeCommand("get_status")).resolves.toEqual({ capturing: true });
    expect(mock.calls[0].args).toEqual({});
  });

  it("rejects with the normalised error of a command error and of a shell refusal", async () => {
    const mock = host().reject("start_capture", { code: "alreadyCapturing", message: "Capture is already running." });
    await expect(api.startCapture()).rejects.toEqual({ code: "alreadyCapturing", message: "Capture is already running." });
    mock.reject("plugin:window|show", "window.show not allowed. Permissions associated with this command: window:allow-show");
    await expect(invokeCommand("plugin:window|show")).rejects.toEqual({
      code: "unknown",
      message: "window.show not allowed. Permissions associated with this command: window:allow-show",
    });
  });
});

describe("normalizeError", () => {
  it.each([
    ["a command error", { code: "io", message: "Disk full." }, { code: "io", message: "Disk full." }],
    ["a numeric code", { code: 42, message: "Boom." }, { code: "unknown", message: "Boom." }],
    ["no code", { message: "Plain." }, { code: "unknown", message: "Plain." }],
    ["a non-text message", { code: "x", message: 7 }, { code: "x", message: "7" }],
    ["an Error", new Error("thrown"), { code: "unknown", message: "thrown" }],
    ["a bare text", "Command foo not found", { code: "unknown", message: "Command foo not found" }],
    ["a number", 404, { code: "unknown", message: "404" }],
    ["null", null, { code: "unknown", message: "null" }],
    ["an object without message", { code: "io" }, { code: "unknown", message: "[object Object]" }],
  ])("%s", (_, failure, expected) => {
    expect(normalizeError(failure)).toEqual(expected);
  });
});

describe("the missing-feature rule", () => {
  it.each([
    [{ code: "unsupported", message: "Previews are not available yet." }, true, false],
    [{ code: "unknown", message: "Command capture_preview not found" }, false, true],
    [{ code: "unknown", message: "window.show NOT ALLOWED." }, false, true],
    [{ code: "invalid", message: "Unknown Command buffer_snapshot" }, false, true],
    [{ code: "ffmpeg", message: "FFmpeg exited with 1." }, false, false],
    [{ code: "cancelled", message: "Cancelled." }, false, false],
  ])("%o: code test %s, message test %s", (error, byCode, byMessage) => {
    expect(isUnsupportedCode(error)).toBe(byCode);
    expect(isMissingMessage(error)).toBe(byMessage);
    expect(isMissingFeature(error)).toBe(byCode || byMessage);
  });

  it("applies to raw rejections too", () => {
    expect(isMissingFeature("Command zavo_status not found")).toBe(true);
    expect(isMissingFeature({ code: "io", message: "Disk full." })).toBe(false);
  });
});

describe("event registrations", () => {
  it.each([
    [onUiAction, "clips://ui-action", "reviewBuffer"],
    [onEngineEvent, "clips://event", { type: "libraryChanged" }],
    [onUploadProgress, "clips://upload-progress", { id: "A", uploadedBytes: 1, totalBytes: 2 }],
    [onFfmpegInstall, "clips://ffmpeg-install", { phase: "download" }],
    [onExportProgress, "clips://export-progress", { id: "A", fraction: 0.5 }],
    [onHotkeysNotInForce, "clips://hotkeys", { saveClip: { accelerator: "Ctrl+Shift+S", reason: "why" } }],
  ] as const)("%# listens to %s, passes only the payload, and resolves to its removal", async (register, event, payload) => {
    const mock = host();
    const seen: unknown[] = [];
    const remove = await (register as (h: (p: unknown) => void) => Promise<() => void>)((p) => seen.push(p));
    mock.emit(event, payload);
    expect(seen).toEqual([payload]);
    remove();
    mock.emit(event, payload);
    expect(seen).toHaveLength(1);
    expect(mock.listenerCount(event)).toBe(0);
  });
});

describe("asset URLs and the version", () => {
  it("turns a path into the host's asset URL", () => {
    host();
    expect(assetUrl("/home/p/Zavo/thumbs/a b.jpg")).toBe("http://127.0.0.1:1/token/home/p/Zavo/thumbs/a%20b.jpg");
  });

  it("asks the shell's app group for the version", async () => {
    const mock = host();
    await expect(appVersion()).resolves.toBe("0.3.7");
    expect(mock.calls).toEqual([{ cmd: "plugin:app|version", args: {} }]);
  });

  it("without a host every command fails as a missing feature", async () => {
    setPort(null);
    const failure = await api.getStatus().catch((e: unknown) => e);
    expect(isMissingFeature(failure)).toBe(true);
  });
});
