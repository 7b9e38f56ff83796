import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { MockIpc } from "../../../bridge/mock";
import { AppProvider } from "../../../app/AppProvider";
import { setPort } from "../../../bridge/port";
import type { BufferSnapshot, SnapshotAudio } from "../../../bridge/types";
import { mockHost, sampleItem } from "../../../test/fixtures";
import type { SaveChoice } from "../model";
import { ScrollPanel } from "./ScrollPanel";

const ID = "01J00000000000000000000SNP";

function snapshot(over: Partial<BufferSnapshot> = {}): BufferSnapshot {
  return {
    id: ID,
    path: `/review/${ID}.mp4`,
    durationSeconds: 45,
    createdAt: new Date(2026, 2, 5, 21, 7, 9).toISOString(),
    filmstrip: [],
    displays: [],
    previews: [],
    audio: [],
    ...over,
  };
}

const track = (label: string, kind: SnapshotAudio["kind"], silent = false): SnapshotAudio => ({
  label,
  kind,
  silent,
  path: `/review/${ID}-${label}.m4a`,
  waveform: null,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

interface Open {
  kept?: BufferSnapshot | null;
  screens?: SaveChoice[] | null;
  defaultSeconds?: number;
  host?: MockIpc;
}

// The panel inside the app's provider, as the Capture view shows it, against a scripted host.
function open({ kept = null, screens = null, defaultSeconds = 30, host = mockHost() }: Open = {}) {
  setPort(host);
  const onClose = vi.fn();
  const onRefresh = vi.fn();
  const onOpenLibrary = vi.fn();
  const view = render(
    <AppProvider>
      <ScrollPanel defaultSeconds={defaultSeconds} kept={kept} screens={screens} onClose={onClose} onRefresh={onRefresh} onOpenLibrary={onOpenLibrary} />
    </AppProvider>,
  );
  return { host, view, onClose, onRefresh, onOpenLibrary };
}

const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
const byText = (label: string | RegExp) => screen.getByRole("button", { name: label }) as HTMLButtonElement;
const saveButton = () => document.querySelector<HTMLButtonElement>(".review-save")!;
const video = () => document.querySelector<HTMLVideoElement>("video.review-video")!;
const titleField = () => screen.getByLabelText("Clip title") as HTMLInputElement;

let play: ReturnType<typeof vi.fn>;
beforeEach(() => {
  play = vi.fn(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play as unknown as () => Promise<void>);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
});

describe("opening", () => {
  it("a 45 s snapshot with a clip length of 30: 15..45, chips 15 s, 30 s and All", async () => {
    const host = mockHost().reply("buffer_snapshot", snapshot());
    open({ host });
    expect(text(".scroll-line")).toBe("Freezing the buffer…");
    expect(screen.getByRole("status", { name: "Freezing the buffer" })).toBeTruthy();
    await waitFor(() => expect(text(".scroll-line")).toBe("The last 0:45 of the buffer, frozen at 21:07:09 · capture keeps running"));
    expect(text(".review-length")).toBe("0:30.0");
    expect(text(".review-ends")).toBe("Ends when you opened Vuvido");
    const chips = [...document.querySelectorAll<HTMLButtonElement>("[aria-label='Select the last'] .chip")];
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["15 s", "false"],
      ["30 s", "true"],
      ["All", "false"],
    ]);
    expect(saveButton().textContent).toBe("Save 0:30 clip");
    expect(text(".review-time")).toBe("0:15 / 0:45");
    expect(video().getAttribute("src")).toBe(`http://127.0.0.1:1/token/review/${ID}.mp4`);
    expect(byText("Refresh").title).toBe("Freeze the buffer again to see what happened since");

    fireEvent.click(chips[2]);
    expect(text(".review-length")).toBe("0:45.0");
    expect(text(".review-time")).toBe("0:00 / 0:45");
  });

  it("a kept snapshot is used as it is, has no Refresh and is never discarded", async () => {
    const { host, view } = open({ kept: snapshot({ durationSeconds: 40 }) });
    expect(text(".scroll-line")).toBe("The last 0:40 of the buffer, kept at 21:07:09 · capture has stopped");
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
    view.unmount();
    await Promise.resolve();
    expect(host.callsOf("buffer_snapshot")).toHaveLength(0);
    expect(host.callsOf("buffer_discard")).toHaveLength(0);
  });

  it("a frozen snapshot is discarded when the panel goes", async () => {
    const host = mockHost().reply("buffer_snapshot", snapshot()).reply("buffer_discard", null);
    const { view } = open({ host });
    await waitFor(() => expect(saveButton().disabled).toBe(false));
    expect(host.callsOf("buffer_discard")).toHaveLength(0);
    view.unmount();
    expect(host.callsOf("buffer_discard")).toEqual([{ id: ID }]);
  });

  it("a snapshot that arrives after the panel has gone is discarded at once", async () => {
    const answer = deferred<BufferSnapshot>();
    const host = mockHost().reply("buffer_snapshot", () => answer.promise).reply("buffer_discard", null);
    const { view } = open({ host });
    await waitFor(() => expect(host.callsOf("buffer_snapshot")).toHaveLength(1));
    view.unmount();
    expect(host.callsOf("buffer_discard")).toHaveLength(0);
    answer.resolve(snapshot());
    await waitFor(() => expect(host.callsOf("buffer_discard")).toEqual([{ id: ID }]));
  });

  it("a failure shows its message; Refresh tries again", async () => {
    const host = mockHost().reject("buffer_snapshot", { code: "notCapturing", message: "Capture is not running." });
    const { onRefresh } = open({ host });
    await waitFor(() => expect(text(".scroll-error")).toBe(" Capture is not running."));
    expect(text(".scroll-line")).toBe("Could not freeze the buffer");
    expect(titleField().disabled).toBe(true);
    fireEvent.click(byText("Refresh"));
    expect(onRefresh).toHaveBeenCalledOnce();
  });

  it("the video's own duration corrects u and clamps the selection, keeping 0.5 s", async () => {
    open({ kept: snapshot({ durationSeconds: 45 }), defaultSeconds: 0.3 });
    Object.defineProperty(video(), "duration", { configurable: true, value: 44.6 });
    fireEvent.loadedMetadata(video());
    await waitFor(() => expect(text(".review-time")).toBe("0:44 / 0:44"));
    expect(text(".review-length")).toBe("0:00.5");
    expect(saveButton().disabled).toBe(false);
  });
});

