import { describe, expect, it } from "vitest";
import type { AutoCapture, CaptureArea, Display, WindowInfo } from "../../bridge/types";
import { sampleSettings } from "../../test/fixtures";
import { describeAutoSound, desktopBounds, fitArea, sameWindow, toDesktopArea } from "./model";

const primary: Display = { id: "x11:DP-1", name: "Main", width: 1920, height: 1080, x: 0, y: 0, primary: true };
// a second display left of and above the primary one
const leftOf: Display = { id: "x11:HDMI-1", name: "Side", width: 1280, height: 1024, x: -1280, y: -200, primary: false };
const desk = (x: number, y: number, width: number, height: number): CaptureArea => ({ desktop: true, displayId: "", x, y, width, height });

describe("desktopBounds", () => {
  it.each([
    ["one display", [primary], { left: 0, top: 0, width: 1920, height: 1080 }],
    ["a display left of and above the primary", [primary, leftOf], { left: -1280, top: -200, width: 3200, height: 1280 }],
  ])("%s", (_name, list, bounds) => expect(desktopBounds(list)).toEqual(bounds));
});

describe("fitArea", () => {
  it.each([
    ["odd sides go down to even ones", [primary], desk(10, 20, 101, 77), desk(10, 20, 100, 76)],
    ["a width of 10 becomes 64", [primary], desk(100, 100, 10, 300), desk(100, 100, 64, 300)],
    ["wider than the desktop is cut to its width", [primary], desk(-50, 0, 5000, 400), desk(0, 0, 1920, 400)],
    ["kept inside the bottom right corner", [primary], desk(1900, 1070, 200, 100), desk(1720, 980, 200, 100)],
    ["fractions of a pixel round", [primary], desk(10.4, 10.6, 200, 100), desk(10, 11, 200, 100)],
    ["may lie left of and above the primary", [primary, leftOf], desk(-1500, -300, 400, 300), desk(-1280, -200, 400, 300)],
    ["a display-relative area becomes a desktop one", [primary], { desktop: false, displayId: "x11:DP-1", x: 5, y: 5, width: 99, height: 99 }, desk(5, 5, 98, 98)],
  ])("%s", (_name, list, area, fitted) => expect(fitArea(area, list)).toEqual(fitted));
});

describe("toDesktopArea", () => {
  const rel = (displayId: string): CaptureArea => ({ desktop: false, displayId, x: 10, y: 20, width: 300, height: 200 });
  it.each([
    ["a desktop area stays as it is", desk(-5, -6, 300, 200), desk(-5, -6, 300, 200)],
    ["relative to the named display", rel("x11:HDMI-1"), desk(-1270, -180, 300, 200)],
    ["an unknown display counts as the primary one", rel("x11:gone"), desk(10, 20, 300, 200)],
  ])("%s", (_name, area, out) => expect(toDesktopArea(area, [leftOf, primary])).toEqual(out));

  it("takes the first display when none is primary", () => {
    expect(toDesktopArea(rel("x11:gone"), [leftOf, { ...primary, primary: false }])).toEqual(desk(-1270, -180, 300, 200));
  });
});

describe("sameWindow", () => {
  const chosen = { id: "0x3a00007", exe: "Game.exe", title: "The Game", name: "Game" };
  const win = (over: Partial<WindowInfo>): WindowInfo => ({ id: "0x3a00007", title: "The Game", exe: "Game.exe", name: "Game", width: 800, height: 600, minimised: false, ...over });
  it.each([
    ["no chosen window", null, win({}), false],
    ["the same id", chosen, win({ title: "Other", exe: "other" }), true],
    ["a new id, the same program in another case and title", chosen, win({ id: "0x4c00001", exe: "game.EXE" }), true],
    ["a new id and another title", chosen, win({ id: "0x4c00001", title: "The Game — menu" }), false],
    ["a new id and another program", chosen, win({ id: "0x4c00001", exe: "Launcher.exe" }), false],
  ])("%s", (_name, c, w, same) => expect(sameWindow(c, w)).toBe(same));
});

describe("describeAutoSound", () => {
  const auto = (over: Partial<AutoCapture>): AutoCapture => ({ ...sampleSettings().autoCapture, ...over });
  it.each([
    ["the app's sound with the microphone", {}, { sound: "app", microphone: "on" }, "the game's or app's sound + microphone (Default input). Everything you hear if its program is not found."],
    ["absent sound counts as the app's", {}, { sound: undefined, microphone: "off" }, "the game's or app's sound, no microphone. Everything you hear if its program is not found."],
    ["everything, the manual microphone", { microphone: "USB Mic" }, { sound: "everything" }, "everything you hear + microphone (USB Mic)"],
    ["off, the microphone on", { microphone: null }, { sound: "off", microphone: "on" }, "microphone (Default input) only, no app sound"],
    ["same as capture with sound off", { systemAudio: false }, { sound: "sameAsCapture", microphone: "off" }, "no sound"],
    ["same as capture from chosen programs", { audioSource: "apps", audioApps: ["Game.exe", "voice"] }, { microphone: "off" }, "sound from Game, voice, no microphone"],
    ["same as capture, no program chosen", { audioSource: "apps", audioApps: [] }, { microphone: "sameAsCapture" }, "no sound"],
    ["the window's app while auto-start captures windows", { audioSource: "window" }, { capture: "window", microphone: "off" }, "the game's or app's sound, no microphone. Everything you hear if its window is not captured."],
    ["the window's app while auto-start captures screens", { audioSource: "window" }, { capture: "screens", microphone: "off" }, "everything you hear, no microphone"],
    ["the microphone same as capture", { microphone: "default" }, { sound: "off", microphone: undefined }, "microphone (Default input) only, no app sound"],
  ] as const)("%s", (_name, settings, over, text) =>
    expect(describeAutoSound(sampleSettings(settings as never), auto(over as Partial<AutoCapture>))).toBe(text),
  );
});
