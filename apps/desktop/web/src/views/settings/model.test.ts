import { describe, expect, it } from "vitest";
import type { AutoCapture, AutoCaptureSupport } from "../../bridge/types";
import { sampleAppSettings, sampleSettings } from "../../test/fixtures";
import { describeAutoSound } from "../capture/model";
import {
  encoderOptions,
  ffmpegPathFromText,
  frameRates,
  h264Encoders,
  isDirty,
  mergeAudioApps,
  mergeRunningApps,
  nothingChosen,
  resolutionCaps,
  shownInputs,
  typedProgram,
} from "./model";

const stored = sampleSettings({ targets: [{ kind: "hushReels", id: "zavo", label: "Zavo", baseUrl: "https://clips.test" }] });
const storedApp = sampleAppSettings({ ui: { preview: "1" } });

describe("dirtiness", () => {
  it.each([
    ["the stored records", stored, storedApp, false],
    ["other upload targets only", { ...stored, targets: [] }, storedApp, false],
    ["a frame rate", { ...stored, fps: 30 }, storedApp, true],
    ["a desktop switch", stored, { ...storedApp, closeToTray: false }, true],
    ["a preference in the desktop draft", stored, { ...storedApp, ui: { preview: "2" } }, true],
  ])("%s", (_name, draft, appDraft, dirty) => {
    expect(isDirty(draft, stored, appDraft, storedApp)).toBe(dirty);
  });
});

describe("option lists", () => {
  it.each([
    [60, [24, 30, 48, 60, 90, 120]],
    [50, [24, 30, 48, 50, 60, 90, 120]],
    [144, [24, 30, 48, 60, 90, 120, 144]],
  ])("frame rates around a stored %i", (fps, list) => {
    expect(frameRates(fps)).toEqual(list);
  });

  it.each([
    [1080, [null, 2160, 1440, 1080, 900, 720, 480]],
    [null, [null, 2160, 1440, 1080, 900, 720, 480]],
    [800, [null, 2160, 1440, 1080, 900, 800, 720, 480]],
  ])("resolution caps around a stored %s", (maxHeight, list) => {
    expect(resolutionCaps(maxHeight)).toEqual(list);
  });

  it("keeps the H.264 encoders, the shown inputs and an unlisted chosen encoder", () => {
    const tools = { ffmpeg: "/usr/bin/ffmpeg", ffprobe: null, version: "6.1", encoders: ["libx264", "h264_vaapi", "hevc_vaapi", "libopenh264", "mpeg4"], inputs: ["x11grab", "pulse", "lavfi", "kmsgrab", "v4l2"] };
    expect(h264Encoders(tools)).toEqual(["libx264", "h264_vaapi", "libopenh264"]);
    expect(shownInputs(tools)).toEqual(["x11grab", "lavfi", "kmsgrab"]);
    expect(encoderOptions(["libx264"], "auto")).toEqual(["auto", "libx264"]);
    expect(encoderOptions(["libx264"], "h264_nvenc")).toEqual(["auto", "libx264", "h264_nvenc"]);
    expect(encoderOptions(["libx264"], "libx264")).toEqual(["auto", "libx264"]);
  });
});

describe("typed texts", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["\t ", null],
    ["/usr/bin/ffmpeg", "/usr/bin/ffmpeg"],
    [" /opt/ffmpeg ", " /opt/ffmpeg "],
  ])("the FFmpeg path %j is stored as %j", (text, path) => {
    expect(ffmpegPathFromText(text)).toBe(path);
  });

  it.each([
    ["windows", "C:\\Games\\Foo\\Launcher", "Launcher.exe"],
    ["windows", "bar.EXE", "bar.EXE"],
    ["windows", "/opt/foo/run_game", "run_game.exe"],
    ["windows", "  C:\\Games\\  ", null],
    ["linux", "/opt/foo/run_game", "run_game"],
    ["linux", "  run_game  ", "run_game"],
    ["linux", "Game.exe", "Game.exe"],
    ["linux", "wine\\Launcher", "wine\\Launcher"],
    ["linux", "/opt/foo/", null],
    ["macos", "/Applications/Game", "Game.exe"],
  ])("on %s, %j adds %j", (platform, text, name) => {
    expect(typedProgram(text, platform)).toBe(name);
  });
});

