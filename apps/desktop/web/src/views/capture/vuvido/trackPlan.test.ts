import { describe, expect, it } from "vitest";
import type { SnapshotAudio } from "../../../bridge/types";
import { insetSides, screenInset } from "../model";
import {
  canSaveRange,
  chipSelection,
  clampToDuration,
  correctedDuration,
  drifted,
  insetBox,
  isMicrophone,
  lastChips,
  localClock,
  nextNoiseLevel,
  openingSelection,
  reviewKey,
  saveSeconds,
  setIn,
  setOut,
  trackPlan,
  trackVolume,
  type KeyContext,
  type Selection,
} from "./trackPlan";

const track = (label: string, kind: SnapshotAudio["kind"], silent = false): SnapshotAudio => ({
  label,
  kind,
  silent,
  path: `/r/${label}.m4a`,
  waveform: null,
});

// Index 0: the recorded mix; 1 and 2: two programs; 3: the microphone.
const mixed = [track("All sound", "mix"), track("Game", "app"), track("Voice chat", "app"), track("Microphone", "microphone")];
const silentMic = [track("Desktop", "app"), track("Microphone", "microphone", true)];

describe("trackPlan", () => {
  type Case = {
    name: string;
    tracks: SnapshotAudio[];
    off?: number[];
    gain?: number[];
    denoise?: number[];
    showSilent?: boolean;
    rows: number[];
    audible: boolean[];
    audio: number[] | null;
    mixFrom: number[] | null;
    denoisePairs?: [number, number][] | null;
    gainPairs?: [number, number][] | null;
  };
  it.each<Case>([
    {
      name: "mix and two apps untouched: only the mix is heard and every track is kept as recorded",
      tracks: mixed,
      rows: [1, 2, 3],
      audible: [true, false, false, true],
      audio: null,
      mixFrom: null,
    },
    {
      name: "mix and two apps with the microphone left out: audio lists the mix and both apps",
      tracks: mixed,
      off: [3],
      rows: [1, 2, 3],
      audible: [true, false, false, false],
      audio: [0, 1, 2],
      mixFrom: null,
    },
    {
      name: "one app off: mixFrom has the other and the mix leaves audio",
      tracks: mixed,
      off: [2],
      rows: [1, 2, 3],
      audible: [false, true, false, true],
      audio: [1, 3],
      mixFrom: [1],
    },
    {
      name: "both apps off: an empty mix",
      tracks: mixed,
      off: [1, 2],
      rows: [1, 2, 3],
      audible: [false, false, false, true],
      audio: [3],
      mixFrom: [],
    },
    {
      name: "one app at 105 %: a remix with its gain",
      tracks: mixed,
      gain: [1, 1.05, 1, 1],
      rows: [1, 2, 3],
      audible: [false, true, true, true],
      audio: [1, 2, 3],
      mixFrom: [1, 2],
      gainPairs: [[1, 1.05]],
    },
    {
      name: "the app back at 100 %: no remix",
      tracks: mixed,
      gain: [1, 1, 1, 1],
      rows: [1, 2, 3],
      audible: [true, false, false, true],
      audio: null,
      mixFrom: null,
    },
    {
      name: "a gain within 0.005 of 1 changes nothing",
      tracks: mixed,
      gain: [1, 1.004, 1, 1],
      rows: [1, 2, 3],
      audible: [true, false, false, true],
      audio: null,
      mixFrom: null,
    },
    {
      name: "noise reduction on an app remixes; on the microphone it keeps the mix",
      tracks: mixed,
      denoise: [0, 0, 2, 1],
      rows: [1, 2, 3],
      audible: [false, true, true, true],
      audio: [1, 2, 3],
      mixFrom: [1, 2],
      denoisePairs: [
        [2, 2],
        [3, 1],
      ],
    },
    {
      name: "noise reduction on the microphone only: the mix stays and audio is sent",
      tracks: mixed,
      denoise: [0, 0, 0, 1],
      rows: [1, 2, 3],
      audible: [true, false, false, true],
      audio: [0, 1, 2, 3],
      mixFrom: null,
      denoisePairs: [[3, 1]],
    },
    {
      name: "a gain on a track that is off is not sent",
      tracks: mixed,
      off: [3],
      gain: [1, 1, 1, 1.5],
      rows: [1, 2, 3],
      audible: [true, false, false, false],
      audio: [0, 1, 2],
      mixFrom: null,
    },
    {
      name: "a silent microphone is hidden and left out",
      tracks: silentMic,
      rows: [0],
      audible: [true, true],
      audio: [0],
      mixFrom: null,
    },
    {
      name: "shown, the silent microphone is listed and kept",
      tracks: silentMic,
      showSilent: true,
      rows: [0, 1],
      audible: [true, true],
      audio: null,
      mixFrom: null,
    },
    {
      name: "a mix without app tracks is an ordinary track",
      tracks: [track("All sound", "mix"), track("Microphone", "microphone")],
      off: [0],
      rows: [0, 1],
      audible: [false, true],
      audio: [1],
      mixFrom: null,
    },
  ])("$name", ({ tracks, off = [], gain = [], denoise = [], showSilent = false, rows, audible, audio, mixFrom, denoisePairs = null, gainPairs = null }) => {
    const plan = trackPlan(tracks, new Set(off), gain, denoise, showSilent);
    expect(plan.rows).toEqual(rows);
    expect(plan.audible).toEqual(audible);
    expect(plan.audio).toEqual(audio);
    expect(plan.mixFrom).toEqual(mixFrom);
    expect(plan.denoise).toEqual(denoisePairs);
    expect(plan.gain).toEqual(gainPairs);
  });

  it("counts silent tracks for the note, the mix not among them", () => {
    const tracks = [track("All sound", "mix", true), track("Game", "app"), track("Chat", "app", true), track("Mic", "microphone", true)];
    expect(trackPlan(tracks, new Set(), [], [], false).silentCount).toBe(2);
    expect(trackPlan(tracks, new Set(), [], [], false).rows).toEqual([1]);
  });
});