describe("the selection", () => {
  it("Set in after the end leaves 0.5 s, which the save accepts", async () => {
    const host = mockHost().reply("buffer_save_range", sampleItem());
    open({ kept: snapshot(), host });
    fireEvent.change(screen.getByLabelText("Position"), { target: { value: "44.9" } });
    fireEvent.click(byText("Set in I"));
    expect(text(".review-length")).toBe("0:00.5");
    expect(saveButton().textContent).toBe("Save 0:01 clip");
    fireEvent.click(saveButton());
    await waitFor(() => expect(host.callsOf("buffer_save_range")).toHaveLength(1));
    expect(host.callsOf("buffer_save_range")[0]).toMatchObject({ id: ID, start: 44.5, end: 45, precise: false, displays: null, audio: null });
  });

  it("Set out before the start leaves 0.5 s; the end handle keeps 0.5 s too", async () => {
    open({ kept: snapshot() });
    fireEvent.change(screen.getByLabelText("Position"), { target: { value: "2" } });
    fireEvent.click(byText("Set out O"));
    expect(text(".review-length")).toBe("0:00.5");
    expect(text(".review-ends")).toBe("Ends 0:29.5 before you opened Vuvido");
    fireEvent.keyDown(screen.getByRole("slider", { name: "Trim start" }), { key: "End" });
    expect(text(".review-length")).toBe("0:00.5");
  });

  it("a 0.3 s snapshot cannot be saved", () => {
    open({ kept: snapshot({ durationSeconds: 0.3 }) });
    expect(saveButton().textContent).toBe("Save 0:01 clip");
    expect(saveButton().disabled).toBe(true);
  });

  it("Play selection seeks to the start, plays, and pauses at the end", () => {
    open({ kept: snapshot() });
    const v = video();
    fireEvent.click(byText("Play selection"));
    expect(v.currentTime).toBe(15);
    expect(play).toHaveBeenCalled();
    const pause = vi.spyOn(v, "pause");
    v.currentTime = 44;
    fireEvent.timeUpdate(v);
    expect(pause).not.toHaveBeenCalled();
    v.currentTime = 45;
    fireEvent.timeUpdate(v);
    expect(pause).toHaveBeenCalledOnce();
    expect(text(".review-time")).toBe("0:45 / 0:45");
  });
});

