import { describe, expect, it } from "vitest";
import type { Display } from "../../bridge/types";
import { sampleSettings, sampleStatus } from "../../test/fixtures";
import { describeAutoStart } from "./autoStart";
import { defaultArea, deriveCapture, formatLength, screenInset, takeReviewRequest, forgetReviewRequests } from "./model";

const left: Display = { id: "x11:DP-1", name: "Left", width: 1920, height: 1080, x: 0, y: 0, primary: true };
const right: Display = { id: "x11:HDMI-1", name: "", width: 1280, height: 720, x: 1920, y: 360, primary: false };
const displays = [left, right];

describe("formatLength", () => {
  it.each([
    [15, "15 s"],
    [59, "59 s"],
    [60, "1 min"],
    [90, "90 s"],
    [120, "2 min"],
    [2.5, "2.5 s"],
  ])("%s is %s", (n, text) => expect(formatLength(n)).toBe(text));
});

describe("screenInset", () => {
  it("places each display inside the tiled picture", () => {
    const ids = [left.id, right.id];
    expect(screenInset(left.id, ids, displays)).toBe("inset(0.000% 40.000% 0.000% 0.000%)");
    expect(screenInset(right.id, ids, displays)).toBe("inset(33.333% 0.000% 0.000% 60.000%)");
  });

  it("gives nothing for an unlisted display or selection, or an empty box", () => {
    expect(screenInset("x11:gone", [left.id], displays)).toBeNull();
    expect(screenInset(left.id, [left.id, "x11:gone"], displays)).toBeNull();
    expect(screenInset(left.id, [left.id], [{ ...left, width: 0 }])).toBeNull();
  });
});

describe("defaultArea", () => {
  it("is the middle of a display in even desktop pixels", () => {
    expect(defaultArea({ ...right, width: 1366, height: 767 })).toEqual({ desktop: true, displayId: "", x: 1920 + 342, y: 360 + 192, width: 682, height: 382 });
  });
});

describe("deriveCapture", () => {
  it("without settings: a 60 s buffer and a 30 s clip", () => {
    const f = deriveCapture(null, sampleStatus(), null, null);
    expect([f.B, f.C, f.b, f.mode, f.phase, f.D0]).toEqual([60, 30, 0, "screens", "idle", null]);
  });

  it("the clip is never longer than the buffer; the override wins while the view lives", () => {
    expect(deriveCapture(sampleSettings({ bufferSeconds: 120, clipSeconds: 200 }), sampleStatus(), null, null).C).toBe(120);
    expect(deriveCapture(sampleSettings({ clipSeconds: 30 }), sampleStatus(), null, 60).C).toBe(60);
    expect(deriveCapture(sampleSettings({ bufferSeconds: 120 }), sampleStatus({ bufferedSeconds: 300 }), null, null).b).toBe(120);
  });

  it.each([
    ["a listed display of the settings", "x11:HDMI-1", "x11:HDMI-1"],
    ["else the primary", "x11:gone", "x11:DP-1"],
    ["else the primary when none is set", null, "x11:DP-1"],
  ])("default display: %s", (_w, displayId, want) => {
    expect(deriveCapture(sampleSettings({ displayId }), sampleStatus(), displays, null).D0).toBe(want);
  });

  it("the stored display when nothing is listed", () => {
    expect(deriveCapture(sampleSettings({ displayId: "x11:gone" }), sampleStatus(), [], null).D0).toBe("x11:gone");
  });

  it("selected screens while idle and while capturing", () => {
    const s = sampleSettings({ displayIds: [right.id, "x11:gone"] });
    expect(deriveCapture(s, sampleStatus(), displays, null).S).toEqual([right.id]);
    expect(deriveCapture(sampleSettings(), sampleStatus(), displays, null).S).toEqual([left.id]);
    expect(deriveCapture(sampleSettings({ captureSource: "window" }), sampleStatus(), displays, null).S).toEqual([]);
    const live = sampleStatus({ capturing: true, displays: [left.id, right.id], canChooseDisplays: true });
    const f = deriveCapture(s, live, displays, null);
    expect(f.S).toEqual([left.id, right.id]);
    expect(f.saveChoices).toEqual([
      { id: left.id, name: "Left", view: "inset(0.000% 40.000% 0.000% 0.000%)" },
      { id: right.id, name: "Display x11:HDMI-1", view: "inset(33.333% 0.000% 0.000% 60.000%)" },
    ]);
    expect(deriveCapture(s, { ...live, canChooseDisplays: false }, displays, null).saveChoices).toBeNull();
  });

  it("a captured window empties the selection and sets the mode", () => {
    const f = deriveCapture(sampleSettings(), sampleStatus({ capturing: true, captureTarget: "Game", displays: [left.id] }), displays, null);
    expect([f.mode, f.capturedWindow, f.S]).toEqual(["window", "Game", []]);
    expect(deriveCapture(sampleSettings(), sampleStatus({ capturing: true, captureSource: "area" }), displays, null).mode).toBe("area");
    expect(deriveCapture(sampleSettings({ captureSource: "area" }), sampleStatus({ capturing: true }), displays, null).mode).toBe("screens");
  });

  it("the current display follows the status, else the default", () => {
    expect(deriveCapture(sampleSettings(), sampleStatus({ displayId: right.id }), displays, null).current).toBe(right);
    expect(deriveCapture(sampleSettings(), sampleStatus(), displays, null).current).toBe(left);
  });
});

describe("review requests", () => {
  it("each is handled once; a new shell's counter starts over", () => {
    forgetReviewRequests();
    expect(takeReviewRequest(0)).toBe(false);
    expect(takeReviewRequest(1)).toBe(true);
    expect(takeReviewRequest(1)).toBe(false);
    expect(takeReviewRequest(0)).toBe(false);
    expect(takeReviewRequest(1)).toBe(true);
  });
});

describe("describeAutoStart", () => {
  const all = { steamGames: true, chosenApps: true, fullscreenGames: true, steamInstalled: true, waylandSession: false, screenCast: false, globalShortcuts: false };
  const auto = sampleSettings().autoCapture;
  it.each([
    ["chosen apps and full screen", { enabled: true, steamGames: false, chosenApps: true, fullscreenGames: true, apps: ["game.EXE", "Other.exe", "third.exe"] }, all, "game, Other or 1 more or a full-screen game"],
    ["Steam only", { enabled: true, steamGames: true }, all, "a Steam game"],
    ["two apps", { enabled: true, steamGames: false, chosenApps: true, apps: ["a.exe", "b.exe"] }, all, "a or b"],
    ["three parts", { enabled: true, steamGames: true, chosenApps: true, fullscreenGames: true, apps: ["a.exe"] }, all, "a Steam game, a or a full-screen game"],
    ["off", { enabled: false }, all, null],
    ["unsupported", { enabled: true }, { ...all, steamGames: false, chosenApps: false, fullscreenGames: false }, null],
    ["chosen apps without apps", { enabled: true, steamGames: false, chosenApps: true, apps: [] }, all, null],
  ])("%s", (_n, patch, support, want) => {
    expect(describeAutoStart({ ...auto, ...patch }, support)).toBe(want);
  });
});