describe("the selection", () => {
  const near = (s: Selection) => s.map((v) => Math.round(v * 1000) / 1000);
  it.each<[string, Selection, Selection]>([
    ["set in inside the range", setIn(20, [10, 40]), [20, 40]],
    ["set in after the end leaves 0.5 s", setIn(44, [10, 40]), [39.5, 40]],
    ["set in before 0", setIn(-3, [10, 40]), [0, 40]],
    ["set out before the start leaves 0.5 s", setOut(5, [10, 40], 45), [10, 10.5]],
    ["set out past u stops at u", setOut(50, [10, 40], 45), [10, 45]],
    ["the opening selection of a 45 s snapshot with a 30 s clip", openingSelection(45, 30), [15, 45]],
    ["the opening selection of a snapshot shorter than the clip", openingSelection(12, 30), [0, 12]],
    ["the clamp after a shorter duration keeps 0.5 s", clampToDuration([44.8, 45], 44.6), [44.1, 44.6]],
    ["the clamp leaves a range inside the duration", clampToDuration([10, 20], 44.6), [10, 20]],
    ["the 30 s chip", chipSelection(45, 30), [15, 45]],
    ["All", chipSelection(45, null), [0, 45]],
  ])("%s", (_, got, want) => {
    expect(near(got)).toEqual(want);
  });

  it.each<[Selection, boolean]>([
    [[10, 10.4], false],
    [[10, 10.5], true],
    [[0, 0.3], false],
    [[-0.1, 5], false],
    [[39.5, 40], true],
  ])("a range %j can be saved: %s", (range, ok) => {
    expect(canSaveRange(range)).toBe(ok);
  });

  it("Set in at the end leaves exactly the saveable minimum", () => {
    for (const end of [0.7, 3.3, 15.3, 44.6, 599.95]) expect(canSaveRange(setIn(end + 1, [0, end]))).toBe(true);
  });

  it.each<[Selection, number]>([
    [[0, 0.5], 1],
    [[0, 1.49], 1],
    [[0, 1.5], 2],
    [[15, 45], 30],
  ])("the save button of %j shows %s s", (range, seconds) => {
    expect(saveSeconds(range)).toBe(seconds);
  });

  it("takes the video's duration only when it differs by more than 0.05 s", () => {
    expect(correctedDuration(45, 45.04)).toBeNull();
    expect(correctedDuration(45, 44.9)).toBe(44.9);
    expect(correctedDuration(45, Infinity)).toBeNull();
    expect(correctedDuration(45, NaN)).toBeNull();
    expect(correctedDuration(45, 0)).toBeNull();
  });
});

describe("the chips", () => {
  it("a 45 s snapshot offers 15 s, 30 s and All; 30 s is pressed for 15..45", () => {
    expect(lastChips(45, [15, 45])).toEqual([
      { label: "15 s", seconds: 15, pressed: false },
      { label: "30 s", seconds: 30, pressed: true },
      { label: "All", seconds: null, pressed: false },
    ]);
  });
  it("presses within 0.05 s and All from a start under 0.05 s", () => {
    expect(lastChips(45, [15.01, 44.97]).find((c) => c.seconds === 30)!.pressed).toBe(true);
    expect(lastChips(45, [15.1, 45]).some((c) => c.pressed)).toBe(false);
    expect(lastChips(45, [0.04, 45]).at(-1)!.pressed).toBe(true);
    expect(lastChips(45, [0, 44]).at(-1)!.pressed).toBe(false);
    expect(lastChips(200, [0, 10]).map((c) => c.label)).toEqual(["15 s", "30 s", "60 s", "120 s", "All"]);
  });
});