describe("saving", () => {
  const three: SaveChoice[] = [
    { id: "x11:L", name: "Left", view: "inset(0.000% 66.667% 0.000% 0.000%)" },
    { id: "x11:M", name: "Middle", view: "inset(0.000% 33.333% 0.000% 33.333%)" },
    { id: "x11:R", name: "Right", view: "inset(0.000% 0.000% 0.000% 66.667%)" },
  ];

  it("'Boss' over three screens, a video each: three clips named by screen and '3 clips saved'", async () => {
    let n = 0;
    const host = mockHost()
      .reply("buffer_save_range", () => sampleItem({ id: `01J0000000000000000000CLP${++n}`, title: "Clip" }))
      .reply("library_rename", ({ id, title }) => sampleItem({ id: id as string, title: title as string }));
    const { onOpenLibrary } = open({ kept: snapshot(), screens: three, host });
    const select = screen.getByLabelText("Screens to save") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "All 3 screens in one video",
      "All 3 screens, a video each",
      "Only Left",
      "Only Middle",
      "Only Right",
    ]);
    fireEvent.change(select, { target: { value: "*each" } });
    expect(screen.getByRole("button", { name: "Save & copy" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(titleField(), { target: { value: "  Boss " } });
    fireEvent.keyDown(titleField(), { key: "Enter" });
    await waitFor(() => expect(text(".review-saved-text")).toBe("3 clips saved"));
    expect(host.callsOf("buffer_save_range").map((c) => c.displays)).toEqual([["x11:L"], ["x11:M"], ["x11:R"]]);
    expect(host.callsOf("library_rename").map((c) => c.title)).toEqual(["Boss (Left)", "Boss (Middle)", "Boss (Right)"]);
    expect(titleField().value).toBe("");
    expect(titleField().placeholder).toBe("Title for the next clip (optional)");
    fireEvent.click(byText("Open library"));
    expect(onOpenLibrary).toHaveBeenCalledOnce();
  });

  it("one chosen screen is saved alone; a failed rename keeps the clip as saved", async () => {
    const host = mockHost()
      .reply("buffer_save_range", sampleItem({ title: "Clip 21:07" }))
      .reject("library_rename", { code: "invalid", message: "Titles must be 1 to 200 characters." });
    open({ kept: snapshot(), screens: three, host });
    fireEvent.change(screen.getByLabelText("Screens to save"), { target: { value: "x11:M" } });
    fireEvent.change(titleField(), { target: { value: "Ace" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(text(".review-saved-text")).toBe("Saved “Clip 21:07”"));
    expect(host.callsOf("buffer_save_range")[0].displays).toEqual(["x11:M"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a failure stops the remaining passes, shows in the status and keeps the title", async () => {
    let n = 0;
    const host = mockHost().reply("buffer_save_range", () => {
      n += 1;
      if (n === 2) throw { code: "invalid", message: "Choose a range at least 0.5 s long." };
      return sampleItem({ id: `01J0000000000000000000CLP${n}`, title: `Clip ${n}` });
    });
    open({ kept: snapshot(), screens: three, host });
    fireEvent.change(screen.getByLabelText("Screens to save"), { target: { value: "*each" } });
    fireEvent.change(titleField(), { target: { value: "Boss" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(" Choose a range at least 0.5 s long."));
    expect(host.callsOf("buffer_save_range")).toHaveLength(2);
    expect(titleField().value).toBe("Boss");
    expect(text(".review-saved-text")).toBe("Saved “Clip 1”");
    expect(saveButton().disabled).toBe(false);
  });

  it("while saving: a spinner, nothing to close, and Escape does not close", async () => {
    const answer = deferred<unknown>();
    const host = mockHost().reply("buffer_save_range", () => answer.promise);
    const { onClose } = open({ kept: snapshot(), host });
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.getByRole("status", { name: "Saving" })).toBeTruthy());
    expect(byText("Close Vuvido Esc").disabled).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    answer.resolve(sampleItem());
    await waitFor(() => expect(byText("Close Vuvido Esc").disabled).toBe(false));
  });
});

describe("screens", () => {
  it("a single chosen screen of a tiled picture shows only its part", async () => {
    const screens: SaveChoice[] = [
      { id: "x11:DP-1", name: "Left", view: "inset(0.000% 50.000% 0.000% 0.000%)" },
      { id: "x11:HDMI-1", name: "Right", view: "inset(0.000% 0.000% 0.000% 50.000%)" },
    ];
    open({ kept: snapshot(), screens });
    expect(video().style.width).toBe("");
    fireEvent.change(screen.getByLabelText("Screens to save"), { target: { value: "x11:HDMI-1" } });
    expect(video().style.width).toBe("200%");
    expect(video().style.left).toBe("-100%");
    expect(document.querySelector(".review-frame")!.className).toBe("review-frame is-clipped");
    fireEvent.change(screen.getByLabelText("Screens to save"), { target: { value: "" } });
    expect(video().style.width).toBe("");
  });

  it("per-display views: Watching chips keep the time; choosing a screen watches its view", async () => {
    const kept = snapshot({
      displays: ["Left", "Right"],
      previews: [
        { display: "x11:DP-1", name: "", path: "/review/left.mp4" },
        { display: "x11:HDMI-1", name: "", path: "/review/right.mp4" },
      ],
    });
    const screens: SaveChoice[] = [
      { id: "x11:DP-1", name: "Left", view: null },
      { id: "x11:HDMI-1", name: "Right", view: null },
    ];
    open({ kept, screens });
    expect(text(".review-watching")).toBe("WatchingLeftRightSaving makes one clip per screen.");
    expect(video().getAttribute("src")).toMatch(/left\.mp4$/);
    video().currentTime = 31;
    fireEvent.click(byText("Right"));
    expect(video().getAttribute("src")).toMatch(/right\.mp4$/);
    fireEvent.loadedMetadata(video());
    expect(video().currentTime).toBe(31);
    fireEvent.change(screen.getByLabelText("Screens to save"), { target: { value: "x11:DP-1" } });
    expect(video().getAttribute("src")).toMatch(/left\.mp4$/);
  });

  it("several displays in one stream: a note", () => {
    open({ kept: snapshot({ displays: ["Left", "Right"] }) });
    expect(screen.getByRole("note").textContent).toBe(" Showing Left. Saving makes one clip per screen, all from the same moment.");
  });
});

describe("sound tracks", () => {
  const tracks = [track("All sound", "mix"), track("Game", "app"), track("Chat", "app"), track("Mic", "microphone", true)];

  it("one audio element per track; the video muted; the preview and the save follow the plan", async () => {
    const host = mockHost().reply("buffer_save_range", sampleItem());
    open({ kept: snapshot({ audio: tracks }), host });
    const audios = [...document.querySelectorAll<HTMLAudioElement>("audio")];
    expect(audios).toHaveLength(4);
    expect(video().muted).toBe(true);
    expect(audios.map((a) => a.muted)).toEqual([false, true, true, false]);
    expect([...document.querySelectorAll(".audio-track-label")].map((l) => l.textContent)).toEqual(["Game", "Chat"]);
    expect(text(".review-silent")).toBe("1 silent track is hidden and left out of the clipShow");

    fireEvent.click(screen.getByRole("switch", { name: /Chat/ }));
    expect(screen.getByRole("switch", { name: /Chat/ }).getAttribute("title")).toBe("Keep Chat in the clip");
    expect(document.querySelectorAll(".audio-track.is-off")).toHaveLength(1);
    expect(audios.map((a) => a.muted)).toEqual([true, false, true, false]);
    fireEvent.click(saveButton());
    await waitFor(() => expect(host.callsOf("buffer_save_range")).toHaveLength(1));
    expect(host.callsOf("buffer_save_range")[0]).toMatchObject({ audio: [1], mixFrom: [1], denoise: null, gain: null });

    fireEvent.click(byText("Show"));
    expect(text(".review-silent")).toBe("1 silent track shownHide");
    expect([...document.querySelectorAll(".audio-track-label")].map((l) => l.textContent)).toEqual(["Game", "Chat", "Mic"]);
  });

  it("volumes follow the player and the gain, clamped to 1; double-click resets", () => {
    open({ kept: snapshot({ audio: [track("Desktop", "app"), track("Mic", "microphone")] }) });
    const audios = [...document.querySelectorAll<HTMLAudioElement>("audio")];
    const gain = screen.getByLabelText("Volume of Desktop") as HTMLInputElement;
    fireEvent.change(gain, { target: { value: "150" } });
    fireEvent.change(screen.getByLabelText("Volume"), { target: { value: "0.5" } });
    expect(audios.map((a) => a.volume)).toEqual([0.75, 0.5]);
    expect(gain.closest("label")!.title).toBe("Volume of Desktop: 150%. Double-click to reset");
    fireEvent.change(gain, { target: { value: "200" } });
    fireEvent.change(screen.getByLabelText("Volume"), { target: { value: "1" } });
    expect(audios[0].volume).toBe(1);
    fireEvent.doubleClick(gain);
    expect(gain.value).toBe("100");
    fireEvent.click(byText("Mute"));
    expect(audios.map((a) => a.volume)).toEqual([0, 0]);
    fireEvent.click(byText("Unmute"));
    expect(audios.map((a) => a.volume)).toEqual([1, 1]);
  });

  it("noise: Off, Light, Strong, Off; each track and level asked once, '…' while it runs, a failure keeps the raw sound", async () => {
    const light = deferred<string>();
    const host = mockHost().reply("buffer_denoise_track", ({ level }) =>
      level === 1 ? light.promise : Promise.reject({ code: "ffmpeg", message: "afftdn failed" }),
    );
    open({ kept: snapshot({ audio: [track("Mic", "microphone")] }), host });
    const noise = () => document.querySelector<HTMLButtonElement>(".audio-track-noise")!;
    const audio = () => document.querySelector<HTMLAudioElement>("audio")!;
    expect(noise().textContent).toBe("Noise Off");
    expect(noise().title).toBe("Noise reduction: Off. Click to change");
    fireEvent.click(noise());
    await waitFor(() => expect(noise().textContent).toBe("Noise …"));
    expect(noise().className).toBe("audio-track-noise is-on is-busy");
    light.resolve(`/review/${ID}-audio-0-nr1.m4a`);
    await waitFor(() => expect(noise().textContent).toBe("Noise Light"));
    expect(audio().getAttribute("src")).toBe(`http://127.0.0.1:1/token/review/${ID}-audio-0-nr1.m4a`);
    fireEvent.click(noise());
    await waitFor(() => expect(noise().title).toBe("Could not make the preview; the clip is still cleaned when saved"));
    expect(noise().textContent).toBe("Noise Strong");
    expect(audio().getAttribute("src")).toBe(`http://127.0.0.1:1/token/review/${ID}-Mic.m4a`);
    fireEvent.click(noise());
    expect(noise().textContent).toBe("Noise Off");
    fireEvent.click(noise());
    expect(noise().textContent).toBe("Noise Light");
    expect(host.callsOf("buffer_denoise_track")).toEqual([
      { id: ID, track: 0, level: 1 },
      { id: ID, track: 0, level: 2 },
    ]);
  });

  it("the elements follow the video and are put back only past 0.12 s; all pause when the panel goes", () => {
    const { view } = open({ kept: snapshot({ audio: [track("Game", "app"), track("Mic", "microphone")] }) });
    const v = video();
    const audios = [...document.querySelectorAll<HTMLAudioElement>("audio")];
    Object.defineProperty(v, "paused", { configurable: true, get: () => false });
    v.currentTime = 20;
    fireEvent(v, new Event("playing"));
    expect(audios.map((a) => a.currentTime)).toEqual([20, 20]);
    expect(play).toHaveBeenCalledTimes(2);
    audios[0].currentTime = 20.1;
    audios[1].currentTime = 20.5;
    fireEvent.timeUpdate(v);
    expect(audios.map((a) => a.currentTime)).toEqual([20.1, 20]);
    v.playbackRate = 2;
    fireEvent(v, new Event("ratechange"));
    expect(audios.map((a) => a.playbackRate)).toEqual([2, 2]);
    const pauses = audios.map((a) => vi.spyOn(a, "pause"));
    view.unmount();
    for (const p of pauses) expect(p).toHaveBeenCalled();
  });
});

describe("keys", () => {
  it("Escape closes; I and O at the video's time; Space plays unless a button has the focus; not under a dialog", () => {
    const { onClose } = open({ kept: snapshot() });
    const v = video();
    v.currentTime = 40;
    fireEvent.keyDown(document.body, { key: "i" });
    expect(text(".review-length")).toBe("0:05.0");
    v.currentTime = 42;
    fireEvent.keyDown(document.body, { key: "O" });
    expect(text(".review-length")).toBe("0:02.0");
    fireEvent.keyDown(document.body, { key: "i", ctrlKey: true });
    fireEvent.keyDown(titleField(), { key: "o" });
    expect(text(".review-length")).toBe("0:02.0");

    fireEvent.keyDown(document.body, { key: " " });
    expect(play).toHaveBeenCalledOnce();
    fireEvent.keyDown(byText("Play selection"), { key: " " });
    expect(play).toHaveBeenCalledOnce();

    const backdrop = document.createElement("div");
    backdrop.className = "modal-backdrop";
    document.body.append(backdrop);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    backdrop.remove();
    const handled = fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
    expect(handled).toBe(false);
  });
});