describe("program lists", () => {
  it("a chosen program the answer has under another case is not listed twice", () => {
    const answer = [{ exe: "game.exe", name: "Game", active: true, running: true }];
    expect(mergeAudioApps(answer, ["Game.EXE"])).toEqual(answer);
    expect(mergeAudioApps(answer, ["Game.EXE", "voice.exe", "VOICE.exe"])).toEqual([
      ...answer,
      { exe: "voice.exe", name: "voice", active: false, running: false },
    ]);
  });

  it("running programs list chosen ones first, keeping the order within each group", () => {
    const answer = [
      { exe: "a.exe", name: "A", running: true },
      { exe: "b.exe", name: "B", running: true },
      { exe: "c.exe", name: "C", running: true },
    ];
    expect(mergeRunningApps(answer, ["C.exe", "gone.exe", "a.exe"]).map((a) => [a.exe, a.running])).toEqual([
      ["a.exe", true],
      ["c.exe", true],
      ["gone.exe", false],
      ["b.exe", true],
    ]);
  });
});

describe("the nothing-chosen warning", () => {
  const off: AutoCapture = { ...sampleSettings().autoCapture, enabled: true, steamGames: false, chosenApps: false, fullscreenGames: false, apps: [] };
  const all: AutoCaptureSupport = { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true, waylandSession: false, screenCast: false, globalShortcuts: false };
  it.each<[string, Partial<AutoCapture>, AutoCaptureSupport | null, boolean]>([
    ["auto-start off", { enabled: false }, all, false],
    ["nothing on", {}, all, true],
    ["Steam games on", { steamGames: true }, all, false],
    ["Steam games on but unsupported", { steamGames: true }, { ...all, steamGames: false }, true],
    ["only full-screen games, supported", { fullscreenGames: true }, all, false],
    ["only full-screen games, unsupported", { fullscreenGames: true }, { ...all, fullscreenGames: false }, true],
    ["chosen apps on with none chosen", { chosenApps: true }, all, true],
    ["chosen apps on with one chosen", { chosenApps: true, apps: ["game.exe"] }, all, false],
    ["a chosen app but chosen apps off", { apps: ["game.exe"] }, all, true],
    ["no support answer", { steamGames: true }, null, true],
  ])("%s", (_name, over, support, shown) => {
    expect(nothingChosen({ ...off, ...over }, support)).toBe(shown);
  });
});

describe("what a capture that starts by itself records", () => {
  const base = sampleSettings({ systemAudio: true, audioSource: "system", audioApps: [], microphone: null });
  it.each<[string, Partial<typeof base>, Partial<AutoCapture>, string]>([
    ["the app, no microphone", {}, { sound: "app", microphone: "off" }, "the game's or app's sound, no microphone. Everything you hear if its program is not found."],
    ["everything with the default microphone", {}, { sound: "everything", microphone: "on" }, "everything you hear + microphone (Default input)"],
    ["the manual microphone only", { microphone: "Headset" }, { sound: "off", microphone: "sameAsCapture" }, "microphone (Headset) only, no app sound"],
    ["nothing", {}, { sound: "off", microphone: "sameAsCapture" }, "no sound"],
    ["manual sound from chosen apps", { audioSource: "apps", audioApps: ["game.exe", "Voice.EXE"] }, { sound: "sameAsCapture", microphone: "off" }, "sound from game, Voice, no microphone"],
    ["manual sound off", { systemAudio: false }, { sound: "sameAsCapture", microphone: "off" }, "no sound"],
    ["manual window sound, capturing the window", { audioSource: "window" }, { sound: "sameAsCapture", capture: "window", microphone: "off" }, "the game's or app's sound, no microphone. Everything you hear if its window is not captured."],
    ["manual window sound, capturing the screens", { audioSource: "window" }, { sound: "sameAsCapture", capture: "screens", microphone: "off" }, "everything you hear, no microphone"],
  ])("%s", (_name, settings, auto, text) => {
    expect(describeAutoSound({ ...base, ...settings }, auto)).toBe(text);
  });
});