describe("small rules", () => {
  it("volumes, drift, noise levels and the microphone icon", () => {
    expect(trackVolume(0.8, 1.5)).toBe(1);
    expect(trackVolume(0.5, 0.5)).toBe(0.25);
    expect(trackVolume(1, -1)).toBe(0);
    expect(drifted(10.12, 10)).toBe(false);
    expect(drifted(10.13, 10)).toBe(true);
    expect([0, 1, 2].map(nextNoiseLevel)).toEqual([1, 2, 0]);
    expect(isMicrophone({ kind: "microphone", label: "Headset" })).toBe(true);
    expect(isMicrophone({ kind: "app", label: "Microphone" })).toBe(false);
    expect(isMicrophone({ kind: "" as SnapshotAudio["kind"], label: "MIC 2" })).toBe(true);
  });

  it("the head clock is local hh:mm:ss; an invalid time is none", () => {
    const when = new Date(2026, 2, 5, 9, 4, 7);
    expect(localClock(when.toISOString())).toBe("09:04:07");
    expect(localClock("")).toBeNull();
    expect(localClock("yesterday")).toBeNull();
  });

  it("reads the sides of a screen's inset, none for other texts", () => {
    const displays = [
      { id: "a", name: "A", width: 1920, height: 1080, x: 0, y: 0, primary: true },
      { id: "b", name: "B", width: 1280, height: 720, x: 1920, y: 360, primary: false },
    ];
    const sides = insetSides(screenInset("b", ["a", "b"], displays));
    expect(sides).not.toBeNull();
    expect([sides!.top, sides!.right, sides!.bottom, sides!.left].map((v) => Math.round(v * 1000) / 1000)).toEqual([0.333, 0, 0, 0.6]);
    expect(insetSides(null)).toBeNull();
    expect(insetSides("inset(0% 60% 0% 50%)")).toBeNull();
    expect(insetSides("circle(50%)")).toBeNull();
  });

  it("the clipping box of a screen on the right of two", () => {
    expect(insetBox({ top: 0, right: 0, bottom: 0, left: 0.5 })).toEqual({ width: "200.0000%", height: "100.0000%", left: "-100.0000%", top: "0.0000%" });
  });
});

describe("reviewKey", () => {
  const ready: KeyContext = { target: document.body, covered: false, ready: true, saving: false };
  const key = (k: string, over: Partial<{ ctrlKey: boolean; altKey: boolean; metaKey: boolean; defaultPrevented: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    defaultPrevented: false,
    ...over,
  });
  const input = document.createElement("input");
  const select = document.createElement("select");
  const textarea = document.createElement("textarea");
  const button = document.createElement("button");
  it.each<[string, ReturnType<typeof key>, KeyContext, string | null]>([
    ["Escape closes", key("Escape"), ready, "close"],
    ["Escape while saving does nothing", key("Escape"), { ...ready, saving: true }, null],
    ["Escape closes while loading", key("Escape"), { ...ready, ready: false }, "close"],
    ["i marks in", key("i"), ready, "in"],
    ["I marks in", key("I"), ready, "in"],
    ["o marks out", key("o"), ready, "out"],
    ["O marks out", key("O"), ready, "out"],
    ["I while loading does nothing", key("I"), { ...ready, ready: false }, null],
    ["Space plays", key(" "), ready, "toggle"],
    ["Space on a button is the button's", key(" "), { ...ready, target: button }, null],
    ["typed in a field", key("i"), { ...ready, target: input }, null],
    ["typed in a text area", key("Escape"), { ...ready, target: textarea }, null],
    ["in a select", key(" "), { ...ready, target: select }, null],
    ["with Ctrl", key("i", { ctrlKey: true }), ready, null],
    ["with Alt", key("o", { altKey: true }), ready, null],
    ["with the Windows key", key("Escape", { metaKey: true }), ready, null],
    ["already handled", key("Escape", { defaultPrevented: true }), ready, null],
    ["under a dialog or a menu", key("Escape"), { ...ready, covered: true }, null],
    ["another key", key("x"), ready, null],
  ])("%s", (_, event, context, want) => {
    expect(reviewKey(event, context)).toBe(want);
  });
});
